// The upload records: content rules.
#include "Ossel/protocol/UploadRecords.hpp"

#include <algorithm>

namespace ossel {

namespace {

// Judges an announced upload and its pieces each on its own, without comparing one with the other.
// The announcement's kind picks both its byte limit and its list of media types, and the chunk
// count follows from the announced size alone.
constexpr std::array<std::string_view, 4> kImageTypes{"image/jpeg", "image/png", "image/heic",
                                                      "image/webp"};
constexpr std::array<std::string_view, 2> kVideoTypes{"video/mp4", "video/quicktime"};

} // namespace

bool UploadChunk::isValid() const {
  return index >= 0 && !data.empty() && static_cast<std::int64_t>(data.size()) <= maxBytes;
}

std::span<const std::string_view> UploadBegin::allowedMimeTypes(MediaKind kind) {
  switch (kind) {
  case MediaKind::image:
    return kImageTypes;
  case MediaKind::video:
    return kVideoTypes;
  }
  // A kind without a table gets an empty span, so isValid() finds no match and refuses it.
  return {};
}

bool UploadBegin::isValid() const {
  std::int64_t limit = kind == MediaKind::video ? maxVideoBytes : maxImageBytes;
  if (byteCount < 1 || byteCount > limit) return false;
  auto types = allowedMimeTypes(kind);
  if (std::find(types.begin(), types.end(), std::string_view(mime)) == types.end()) return false;
  if (sha256.size() != 64) return false;
  return std::all_of(sha256.begin(), sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t UploadBegin::chunkCount() const {
  // Rounded up without adding first, so no size can overflow.
  if (byteCount <= 0) return 0;
  // The remainder tells whether a shorter last chunk is needed: 300,000 bytes fill 2 chunks and
  // leave 5,088, so the count is 3.
  return byteCount / UploadChunk::maxBytes + (byteCount % UploadChunk::maxBytes != 0 ? 1 : 0);
}

} // namespace ossel
