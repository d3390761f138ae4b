/*
 * Maps bell styles to and from their tags through one table, and decides under a mutex, from the
 * style and the last ring's time, whether a bell rings now.
 */
#include "Vantrel/view/BellPolicy.hpp"

#include <array>

namespace vantrel::view {

namespace {

struct Names {
  BellStyle style;
  std::string_view tag;
  std::string_view display;
};

// Indexed by the enum's value, so the rows must follow BellStyle's declaration order.
constexpr std::array<Names, 4> names{{
    {BellStyle::none, "none", "None"},
    {BellStyle::sound, "sound", "Sound"},
    {BellStyle::visual, "visual", "Visual"},
    {BellStyle::soundAndVisual, "soundAndVisual", "Sound and Visual"},
}};

} // namespace

std::string_view bellStyleTag(BellStyle style) {
  return names[static_cast<std::size_t>(style)].tag;
}

std::string_view bellStyleDisplayName(BellStyle style) {
  return names[static_cast<std::size_t>(style)].display;
}

std::optional<BellStyle> bellStyleFromTag(std::string_view tag) {
  for (const Names& n : names)
    if (n.tag == tag) return n.style;
  return std::nullopt;
}

void BellPolicy::setStyle(BellStyle style) {
  std::lock_guard lock(_mutex);
  // Setting the same style again keeps the running interval, so it lets no early bell through.
  if (style == _style) return;
  _style = style;
  _lastDeliveryNs = 0;
}

BellStyle BellPolicy::style() const {
  std::lock_guard lock(_mutex);
  return _style;
}

bool BellPolicy::shouldDeliver(std::uint64_t nowNs) {
  std::lock_guard lock(_mutex);
  // A dropped bell leaves _lastDeliveryNs alone, so a steady stream still rings: after a ring at
  // 1,000,000,000, 1,099,999,999 is dropped and 1,100,000,000 rings.
  if (_style != BellStyle::none &&
      (_lastDeliveryNs == 0 || nowNs - _lastDeliveryNs >= minimumIntervalNs)) {
    _lastDeliveryNs = nowNs;
    return true;
  }
  ++_suppressedCount;
  return false;
}

std::int64_t BellPolicy::suppressedCount() const {
  std::lock_guard lock(_mutex);
  return _suppressedCount;
}

} // namespace vantrel::view
