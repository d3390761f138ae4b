// The Unity Remote records: the editor's state and log lines sent to the phone, and the phone's
// editor commands, viewport size and touches. Decoding keeps what arrived; the limits (touch
// sanitising, viewport bounds, log-line lengths, the byte budget of one logs message) are
// applied by the constructors and helpers named with them.
#pragma once

#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// "unity.state", desktop to phone. A default value is the initial (disconnected) state.
struct UnityState {
  bool connected = false;
  std::optional<std::string> project;
  std::optional<std::string> unityVersion;
  bool playing = false;
  bool paused = false;
  bool compiling = false;
  std::int64_t errorCount = 0;
  std::int64_t warningCount = 0;
  std::optional<std::int64_t> gameWidth;
  std::optional<std::int64_t> gameHeight;
  bool operator==(const UnityState&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UnityState>) {
  return "UnityState";
}
constexpr auto wireFields(WireTag<UnityState>) {
  return std::tuple{wireField("connected", &UnityState::connected),
                    wireField("project", &UnityState::project),
                    wireField("unityVersion", &UnityState::unityVersion),
                    wireField("playing", &UnityState::playing),
                    wireField("paused", &UnityState::paused),
                    wireField("compiling", &UnityState::compiling),
                    wireField("errorCount", &UnityState::errorCount),
                    wireField("warningCount", &UnityState::warningCount),
                    wireField("gameWidth", &UnityState::gameWidth),
                    wireField("gameHeight", &UnityState::gameHeight)};
}

enum class UnityAction : std::uint8_t { play, pause, resume, stop, step };
constexpr std::array<std::string_view, 5> wireNames(WireTag<UnityAction>) {
  return {"play", "pause", "resume", "stop", "step"};
}

// "unity.command", phone to desktop.
struct UnityCommand {
  UnityAction action = UnityAction::play;
  bool operator==(const UnityCommand&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UnityCommand>) {
  return "UnityCommand";
}
constexpr auto wireFields(WireTag<UnityCommand>) {
  return std::tuple{wireField("action", &UnityCommand::action)};
}

// "unity.viewport", phone to desktop. Decoding keeps any size; the receiver calls clamped().
struct UnityViewport {
  static constexpr std::int64_t minEdge = 64;
  static constexpr std::int64_t maxEdge = 4096;

  std::int64_t width = 0;
  std::int64_t height = 0;

  // Each side limited to minEdge...maxEdge.
  static UnityViewport clamped(std::int64_t width, std::int64_t height);
  bool operator==(const UnityViewport&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UnityViewport>) {
  return "UnityViewport";
}
constexpr auto wireFields(WireTag<UnityViewport>) {
  return std::tuple{wireField("width", &UnityViewport::width),
                    wireField("height", &UnityViewport::height)};
}

enum class TouchPhaseKind : std::uint8_t { began, moved, stationary, ended, cancelled };
constexpr std::array<std::string_view, 5> wireNames(WireTag<TouchPhaseKind>) {
  return {"began", "moved", "stationary", "ended", "cancelled"};
}

// One finger, at fractions 0...1 of the game view's width and height.
struct TouchPoint {
  std::int64_t id = 0;
  TouchPhaseKind phase = TouchPhaseKind::began;
  double x = 0;
  double y = 0;
  bool operator==(const TouchPoint&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<TouchPoint>) {
  return "TouchPoint";
}
constexpr auto wireFields(WireTag<TouchPoint>) {
  return std::tuple{wireField("id", &TouchPoint::id), wireField("phase", &TouchPoint::phase),
                    wireField("x", &TouchPoint::x), wireField("y", &TouchPoint::y)};
}

// "unity.touch", phone to desktop.
struct UnityTouch {
  static constexpr std::int64_t maxTouchId = 255;
  static constexpr std::size_t maxTouches = 10;

  std::string streamId;
  std::vector<TouchPoint> touches;

  // The touches made safe (positions clamped into 0...1), or none when the event must be
  // refused: no touches, more than maxTouches, an id outside 0...maxTouchId or a non-finite
  // position.
  static std::optional<UnityTouch> sanitized(std::string_view streamId,
                                             const std::vector<TouchPoint>& touches);
  bool operator==(const UnityTouch&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UnityTouch>) {
  return "UnityTouch";
}
constexpr auto wireFields(WireTag<UnityTouch>) {
  return std::tuple{wireField("streamId", &UnityTouch::streamId),
                    wireField("touches", &UnityTouch::touches)};
}

// "assert" on the wire; the enumerator avoids the name of the standard macro.
enum class UnityLogLevel : std::uint8_t { log, warning, error, exception, assertion };
constexpr std::array<std::string_view, 5> wireNames(WireTag<UnityLogLevel>) {
  return {"log", "warning", "error", "exception", "assert"};
}

struct UnityLogEntry {
  static constexpr std::size_t maxMessageLength = 4000; // characters
  static constexpr std::size_t maxStackLength = 8000;   // characters
  static constexpr std::size_t logsByteBudget = 163'840;

  UnityLogLevel level = UnityLogLevel::log;
  std::string message;
  std::optional<std::string> stack;
  WireDate time{};

  UnityLogEntry() = default;
  // Repairs the texts to valid UTF-8 and cuts them to their character limits.
  UnityLogEntry(UnityLogLevel level, std::string_view message,
                std::optional<std::string_view> stack, WireDate time);

  // The newest entries whose wire form fits one logs message of `budget` bytes, oldest first.
  // Each entry is measured as the wire writes it, so the sum holds for the message sent.
  static std::vector<UnityLogEntry> newestFitting(const std::vector<UnityLogEntry>& entries,
                                                  std::size_t budget);

  bool operator==(const UnityLogEntry&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UnityLogEntry>) {
  return "UnityLogEntry";
}
constexpr auto wireFields(WireTag<UnityLogEntry>) {
  return std::tuple{
      wireField("level", &UnityLogEntry::level), wireField("message", &UnityLogEntry::message),
      wireField("stack", &UnityLogEntry::stack), wireField("time", &UnityLogEntry::time)};
}

// "unity.logs", desktop to phone: entries oldest first.
struct UnityLogsPayload {
  std::vector<UnityLogEntry> entries;
  bool operator==(const UnityLogsPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UnityLogsPayload>) {
  return "UnityLogsPayload";
}
constexpr auto wireFields(WireTag<UnityLogsPayload>) {
  return std::tuple{wireField("entries", &UnityLogsPayload::entries)};
}

} // namespace ossel
