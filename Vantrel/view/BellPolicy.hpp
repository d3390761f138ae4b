// How the view rings the bell, and the limiter that drops bells coming faster than one per
// tenth of a second. The limiter is shared by the parse side and the main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace vantrel::view {

enum class BellStyle : std::uint8_t { none, sound, visual, soundAndVisual };

// The stable tag a setting stores, and the name a menu shows.
std::string_view bellStyleTag(BellStyle style);
std::string_view bellStyleDisplayName(BellStyle style);
// Exactly the four tags, case-sensitive.
std::optional<BellStyle> bellStyleFromTag(std::string_view tag);

class BellPolicy {
public:
  static constexpr std::uint64_t minimumIntervalNs = 100'000'000;

  // A new style lets the very next bell ring.
  void setStyle(BellStyle style);
  BellStyle style() const;
  // Whether a bell at this monotonic time rings; a dropped bell is counted.
  bool shouldDeliver(std::uint64_t nowNs);
  std::int64_t suppressedCount() const;

private:
  mutable std::mutex _mutex;
  BellStyle _style = BellStyle::sound;
  std::uint64_t _lastDeliveryNs = 0; // 0: never
  std::int64_t _suppressedCount = 0;
};

} // namespace vantrel::view
