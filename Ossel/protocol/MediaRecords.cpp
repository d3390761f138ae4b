// The media records: chunking rule and construction.
#include "Ossel/protocol/MediaRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace ossel {

// Describes media items and slices their bytes into numbered pieces. chunkCount fixes the total,
// and piece uses it to bound the index and cut the matching range.
MediaRef::MediaRef(std::string_view id_, MediaKind kind_, std::string_view mime_,
                   std::string_view name_, std::int64_t byteCount_,
                   std::optional<std::int64_t> width_, std::optional<std::int64_t> height_)
    : id(text::repairUtf8(id_)), kind(kind_), mime(text::repairUtf8(mime_)),
      name(text::repairUtf8(name_)), byteCount(byteCount_), width(width_), height(height_) {}

bool MediaChunk::isValid() const {
  return total > 0 && index >= 0 && index < total &&
         static_cast<std::int64_t>(data.size()) <= maxBytes;
}

std::int64_t MediaChunk::chunkCount(std::int64_t byteCount) {
  if (byteCount <= 0) return 1;
  // Rounds up without adding to byteCount, so it cannot overflow: 147,456 bytes give 1 piece,
  // 147,457 give 2.
  return byteCount / maxBytes + (byteCount % maxBytes != 0 ? 1 : 0);
}

MediaChunk MediaChunk::piece(std::string_view mediaId, std::string_view mime,
                             std::span<const std::uint8_t> item, std::int64_t index) {
  MediaChunk chunk;
  chunk.mediaId = std::string(mediaId);
  chunk.mime = std::string(mime);
  chunk.index = index;
  chunk.total = chunkCount(static_cast<std::int64_t>(item.size()));
  auto size = static_cast<std::int64_t>(item.size());
  // An index out of range leaves the data empty, and isValid then rejects the piece.
  if (index >= 0 && index < chunk.total) {
    std::int64_t begin = index * maxBytes;
    // For 300,000 bytes, piece 2 runs from 294,912 to 300,000 and carries 5,088 bytes.
    std::int64_t end = std::min(size, begin + maxBytes);
    if (begin < end) chunk.data.assign(item.begin() + begin, item.begin() + end);
  }
  return chunk;
}

} // namespace ossel
