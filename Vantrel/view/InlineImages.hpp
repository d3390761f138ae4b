// Images programs send inline (sixel bitmaps, OSC 1337 files): checked, decoded and sized
// for the terminal before they are cut into row slices. Safe on the parse thread.
#pragma once

#include "Vantrel/frame/RasterImages.hpp"

#include <QImage>
#include <cstdint>
#include <span>

namespace vantrel::view {

// The largest side an inline file may declare, and the memory its decoding may take.
inline constexpr int inlineImageMaximumSide = 10'000;
inline constexpr std::int64_t inlineImageMaximumBytes = 128LL * 1024 * 1024;

// Decodes an inline file. The header is read first: a side above the limit, or decoded
// pixels above the memory limit, drop the image before anything is allocated. An image wider
// than maxWidth or taller than maxHeight is scaled down with its aspect kept. Null when
// refused or undecodable.
QImage decodeInlineImage(std::span<const std::uint8_t> data, int maxWidth, int maxHeight);

// The image's pixels as straight RGBA rows without padding.
std::shared_ptr<TerminalRasterImage> rasterImage(std::uint32_t id, const QImage& image);

} // namespace vantrel::view
