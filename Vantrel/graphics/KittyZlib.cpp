/*
 * Inflates a zlib-wrapped payload into memory under a size limit. The two header bytes and the
 * Adler-32 trailer are checked by hand, and zlib sees just the raw deflate data between them. The
 * output buffer grows in steps up to the bound, and the bytes are returned if the stream reached
 * its end, gave at least one byte and matches the checksum; otherwise the result is nullopt.
 */
#include "Vantrel/graphics/KittyDecoding.hpp"

#include <algorithm>
#include <zlib.h>

namespace vantrel {

std::optional<std::vector<std::uint8_t>> inflateZlibPayload(std::span<const std::uint8_t> data,
                                                            std::int64_t limit) {
  if (data.size() < 6) return std::nullopt;
  if ((data[0] & 0x0f) != 8) return std::nullopt;
  // Read as one big-endian number, the two bytes must be a multiple of 31: 0x78 0x9c is 30876 = 31
  // * 996.
  if (((std::uint32_t{data[0]} << 8) | data[1]) % 31 != 0) return std::nullopt;
  if (data[1] & 0x20) return std::nullopt; // preset dictionary
  const std::span<const std::uint8_t> deflate = data.subspan(2, data.size() - 6);
  if (deflate.empty()) return std::nullopt;
  const std::uint8_t* tail = data.data() + data.size() - 4;
  const std::uint32_t expectedAdler = (std::uint32_t{tail[0]} << 24) |
                                      (std::uint32_t{tail[1]} << 16) |
                                      (std::uint32_t{tail[2]} << 8) | tail[3];

  const std::int64_t bound = std::clamp<std::int64_t>(limit, 0, kittyMaximumDataBytes);
  if (bound <= 0) return std::nullopt;
  // Small input starts with 64 KiB and larger input with twice its size, neither above the bound:
  // 40000 bytes start at 80000.
  std::int64_t capacity =
      deflate.size() < 32768
          ? std::min<std::int64_t>(bound, 65536)
          : std::min<std::int64_t>(2 * static_cast<std::int64_t>(deflate.size()), bound);

  z_stream stream{};
  // Negative window bits select raw deflate; otherwise zlib would look for the header skipped
  // above.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  stream.next_in = const_cast<Bytef*>(deflate.data());
  stream.avail_in = static_cast<uInt>(deflate.size());
  bool finished = false;
  // The buffer doubles up to the bound; inflation continues where it stopped.
  for (;;) {
    const std::size_t produced = out.size();
    out.resize(static_cast<std::size_t>(capacity));
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    int status = inflate(&stream, Z_FINISH);
    // Trimmed to what was produced, so that the next turn appends right behind it.
    out.resize(out.size() - stream.avail_out);
    if (status == Z_STREAM_END) {
      finished = true;
      break;
    }
    if (status != Z_BUF_ERROR && status != Z_OK) break;
    if (stream.avail_out != 0) break; // input exhausted before the stream's end
    if (capacity >= bound) break;     // cut off at the bound
    capacity = std::min(capacity * 2, bound);
  }
  inflateEnd(&stream);
  if (!finished || out.empty()) return std::nullopt;
  if (adler32(adler32(0, nullptr, 0), out.data(), static_cast<uInt>(out.size())) != expectedAdler)
    return std::nullopt;
  return out;
}

} // namespace vantrel
