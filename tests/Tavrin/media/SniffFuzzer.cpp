// Fuzzes the type judged from an upload's first bytes: any input gives a type or none, and a
// type always agrees with its kind.
#include "Tavrin/media/UploadPolicy.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sniffed = tavrin::UploadPolicy::sniff({data, size});
  if (!sniffed) return 0;
  const bool image = sniffed->ext == "jpg" || sniffed->ext == "png" || sniffed->ext == "webp" ||
                     sniffed->ext == "heic";
  if (image != (sniffed->kind == ossel::MediaKind::image) || size < 12) std::abort();
  return 0;
}
