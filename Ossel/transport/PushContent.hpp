// PushContent: the text of one push notification as the phone shows it, built on this computer
// with its title and body clipped, then sealed per phone (PushSeal) so the relay never reads it.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/transport/NotifyKind.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

struct PushContent {
  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::size_t titleLimit = 64;
  static constexpr std::size_t bodyLimit = 180;
  static constexpr std::size_t requestIdLimit = 64;

  using Seconds = std::chrono::sys_seconds;

  std::int64_t v = currentVersion;
  Uuid sessionId;
  NotifyKind kind = NotifyKind::permission;
  std::string title;
  std::string body;
  Seconds ts{};
  std::optional<std::string> requestId;

  PushContent() = default;
  // Clips title and body, rounds the date down to whole seconds, and drops a request id that is
  // empty or longer than 64 characters.
  PushContent(Uuid sessionId, NotifyKind kind, std::string_view title, std::string_view body,
              std::chrono::system_clock::time_point date,
              std::optional<std::string_view> requestId);

  // White-space runs collapsed to one space and trimmed; over `limit` characters, the first
  // limit - 1 and "…".
  static std::string clip(std::string_view text, std::size_t limit);

  bool operator==(const PushContent&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<PushContent>) {
  return "PushContent";
}
// "ts" is an integer of seconds since 1970, unlike the ISO dates of envelopes.
void writeWire(WireWriter& w, const PushContent& content);
PushContent readWire(WireReader& r, WireTag<PushContent>);

} // namespace ossel
