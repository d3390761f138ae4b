/*
 * Judges an upload's type from its leading bytes, picks the moments at which a video is sampled,
 * and spells durations and digests as text. The upload store runs sniff on the first chunk and
 * digestText on the finished hash. The decoding jobs use sniff to spot HEIC files and frameTimes
 * to plan their frames.
 */
#include "Tavrin/media/UploadPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::UploadPolicy {

namespace {

// Does no bounds check: `at` plus the text's length must lie within `bytes`. The 12-byte minimum
// in sniff covers its furthest reach, 8 + 4.
bool textAt(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

} // namespace

std::optional<Sniffed> sniff(std::span<const std::uint8_t> head) {
  using ossel::MediaKind;
  if (head.size() < 12) return std::nullopt;
  if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
    return Sniffed{MediaKind::image, "jpg"};
  static constexpr std::array<std::uint8_t, 8> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::equal(png.begin(), png.end(), head.begin())) return Sniffed{MediaKind::image, "png"};
  if (textAt(head, 0, "RIFF") && textAt(head, 8, "WEBP")) return Sniffed{MediaKind::image, "webp"};
  // Bytes 8 to 11 hold the major brand; a brand that is neither HEIC nor QuickTime counts as mp4.
  if (textAt(head, 4, "ftyp")) {
    for (std::string_view brand : {"heic", "heix", "heim", "heis", "mif1", "msf1", "hevc", "hevx"})
      if (textAt(head, 8, brand)) return Sniffed{MediaKind::image, "heic"};
    if (textAt(head, 8, "qt  ")) return Sniffed{MediaKind::video, "mov"};
    return Sniffed{MediaKind::video, "mp4"};
  }
  for (std::string_view box : {"moov", "mdat", "wide", "free"})
    if (textAt(head, 4, box)) return Sniffed{MediaKind::video, "mov"};
  return std::nullopt;
}

std::vector<double> frameTimes(double duration) {
  if (!std::isfinite(duration) || duration <= 0) return {0};
  const int n = static_cast<int>(std::ceil(std::min(duration, longestDuration)));
  // A 7.5 s video gives 8 frames, 7.45 / 7 s apart. At least two frames also keep `count - 1` from
  // being zero.
  const int count = std::clamp(n, minFrames, maxFrames);
  const double span = std::max(duration - tailMargin, 0.0);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) times.push_back(j * span / (count - 1));
  return times;
}

std::string durationText(double seconds) {
  const double rounded = std::round(seconds);
  // The int64 maximum becomes 2^63 as a double, so `>=` shuts out every value the cast below could
  // not hold.
  if (!std::isfinite(rounded) || rounded <= 0 ||
      rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return "0:00";
  const auto whole = static_cast<std::int64_t>(rounded);
  const auto rest = whole % 60;
  return std::to_string(whole / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::string digestText(std::span<const std::uint8_t, 32> digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t b : digest) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 15]);
  }
  return text;
}

} // namespace tavrin::UploadPolicy
