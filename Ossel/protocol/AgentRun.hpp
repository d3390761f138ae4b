// AgentRun: one sub-agent or background task of an agent, followed from its own transcript and
// shown to the phone beside the main conversation; isValidId is the rule every component uses
// before a sub-agent id becomes part of a file name.
#pragma once

#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

struct AgentRun {
  enum class Status : std::uint8_t { running, done, failed };

  static constexpr std::size_t maxIdLength = 64;

  std::string id;
  std::optional<std::string> toolUseId;
  std::string type;
  std::string description;
  Status status = Status::running;
  bool isBackground = false;
  std::optional<WireDate> startedAt;
  std::optional<WireDate> endedAt;
  std::int64_t toolCount = 0;
  std::optional<std::string> activity;

  AgentRun() = default;
  // Text from transcripts is repaired to valid UTF-8; nothing else changes.
  AgentRun(std::string_view id, std::optional<std::string_view> toolUseId, std::string_view type,
           std::string_view description, Status status, bool isBackground,
           std::optional<WireDate> startedAt, std::optional<WireDate> endedAt,
           std::int64_t toolCount, std::optional<std::string_view> activity);

  // 1 to 64 characters, each an ASCII letter, digit, "-" or "_": no separator, dot or space.
  static bool isValidId(std::string_view text);

  bool operator==(const AgentRun&) const = default;
};

constexpr std::array<std::string_view, 3> wireNames(WireTag<AgentRun::Status>) {
  return {"running", "done", "failed"};
}
constexpr std::string_view wireRecordName(WireTag<AgentRun>) {
  return "AgentRun";
}
constexpr auto wireFields(WireTag<AgentRun>) {
  return std::tuple{wireField("id", &AgentRun::id),
                    wireField("toolUseId", &AgentRun::toolUseId),
                    wireField("type", &AgentRun::type),
                    wireField("description", &AgentRun::description),
                    wireField("status", &AgentRun::status),
                    wireField("isBackground", &AgentRun::isBackground),
                    wireField("startedAt", &AgentRun::startedAt),
                    wireField("endedAt", &AgentRun::endedAt),
                    wireField("toolCount", &AgentRun::toolCount),
                    wireField("activity", &AgentRun::activity)};
}

} // namespace ossel
