// The media records: how a phone learns of an image or video of the conversation (MediaRef),
// asks for it (MediaRequest) and receives its bytes in pieces (MediaChunk). MediaKind also types
// uploads from the phone.
#pragma once

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ossel {

enum class MediaKind : std::uint8_t { image, video };
constexpr std::array<std::string_view, 2> wireNames(WireTag<MediaKind>) {
  return {"image", "video"};
}

struct MediaRef {
  std::string id;
  MediaKind kind = MediaKind::image;
  std::string mime;
  std::string name;
  std::int64_t byteCount = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;

  MediaRef() = default;
  // The name is a file name from disk: repaired to valid UTF-8.
  MediaRef(std::string_view id, MediaKind kind, std::string_view mime, std::string_view name,
           std::int64_t byteCount, std::optional<std::int64_t> width,
           std::optional<std::int64_t> height);
  bool operator==(const MediaRef&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<MediaRef>) {
  return "MediaRef";
}
constexpr auto wireFields(WireTag<MediaRef>) {
  return std::tuple{wireField("id", &MediaRef::id),
                    wireField("kind", &MediaRef::kind),
                    wireField("mime", &MediaRef::mime),
                    wireField("name", &MediaRef::name),
                    wireField("byteCount", &MediaRef::byteCount),
                    wireField("width", &MediaRef::width),
                    wireField("height", &MediaRef::height)};
}

// "media.request", phone to desktop.
struct MediaRequest {
  std::string mediaId;
  bool operator==(const MediaRequest&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<MediaRequest>) {
  return "MediaRequest";
}
constexpr auto wireFields(WireTag<MediaRequest>) {
  return std::tuple{wireField("mediaId", &MediaRequest::mediaId)};
}

// "media.chunk", desktop to phone: piece `index` of `total` of one item.
struct MediaChunk {
  static constexpr std::int64_t maxBytes = 147'456;

  std::string mediaId;
  std::int64_t index = 0;
  std::int64_t total = 0;
  std::string mime;
  Bytes data;

  // total > 0, 0 <= index < total and at most maxBytes of data (empty data is accepted).
  bool isValid() const;

  // The number of pieces an item of `byteCount` bytes travels in. An empty item is one empty
  // piece, so the phone is never left waiting for a piece that is not coming.
  static std::int64_t chunkCount(std::int64_t byteCount);
  // Piece `index` (0 <= index < chunkCount) of the item's bytes: every piece but the last
  // carries exactly maxBytes.
  static MediaChunk piece(std::string_view mediaId, std::string_view mime,
                          std::span<const std::uint8_t> item, std::int64_t index);

  bool operator==(const MediaChunk&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<MediaChunk>) {
  return "MediaChunk";
}
constexpr auto wireFields(WireTag<MediaChunk>) {
  return std::tuple{wireField("mediaId", &MediaChunk::mediaId),
                    wireField("index", &MediaChunk::index), wireField("total", &MediaChunk::total),
                    wireField("mime", &MediaChunk::mime), wireField("data", &MediaChunk::data)};
}

} // namespace ossel
