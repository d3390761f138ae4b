// AgentRun: id rule and construction.
#include "Ossel/protocol/AgentRun.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

AgentRun::AgentRun(std::string_view id_, std::optional<std::string_view> toolUseId_,
                   std::string_view type_, std::string_view description_, Status status_,
                   bool isBackground_, std::optional<WireDate> startedAt_,
                   std::optional<WireDate> endedAt_, std::int64_t toolCount_,
                   std::optional<std::string_view> activity_)
    : id(text::repairUtf8(id_)), toolUseId(text::repairUtf8IfPresent(toolUseId_)),
      type(text::repairUtf8(type_)), description(text::repairUtf8(description_)), status(status_),
      isBackground(isBackground_), startedAt(startedAt_), endedAt(endedAt_), toolCount(toolCount_),
      activity(text::repairUtf8IfPresent(activity_)) {}

bool AgentRun::isValidId(std::string_view text) {
  // Every allowed character is one ASCII byte and one grapheme, so counting bytes after the
  // character test is counting characters; anything else fails the character test first.
  if (text.empty() || text.size() > maxIdLength) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

} // namespace ossel
