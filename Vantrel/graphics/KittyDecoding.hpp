// Byte-level decoders of the Kitty graphics protocol: the strict base64 of payloads, zlib
// streams with a bound on the output, and PNG into straight-alpha RGBA. They touch no terminal
// state and take any bytes a program sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr std::int64_t kittyMaximumDataBytes = 419'430'400; // 0x19000000
inline constexpr std::int64_t kittyMaximumDimension = 10000;

// Non-empty and only A–Z, a–z, 0–9, "+", "/", "=".
bool isKittyBase64Text(std::string_view text);
// Standard padded base64 (length a multiple of 4, "=" only at the end); none when malformed.
std::optional<std::vector<std::uint8_t>> decodeKittyBase64(std::string_view text);

// A zlib stream (header, raw deflate, Adler-32) inflated into at most `limit` bytes (clamped
// to the data maximum); none when malformed, truncated, over the bound or failing its checksum.
std::optional<std::vector<std::uint8_t>> inflateZlibPayload(std::span<const std::uint8_t> data,
                                                            std::int64_t limit);

struct KittyDecodedImage {
  std::vector<std::uint8_t> rgba;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct KittyPngHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// The PNG signature and header check done before any decoding: IHDR first, width and height
// 1…10000, an allowed depth and colour type, and a decoded size within the data maximum. None
// when the data is not a PNG or fails the check; `isPng` tells the two apart.
std::optional<KittyPngHeader> checkKittyPngHeader(std::span<const std::uint8_t> data,
                                                  bool* isPng = nullptr);

// Decodes a PNG (palette, transparency, grey, 16-bit and interlaced included) to 8-bit
// straight RGBA, without gamma or colour-profile conversion.
std::optional<KittyDecodedImage> decodeTerminalImage(std::span<const std::uint8_t> data);

} // namespace vantrel
