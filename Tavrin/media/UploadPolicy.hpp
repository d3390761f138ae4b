// The rules of uploads from phones that need no state: what a file is, judged from its first
// bytes; when frames are taken from a video; how a duration and a digest are written.
// Pure functions, safe on any thread.
#pragma once

#include "Ossel/protocol/MediaRecords.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::UploadPolicy {

inline constexpr std::int64_t chunkSize = 147'456;
inline constexpr int minFrames = 2;
inline constexpr int maxFrames = 12;
inline constexpr double longestDuration = 3600;
inline constexpr double tailMargin = 0.05;

// The recognised type of an upload and the extension its file gets.
struct Sniffed {
  ossel::MediaKind kind = ossel::MediaKind::image;
  std::string ext; // "jpg", "png", "webp", "heic"; "mov", "mp4"
  bool operator==(const Sniffed&) const = default;
};

// Only the first 12 bytes count; fewer give none.
std::optional<Sniffed> sniff(std::span<const std::uint8_t> head);
// Frame times in seconds, ascending, never empty: [0] for a duration that is not a positive
// finite number, else 2 to 12 evenly spaced from 0 to just before the end.
std::vector<double> frameTimes(double duration);
// Minutes and two-digit seconds, rounded half away from zero; below zero and non-finite: 0:00.
std::string durationText(double seconds);
// 64 lower-case hexadecimal digits.
std::string digestText(std::span<const std::uint8_t, 32> digest);

} // namespace tavrin::UploadPolicy
