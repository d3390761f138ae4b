// The media type rules every media store shares.
#include "Tavrin/agent/MediaStore.hpp"

namespace tavrin {

// Matching is exact, so "PNG" finds nothing. The pointer refers to the constant table and stays
// valid for the whole run.
const MediaType* mediaTypeForExtension(std::string_view extension) {
  for (const MediaType& type : mediaTypes)
    if (type.extension == extension) return &type;
  return nullptr;
}

std::string_view preferredImageExtension(std::string_view mime) {
  struct Entry {
    std::string_view mime;
    std::string_view extension;
  };
  // Wider than mediaTypes: heif, tiff and bmp image data gets its own extension here, though
  // mediaTypeForExtension knows none of them.
  static constexpr std::array<Entry, 8> table{{
      {"image/png", "png"},
      {"image/jpeg", "jpeg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/heic", "heic"},
      {"image/heif", "heif"},
      {"image/tiff", "tiff"},
      {"image/bmp", "bmp"},
  }};
  for (const Entry& e : table)
    if (e.mime == mime) return e.extension;
  return "img";
}

} // namespace tavrin
