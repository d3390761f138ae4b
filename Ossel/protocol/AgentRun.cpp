// AgentRun: id rule and wire form.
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

void writeWire(WireWriter& w, const AgentRun& run) {
  w.put("id", run.id);
  w.put("toolUseId", run.toolUseId);
  w.put("type", run.type);
  w.put("description", run.description);
  w.put("status", run.status);
  w.put("isBackground", run.isBackground);
  w.put("startedAt", run.startedAt);
  w.put("endedAt", run.endedAt);
  w.put("toolCount", run.toolCount);
  w.put("activity", run.activity);
}

AgentRun readWire(WireReader& r, WireTag<AgentRun>) {
  AgentRun run;
  run.id = r.required<std::string>("id");
  run.toolUseId = r.optional<std::string>("toolUseId");
  run.type = r.required<std::string>("type");
  run.description = r.required<std::string>("description");
  run.status = r.required<AgentRun::Status>("status");
  run.isBackground = r.required<bool>("isBackground");
  run.startedAt = r.optional<WireDate>("startedAt");
  run.endedAt = r.optional<WireDate>("endedAt");
  run.toolCount = r.required<std::int64_t>("toolCount");
  run.activity = r.optional<std::string>("activity");
  return run;
}

} // namespace ossel
