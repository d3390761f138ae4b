// Profiling switches, thread owners and the statistics table.
#include "Vantrel/core/sync/Profiling.hpp"

#include "Vantrel/core/sync/ThreadName.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace vantrel {

std::string_view profilingEventName(ProfilingEvent event) {
  static constexpr std::array<std::string_view, profilingEventCount> names = {
      "IO.Batch", "IO.Parse", "Lock.Wait", "Lock.Hold"};
  return names[static_cast<std::size_t>(event)];
}

std::string_view profilingOwnerName(ProfilingOwner owner) {
  static constexpr std::array<std::string_view, profilingOwnerCount> names = {"main", "parse",
                                                                              "timer", "other"};
  return names[static_cast<std::size_t>(owner)];
}

namespace {

bool environmentIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct SwitchState {
  std::atomic<bool> intervals;
  std::atomic<bool> statistics;
};

SwitchState& switchState() {
  static SwitchState state{environmentIsOne("VANTREL_PROFILE") ||
                               environmentIsOne("VANTREL_PROFILE_STATS"),
                           environmentIsOne("VANTREL_PROFILE_STATS")};
  return state;
}

// Rows: events; columns: owners, with the last column for intervals without an owner.
struct StatisticsTable {
  std::mutex lock;
  std::array<std::array<ProfilingSample, profilingOwnerCount + 1>, profilingEventCount> samples{};
};

StatisticsTable& statisticsTable() {
  static StatisticsTable table;
  return table;
}

std::size_t ownerColumn(std::optional<ProfilingOwner> owner) {
  return owner ? static_cast<std::size_t>(*owner) : profilingOwnerCount;
}

thread_local std::optional<ProfilingOwner> storedOwner;

} // namespace

namespace TerminalProfiling {

bool intervalsEnabled() {
  return switchState().intervals.load(std::memory_order_relaxed);
}
bool statisticsEnabled() {
  return switchState().statistics.load(std::memory_order_relaxed);
}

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
  if (gettid() == getpid()) {
    return ProfilingOwner::main;
  }
  if (storedOwner) {
    return *storedOwner;
  }
  const std::string name = currentThreadName();
  if (name.find("parse") != std::string::npos || name.find("io-reader") != std::string::npos) {
    return ProfilingOwner::parse;
  }
  if (name.find("timer") != std::string::npos) {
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
  _active = false;
  if (!TerminalProfiling::statisticsEnabled()) {
    return;
  }
  const std::uint64_t now = uptimeNanoseconds();
  const std::uint64_t duration = now > _start ? now - _start : 0;
  auto& table = statisticsTable();
  std::lock_guard guard(table.lock);
  auto& sample = table.samples[static_cast<std::size_t>(_event)][ownerColumn(_owner)];
  sample.count += 1;
  sample.totalNanoseconds += duration;
}

namespace ProfilingStatistics {

ProfilingSample sample(ProfilingEvent event, std::optional<ProfilingOwner> owner) {
  auto& table = statisticsTable();
  std::lock_guard guard(table.lock);
  return table.samples[static_cast<std::size_t>(event)][ownerColumn(owner)];
}

void reset() {
  auto& table = statisticsTable();
  std::lock_guard guard(table.lock);
  table.samples = {};
}

} // namespace ProfilingStatistics

} // namespace vantrel
