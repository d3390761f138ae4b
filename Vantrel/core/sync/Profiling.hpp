// The engine's profiling switches and measured intervals, reduced to what the terminal lock and
// the output pipeline need: durations per event and thread owner, recorded only when
// VANTREL_PROFILE or VANTREL_PROFILE_STATS is "1". With both off no clock is read and nothing
// is recorded. Linux has no signpost facility, so the signpost half of profiling is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel {

enum class ProfilingEvent : std::uint8_t { ioBatch, ioParse, lockWait, lockHold };
inline constexpr std::size_t profilingEventCount = 4;

// "IO.Batch", "IO.Parse", "Lock.Wait", "Lock.Hold".
std::string_view profilingEventName(ProfilingEvent event);

enum class ProfilingOwner : std::uint8_t { main, parse, timer, other };
inline constexpr std::size_t profilingOwnerCount = 4;

// "main", "parse", "timer", "other".
std::string_view profilingOwnerName(ProfilingOwner owner);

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
// stored with setCurrentProfilingOwner, else one derived from the thread's name.
ProfilingOwner currentProfilingOwner();
void setCurrentProfilingOwner(ProfilingOwner owner);

// One measured interval. A default-constructed interval is inactive and its end does nothing.
class ProfilingInterval {
public:
  ProfilingInterval() = default;

  // Starts measuring now when intervals are enabled; otherwise returns an inactive interval
  // without reading the clock.
  static ProfilingInterval begin(ProfilingEvent event, std::optional<ProfilingOwner> owner);

  // Ends an active interval: with statistics on, records its duration under (event, owner).
  // Ends it once; later calls do nothing.
  void end();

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

namespace ProfilingStatistics {

// The recorded durations of one event for one owner (or for intervals without an owner).
ProfilingSample sample(ProfilingEvent event, std::optional<ProfilingOwner> owner);
void reset();

} // namespace ProfilingStatistics

} // namespace vantrel
