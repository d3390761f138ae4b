// The Unity Remote records: limits and wire forms.
#include "Ossel/protocol/UnityRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>
#include <cmath>

namespace ossel {

void writeWire(WireWriter& w, const UnityState& v) {
  w.put("connected", v.connected);
  w.put("project", v.project);
  w.put("unityVersion", v.unityVersion);
  w.put("playing", v.playing);
  w.put("paused", v.paused);
  w.put("compiling", v.compiling);
  w.put("errorCount", v.errorCount);
  w.put("warningCount", v.warningCount);
  w.put("gameWidth", v.gameWidth);
  w.put("gameHeight", v.gameHeight);
}

UnityState readWire(WireReader& r, WireTag<UnityState>) {
  UnityState v;
  v.connected = r.required<bool>("connected");
  v.project = r.optional<std::string>("project");
  v.unityVersion = r.optional<std::string>("unityVersion");
  v.playing = r.required<bool>("playing");
  v.paused = r.required<bool>("paused");
  v.compiling = r.required<bool>("compiling");
  v.errorCount = r.required<std::int64_t>("errorCount");
  v.warningCount = r.required<std::int64_t>("warningCount");
  v.gameWidth = r.optional<std::int64_t>("gameWidth");
  v.gameHeight = r.optional<std::int64_t>("gameHeight");
  return v;
}

void writeWire(WireWriter& w, const UnityCommand& v) {
  w.put("action", v.action);
}

UnityCommand readWire(WireReader& r, WireTag<UnityCommand>) {
  UnityCommand v;
  v.action = r.required<UnityAction>("action");
  return v;
}

UnityViewport UnityViewport::clamped(std::int64_t width, std::int64_t height) {
  return UnityViewport{std::clamp(width, minEdge, maxEdge), std::clamp(height, minEdge, maxEdge)};
}

void writeWire(WireWriter& w, const UnityViewport& v) {
  w.put("width", v.width);
  w.put("height", v.height);
}

UnityViewport readWire(WireReader& r, WireTag<UnityViewport>) {
  UnityViewport v;
  v.width = r.required<std::int64_t>("width");
  v.height = r.required<std::int64_t>("height");
  return v;
}

void writeWire(WireWriter& w, const TouchPoint& v) {
  w.put("id", v.id);
  w.put("phase", v.phase);
  w.put("x", v.x);
  w.put("y", v.y);
}

TouchPoint readWire(WireReader& r, WireTag<TouchPoint>) {
  TouchPoint v;
  v.id = r.required<std::int64_t>("id");
  v.phase = r.required<TouchPhaseKind>("phase");
  v.x = r.required<double>("x");
  v.y = r.required<double>("y");
  return v;
}

std::optional<UnityTouch> UnityTouch::sanitized(std::string_view streamId,
                                                const std::vector<TouchPoint>& touches) {
  if (touches.empty() || touches.size() > maxTouches) return std::nullopt;
  // Values at or below 0 (-0 too) become +0, values above 1 become 1.
  auto unit = [](double d) { return d <= 0 ? 0.0 : (d > 1 ? 1.0 : d); };
  UnityTouch out;
  out.streamId = text::repairUtf8(streamId);
  out.touches.reserve(touches.size());
  for (const auto& t : touches) {
    if (t.id < 0 || t.id > maxTouchId || !std::isfinite(t.x) || !std::isfinite(t.y))
      return std::nullopt;
    out.touches.push_back(TouchPoint{t.id, t.phase, unit(t.x), unit(t.y)});
  }
  return out;
}

void writeWire(WireWriter& w, const UnityTouch& v) {
  w.put("streamId", v.streamId);
  w.put("touches", v.touches);
}

UnityTouch readWire(WireReader& r, WireTag<UnityTouch>) {
  UnityTouch v;
  v.streamId = r.required<std::string>("streamId");
  v.touches = r.required<std::vector<TouchPoint>>("touches");
  return v;
}

UnityLogEntry::UnityLogEntry(UnityLogLevel level_, std::string_view message_,
                             std::optional<std::string_view> stack_, WireDate time_)
    : level(level_), message(text::truncated(text::repairUtf8(message_), maxMessageLength)),
      time(time_) {
  if (stack_) stack = text::truncated(text::repairUtf8(*stack_), maxStackLength);
}

std::vector<UnityLogEntry> UnityLogEntry::newestFitting(const std::vector<UnityLogEntry>& entries,
                                                        std::size_t budget) {
  std::size_t used = 512; // room for the envelope around the entries
  std::size_t first = entries.size();
  std::vector<bool> taken(entries.size(), false);
  for (std::size_t i = entries.size(); i-- > 0;) {
    auto text = wire::encode(entries[i]);
    if (!text) continue; // an entry that cannot be written is skipped
    std::size_t n = text->size();
    if (used + n + 1 > budget) break;
    used += n + 1; // and one comma
    taken[i] = true;
    first = i;
  }
  std::vector<UnityLogEntry> out;
  for (std::size_t i = first; i < entries.size(); ++i)
    if (taken[i]) out.push_back(entries[i]);
  return out;
}

void writeWire(WireWriter& w, const UnityLogEntry& v) {
  w.put("level", v.level);
  w.put("message", v.message);
  w.put("stack", v.stack);
  w.put("time", v.time);
}

UnityLogEntry readWire(WireReader& r, WireTag<UnityLogEntry>) {
  UnityLogEntry v;
  v.level = r.required<UnityLogLevel>("level");
  v.message = r.required<std::string>("message");
  v.stack = r.optional<std::string>("stack");
  v.time = r.required<WireDate>("time");
  return v;
}

void writeWire(WireWriter& w, const UnityLogsPayload& v) {
  w.put("entries", v.entries);
}

UnityLogsPayload readWire(WireReader& r, WireTag<UnityLogsPayload>) {
  UnityLogsPayload v;
  v.entries = r.required<std::vector<UnityLogEntry>>("entries");
  return v;
}

} // namespace ossel
