// Profiling switches, thread owners and the statistics table.
#include "Vantrel/core/sync/Profiling.hpp"

#include "Vantrel/core/sync/ThreadName.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace vantrel {

std::string_view profilingEventName(ProfilingEvent event) {
  // Indexed by the event's numeric value, so the order here has to follow the enum; a new event
  // needs its name at the matching place.
  static constexpr std::array<std::string_view, profilingEventCount> names = {
      "IO.Batch",          "IO.Parse",      "Lock.Wait",    "Lock.Hold",
      "Frame.Tick",        "Frame.Refresh", "Frame.Draw",   "GPU.Drawable",
      "GPU.BuildDrawData", "GPU.Encode",    "GPU.RowBuild", "Row.AttributedString",
      "Row.Shape",         "Frame.Resize",  "GPU.RowPlace", "Row.Plain"};
  return names[static_cast<std::size_t>(event)];
}

// Values at or past the event count give nullopt, so a converted event can index the name and
// sample tables.
std::optional<ProfilingEvent> profilingEventFromRaw(std::uint8_t raw) {
  if (raw >= profilingEventCount) return std::nullopt;
  return static_cast<ProfilingEvent>(raw);
}

// Lock events are the ones whose samples are kept apart by owner; record() and summaries() both
// rely on this test.
bool profilingEventIsLockEvent(ProfilingEvent event) {
  return event == ProfilingEvent::lockWait || event == ProfilingEvent::lockHold;
}

std::optional<ProfilingOwner> profilingOwnerFromRaw(std::uint8_t raw) {
  if (raw >= profilingOwnerCount) return std::nullopt;
  return static_cast<ProfilingOwner>(raw);
}

std::string_view profilingOwnerName(ProfilingOwner owner) {
  static constexpr std::array<std::string_view, profilingOwnerCount> names = {"main", "parse",
                                                                              "timer", "other"};
  return names[static_cast<std::size_t>(owner)];
}

namespace {

// Only the exact text "1" switches on; an unset or empty variable, or "true", counts as off.
bool environmentIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct SwitchState {
  std::atomic<bool> intervals;
  std::atomic<bool> statistics;
};

SwitchState& switchState() {
  // The environment is read once, at first use; later changes to it have no effect, and only
  // overrideSwitches() alters the state. Asking for statistics turns intervals on too, because an
  // interval that never began has nothing to record.
  static SwitchState state{environmentIsOne("VANTREL_PROFILE") ||
                               environmentIsOne("VANTREL_PROFILE_STATS"),
                           environmentIsOne("VANTREL_PROFILE_STATS")};
  return state;
}

constexpr std::size_t bucketCount = profilingEventCount * profilingOwnerCount;

// Raw durations per bucket (event x 4 + owner, an absent owner counting as main). The lists
// grow as samples arrive, up to the cap; nothing is reserved up front.
struct StatisticsTable {
  // Guards both arrays, so a bucket's samples and its dropped count stay consistent with each
  // other.
  std::mutex lock;
  std::array<std::vector<std::uint64_t>, bucketCount> samples;
  std::array<std::int64_t, bucketCount> dropped{};
};

StatisticsTable& statisticsTable() {
  static StatisticsTable table;
  return table;
}

// Event value 2 with owner value 1 gives 2 * 4 + 1 = 9; without an owner it gives 8, the same
// bucket as owner 0.
std::size_t bucketIndex(ProfilingEvent event, std::optional<ProfilingOwner> owner) {
  return static_cast<std::size_t>(event) * profilingOwnerCount +
         (owner ? static_cast<std::size_t>(*owner) : 0);
}

struct NameCounter {
  std::mutex lock;
  // The transparent comparator lets record() look a name up without building a string; one is
  // allocated only when the name is first seen.
  std::map<std::string, std::int64_t, std::less<>> counts;

  void record(std::string_view name) {
    std::lock_guard guard(lock);
    auto found = counts.find(name);
    if (found == counts.end()) {
      counts.emplace(std::string(name), 1);
    } else {
      found->second += 1;
    }
  }
  void reset() {
    std::lock_guard guard(lock);
    counts.clear();
  }
  // Copies the counts under the lock and sorts and formats the copy after releasing it, so
  // recording threads wait only for the copy. The stable sort keeps equal counts in the map's name
  // order. With nothing counted the result is empty, without even the header.
  std::string table(std::string_view header) {
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    {
      std::lock_guard guard(lock);
      pairs.assign(counts.begin(), counts.end());
    }
    if (pairs.empty()) return {};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out(header);
    for (const auto& [name, count] : pairs) {
      out += "| `" + name + "` | " + std::to_string(count) + " |\n";
    }
    return out;
  }
};

NameCounter& hopCounter() {
  static NameCounter counter;
  return counter;
}

NameCounter& lockCallers() {
  static NameCounter counter;
  return counter;
}

// Nearest integer, halves away from zero, capped at n.
std::size_t percentilePosition(std::size_t n, double fraction) {
  // summaries() passes the last index as n, not the count: for 100 samples n is 99, so 0.5 gives
  // 49.5, rounded to position 50, and 0.99 gives 98.01, rounded to 98.
  const auto position = static_cast<std::size_t>(std::round(static_cast<double>(n) * fraction));
  return std::min(position, n);
}

double milliseconds(std::uint64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 1'000'000.0;
}

// One per thread, so it needs no lock; empty until setCurrentProfilingOwner() is called on that
// thread.
thread_local std::optional<ProfilingOwner> storedOwner;

} // namespace

namespace TerminalProfiling {

bool intervalsEnabled() {
  return switchState().intervals.load(std::memory_order_relaxed);
}
bool statisticsEnabled() {
  return switchState().statistics.load(std::memory_order_relaxed);
}

// Statistics without intervals records no durations, since begin() then hands out inactive
// intervals that end() ignores.
void overrideSwitches(Switches switches) {
  switchState().intervals.store(switches.intervals);
  switchState().statistics.store(switches.statistics);
}

} // namespace TerminalProfiling

std::uint64_t uptimeNanoseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

ProfilingOwner currentProfilingOwner() {
  // On Linux the main thread's id equals the process id. This test comes first, so an owner stored
  // on the main thread has no effect.
  if (gettid() == getpid()) {
    return ProfilingOwner::main;
  }
  if (storedOwner) {
    return *storedOwner;
  }
  // The rule reads the shortened names that threads really carry: "vantrel-parse" is named
  // "vt-parse", and the timer queue "vantrel-io-timers" is "vt-io-timers".
  const std::string name = currentThreadName();
  if (name == threadNameForLabel("vantrel-parse")) {
    return ProfilingOwner::parse;
  }
  // A prefix match, so timer threads whose names carry a suffix count too.
  if (name.starts_with(threadNameForLabel("vantrel-io-timers"))) {
    return ProfilingOwner::timer;
  }
  return ProfilingOwner::other;
}

void setCurrentProfilingOwner(ProfilingOwner owner) {
  storedOwner = owner;
}

ProfilingInterval ProfilingInterval::begin(ProfilingEvent event,
                                           std::optional<ProfilingOwner> owner) {
  ProfilingInterval interval;
  // With intervals off the clock is not read, and the inactive interval returned makes end() a
  // no-op.
  if (!TerminalProfiling::intervalsEnabled()) {
    return interval;
  }
  interval._event = event;
  interval._owner = owner;
  interval._start = uptimeNanoseconds();
  interval._active = true;
  return interval;
}

void ProfilingInterval::end() {
  if (!_active) {
    return;
  }
  // Cleared before anything else, so a second end() records nothing. The statistics switch is read
  // at the end, not the start: an interval that was running when statistics went off leaves no
  // sample.
  _active = false;
  if (!TerminalProfiling::statisticsEnabled()) {
    return;
  }
  const std::uint64_t now = uptimeNanoseconds();
  // The difference is unsigned, so without the check a start later than now would wrap to a huge
  // duration.
  const std::uint64_t duration = now > _start ? now - _start : 0;
  ProfilingStatistics::record(_event, _owner, duration);
}

// The name and value are ignored; only the duration is recorded.
void ProfilingInterval::endWithValue(std::string_view, std::int64_t) {
  end();
}

namespace ProfilingStatistics {

void record(ProfilingEvent event, std::optional<ProfilingOwner> owner, std::uint64_t nanoseconds) {
  // Other events share one bucket whichever thread they ran on; dropping the owner sends them to
  // the slot of owner 0.
  if (!profilingEventIsLockEvent(event)) owner.reset();
  auto& table = statisticsTable();
  const std::size_t index = bucketIndex(event, owner);
  std::lock_guard guard(table.lock);
  auto& bucket = table.samples[index];
  // A full bucket keeps its earliest samples and only counts the later ones, which bounds memory;
  // percentiles then describe the start of the recording.
  if (bucket.size() >= profilingSamplesPerBucket) {
    table.dropped[index] += 1;
  } else {
    bucket.push_back(nanoseconds);
  }
}

// The owner is used as given here. For an event that is not a lock event, leave it out, because
// record() files those samples without one.
ProfilingSample sample(ProfilingEvent event, std::optional<ProfilingOwner> owner) {
  auto& table = statisticsTable();
  std::lock_guard guard(table.lock);
  ProfilingSample result;
  for (std::uint64_t value : table.samples[bucketIndex(event, owner)]) {
    result.count += 1;
    result.totalNanoseconds += value;
  }
  return result;
}

void reset() {
  auto& table = statisticsTable();
  std::lock_guard guard(table.lock);
  for (auto& bucket : table.samples) bucket.clear();
  table.dropped.fill(0);
}

} // namespace ProfilingStatistics

namespace TerminalProfiling {

bool isRecording() {
  return statisticsEnabled();
}

// The three stores are cleared in turn, each under its own lock, so a thread recording meanwhile
// may leave an entry in one already cleared.
void reset() {
  ProfilingStatistics::reset();
  hopCounter().reset();
  lockCallers().reset();
}

// Counts whatever the switches say; a caller that wants hops counted only while statistics are on
// has to ask isRecording() itself.
void recordHop(std::string_view callback) {
  hopCounter().record(callback);
}

void recordLockCaller(std::string_view callSite) {
  lockCallers().record(callSite);
}

std::vector<IntervalSummary> summaries() {
  std::array<std::vector<std::uint64_t>, bucketCount> samples;
  std::array<std::int64_t, bucketCount> dropped{};
  {
    // The whole table is copied under the lock, so the sorting below does not hold up threads that
    // are recording.
    auto& table = statisticsTable();
    std::lock_guard guard(table.lock);
    samples = table.samples;
    dropped = table.dropped;
  }
  std::vector<IntervalSummary> result;
  for (std::size_t e = 0; e < profilingEventCount; ++e) {
    const auto event = static_cast<ProfilingEvent>(e);
    for (std::size_t o = 0; o < profilingOwnerCount; ++o) {
      auto& bucket = samples[e * profilingOwnerCount + o];
      // Empty buckets give no row, which also keeps the last index below from wrapping around.
      if (bucket.empty()) continue;
      std::sort(bucket.begin(), bucket.end());
      const std::size_t n = bucket.size() - 1;
      IntervalSummary summary;
      summary.event = std::string(profilingEventName(event));
      // Without an owner here, report() leaves the owner label off the row.
      if (profilingEventIsLockEvent(event)) {
        summary.owner = std::string(profilingOwnerName(static_cast<ProfilingOwner>(o)));
      }
      summary.count = static_cast<std::int64_t>(bucket.size());
      summary.p50Ms = milliseconds(bucket[percentilePosition(n, 0.5)]);
      summary.p99Ms = milliseconds(bucket[percentilePosition(n, 0.99)]);
      summary.p999Ms = milliseconds(bucket[percentilePosition(n, 0.999)]);
      summary.maxMs = milliseconds(bucket.back());
      std::uint64_t total = 0;
      for (std::uint64_t value : bucket) total += value;
      summary.totalMs = milliseconds(total);
      // Dropped samples are not part of the count, percentiles, maximum or total; they are only
      // reported beside them.
      summary.dropped = dropped[e * profilingOwnerCount + o];
      result.push_back(std::move(summary));
    }
  }
  return result;
}

std::string report(const std::vector<IntervalSummary>& summaries) {
  if (summaries.empty()) return {};
  std::string out = "| Interval | n | p50 ms | p99 ms | p999 ms | max ms | total ms |\n"
                    "| --- | --- | --- | --- | --- | --- | --- |\n";
  bool first = true;
  for (const auto& summary : summaries) {
    std::string label = summary.event;
    if (summary.owner) label += " owner=" + *summary.owner;
    if (summary.dropped > 0) label += " (+" + std::to_string(summary.dropped) + " dropped)";
    char numbers[256];
    std::snprintf(numbers, sizeof numbers, " | %lld | %.3f | %.3f | %.3f | %.3f | %.1f |",
                  static_cast<long long>(summary.count), summary.p50Ms, summary.p99Ms,
                  summary.p999Ms, summary.maxMs, summary.totalMs);
    // The break goes before each row but the first, so the report ends without a newline, unlike
    // the tables of NameCounter.
    if (!first) out += "\n";
    first = false;
    out += "| " + label + numbers;
  }
  return out;
}

std::string report() {
  return report(summaries());
}

std::string hopReport() {
  return hopCounter().table("| Callback | Main-queue hops |\n| --- | --- |\n");
}

std::string lockCallerReport() {
  return lockCallers().table("| Call site | Main-thread lock acquisitions |\n| --- | --- |\n");
}

} // namespace TerminalProfiling

} // namespace vantrel
