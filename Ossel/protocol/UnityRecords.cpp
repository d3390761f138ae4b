// The Unity Remote records: limits.
#include "Ossel/protocol/UnityRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>
#include <cmath>

namespace ossel {

// The sides are limited independently, so the aspect ratio can change: 10000 by 32 becomes 4096 by
// 64.
UnityViewport UnityViewport::clamped(std::int64_t width, std::int64_t height) {
  return UnityViewport{std::clamp(width, minEdge, maxEdge), std::clamp(height, minEdge, maxEdge)};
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
    // Must come before unit(): NaN fails both of its comparisons and would pass through unchanged,
    // and infinity would become 1. One bad touch refuses the whole event.
    if (t.id < 0 || t.id > maxTouchId || !std::isfinite(t.x) || !std::isfinite(t.y))
      return std::nullopt;
    out.touches.push_back(TouchPoint{t.id, t.phase, unit(t.x), unit(t.y)});
  }
  return out;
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
    // Stops instead of trying older, smaller entries, so size never leaves a gap. With budget 1000
    // and sizes 100, 300, 150 (oldest first), `used` goes 512, 663, 964; the 100 would make 1065,
    // so the last two are returned.
    if (used + n + 1 > budget) break;
    used += n + 1; // and one comma
    taken[i] = true;
    first = i;
  }
  std::vector<UnityLogEntry> out;
  // `taken` leaves out unwritable entries inside the range. If nothing fitted, `first` is still
  // entries.size() and the result is empty.
  for (std::size_t i = first; i < entries.size(); ++i)
    if (taken[i]) out.push_back(entries[i]);
  return out;
}

} // namespace ossel
