// The media cache that conversations feed: images carried inside a transcript and local image
// or video files it names become media references a phone can fetch. The store itself belongs
// to the phone bridge; transcripts and drops only see this interface and the shared rules.
#pragma once

#include "Ossel/protocol/MediaRecords.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin {

class MediaStore {
public:
  static constexpr std::int64_t maxImageBytes = 52'428'800;
  static constexpr std::int64_t maxMovieBytes = 104'857'600;

  virtual ~MediaStore() = default;

  // Image bytes with their MIME type: none when the type does not begin with "image/", the
  // data is empty or larger than maxImageBytes, or it cannot be kept. The same bytes give the
  // same reference again.
  virtual std::optional<ossel::MediaRef> storeImageData(std::span<const std::uint8_t> data,
                                                        std::string_view mime) = 0;
  // A local file, not copied: none unless its lower-cased extension is a media extension with
  // a known type, it is a regular file and its size is 1 byte up to maxMovieBytes (movies) or
  // maxImageBytes (anything else). The same unchanged file gives the same reference again.
  virtual std::optional<ossel::MediaRef> registerFile(const std::string& path) = 0;
};

// The media extensions a conversation may name, with their MIME types.
struct MediaType {
  std::string_view extension;
  std::string_view mime;
  ossel::MediaKind kind;
};
inline constexpr std::array<MediaType, 9> mediaTypes{{
    {"png", "image/png", ossel::MediaKind::image},
    {"jpg", "image/jpeg", ossel::MediaKind::image},
    {"jpeg", "image/jpeg", ossel::MediaKind::image},
    {"gif", "image/gif", ossel::MediaKind::image},
    {"webp", "image/webp", ossel::MediaKind::image},
    {"heic", "image/heic", ossel::MediaKind::image},
    {"mp4", "video/mp4", ossel::MediaKind::video},
    {"mov", "video/quicktime", ossel::MediaKind::video},
    {"m4v", "video/x-m4v", ossel::MediaKind::video},
}};

// The entry for a lower-cased extension (without the dot), if it is a media extension.
const MediaType* mediaTypeForExtension(std::string_view extension);
// The file extension stored image data gets for its MIME type: "img" when the type has none.
std::string_view preferredImageExtension(std::string_view mime);

} // namespace tavrin
