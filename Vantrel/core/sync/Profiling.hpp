// The engine's profiling switches and measured intervals: raw durations per event (and, for the
// lock events, per thread owner), recorded only when VANTREL_PROFILE or VANTREL_PROFILE_STATS
// is "1", turned into percentile tables in Markdown, plus two counters (main-queue hops per
// callback, main-thread terminal-lock acquisitions per call site). With both switches off no
// clock is read and nothing is recorded. Linux has no signpost facility, so the signpost half of
// profiling is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

enum class ProfilingEvent : std::uint8_t {
  ioBatch,
  ioParse,
  lockWait,
  lockHold,
  frameTick,
  frameRefresh,
  frameDraw,
  gpuDrawable,
  gpuBuildDrawData,
  gpuEncode,
  gpuRowBuild,
  rowAttributedString,
  rowShape,
  frameResize,
  gpuRowPlace,
  rowPlain,
};
inline constexpr std::size_t profilingEventCount = 16;

// "IO.Batch", "IO.Parse", "Lock.Wait", "Lock.Hold", "Frame.Tick", ...: the report label.
std::string_view profilingEventName(ProfilingEvent event);
// The event of a raw value; none from 16 up.
std::optional<ProfilingEvent> profilingEventFromRaw(std::uint8_t raw);
// Only the lock events keep their owner in the statistics.
bool profilingEventIsLockEvent(ProfilingEvent event);

enum class ProfilingOwner : std::uint8_t { main, parse, timer, other };
inline constexpr std::size_t profilingOwnerCount = 4;

// "main", "parse", "timer", "other".
std::string_view profilingOwnerName(ProfilingOwner owner);
// The owner of a raw value; none from 4 up.
std::optional<ProfilingOwner> profilingOwnerFromRaw(std::uint8_t raw);

namespace TerminalProfiling {

struct Switches {
  bool intervals = false;  // VANTREL_PROFILE or VANTREL_PROFILE_STATS equals "1"
  bool statistics = false; // VANTREL_PROFILE_STATS equals "1"
};

// Read once per process from the environment.
bool intervalsEnabled();
bool statisticsEnabled();

// Replaces the switches read from the environment; tests use it to measure both settings in
// one process.
void overrideSwitches(Switches switches);

} // namespace TerminalProfiling

// Monotonic time in nanoseconds (the engine's "uptime" clock; the same clock as
// std::chrono::steady_clock).
std::uint64_t uptimeNanoseconds();

// The calling thread's owner: main for the process's main thread, else the owner the thread
// stored with setCurrentProfilingOwner, else one derived from the thread's shortened name
// (ThreadName.hpp): exactly "vt-parse" is parse, a name beginning with "vt-io-timers" is timer,
// anything else other.
ProfilingOwner currentProfilingOwner();
void setCurrentProfilingOwner(ProfilingOwner owner);

// One measured interval. A default-constructed interval is inactive and its end does nothing.
class ProfilingInterval {
public:
  ProfilingInterval() = default;

  // Starts measuring now when intervals are enabled; otherwise returns an inactive interval
  // without reading the clock.
  static ProfilingInterval begin(ProfilingEvent event, std::optional<ProfilingOwner> owner);

  // Ends an active interval: with statistics on, records its duration under the event (and the
  // owner, for lock events). Ends it once; later calls do nothing.
  void end();
  // The same; the format and value would label a signpost, which Linux does not have.
  void endWithValue(std::string_view format, std::int64_t value);

  bool active() const { return _active; }

private:
  ProfilingEvent _event = ProfilingEvent::ioBatch;
  std::optional<ProfilingOwner> _owner;
  std::uint64_t _start = 0;
  bool _active = false;
};

struct ProfilingSample {
  std::uint64_t count = 0;
  std::uint64_t totalNanoseconds = 0;
};

// One row of the percentile table.
struct IntervalSummary {
  std::string event;
  std::optional<std::string> owner; // lock events only
  std::int64_t count = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double p999Ms = 0;
  double maxMs = 0;
  double totalMs = 0;
  std::int64_t dropped = 0;
  bool operator==(const IntervalSummary&) const = default;
};

// Raw samples kept per bucket before further ones are only counted as dropped.
inline constexpr std::size_t profilingSamplesPerBucket = 500'000;

namespace ProfilingStatistics {

// Stores one duration: under the event and the owner for lock events, under the event alone
// (owner slot main) otherwise; a full bucket counts it as dropped.
void record(ProfilingEvent event, std::optional<ProfilingOwner> owner, std::uint64_t nanoseconds);
// Count and total of one bucket (an absent owner reads the main slot).
ProfilingSample sample(ProfilingEvent event, std::optional<ProfilingOwner> owner);
void reset();

} // namespace ProfilingStatistics

namespace TerminalProfiling {

// Statistics on: ended intervals, hops and main-thread lock callers are recorded.
bool isRecording();
// Empties every bucket, dropped counter and name counter.
void reset();
// Counts one main-queue hop of the named callback / one main-thread lock acquisition of the
// named call site. Callers record only while isRecording().
void recordHop(std::string_view callback);
void recordLockCaller(std::string_view callSite);

// One summary per non-empty bucket, event by event, owners in raw order within a lock event.
std::vector<IntervalSummary> summaries();
// The Markdown percentile table of the summaries; empty text without rows.
std::string report(const std::vector<IntervalSummary>& summaries);
std::string report();
// The two count tables, highest count first; empty text when nothing was counted.
std::string hopReport();
std::string lockCallerReport();

} // namespace TerminalProfiling

} // namespace vantrel
