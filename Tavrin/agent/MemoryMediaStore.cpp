// The in-memory media store: the refusal rules of the real store without its cache folder.
#include "Tavrin/agent/MemoryMediaStore.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace tavrin {

namespace {

// Trailing slashes go first, so "/a/b.png/" gives "b.png", while "/" alone gives an empty name.
// The result is a view into the caller's path.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased text after the last dot of the file name; a name that only starts with a
// dot has none.
std::string lowerExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    // Changes ASCII letters only, whatever the locale: 'P' (80) becomes 'p' (112).
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return ext;
}

} // namespace

std::optional<ossel::MediaRef> MemoryMediaStore::storeImageData(std::span<const std::uint8_t> data,
                                                                std::string_view mime) {
  // Counted before the checks, so refused and repeated calls count too.
  ++_storeCalls;
  if (!mime.starts_with("image/") || data.empty() ||
      data.size() > static_cast<std::size_t>(maxImageBytes))
    return std::nullopt;
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  // The MIME type is part of the key: the same bytes under another type get a new reference.
  auto key = std::make_pair(std::string(mime), bytes);
  if (auto found = _byContent.find(key); found != _byContent.end())
    return _kept.at(found->second).ref;
  // Both kinds of reference draw on one counter, so an image "m1" is followed by a file "f2".
  std::string id = "m" + std::to_string(_nextId++);
  std::string name = "image." + std::string(preferredImageExtension(mime));
  ossel::MediaRef ref(id, ossel::MediaKind::image, mime, name,
                      static_cast<std::int64_t>(bytes.size()), std::nullopt, std::nullopt);
  _byContent.emplace(std::move(key), id);
  // The bytes are moved only now, after the key copied them and the reference took their size.
  _kept.emplace(id, Kept{ref, std::move(bytes)});
  return ref;
}

std::optional<ossel::MediaRef> MemoryMediaStore::registerFile(const std::string& path) {
  ++_registerCalls;
  std::string_view name = lastComponent(path);
  const MediaType* type = mediaTypeForExtension(lowerExtension(name));
  if (!type) return std::nullopt;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return std::nullopt;
  // A 60,000,000-byte mp4 passes, but a png of that size is refused.
  std::int64_t limit = type->kind == ossel::MediaKind::video ? maxMovieBytes : maxImageBytes;
  if (st.st_size > limit) return std::nullopt;
  std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A changed size or modification time makes a new key, so an edited file gets a new id while its
  // old entry remains.
  auto key = std::make_tuple(path, static_cast<std::int64_t>(st.st_size), mtime);
  if (auto found = _byFile.find(key); found != _byFile.end()) return found->second;
  ossel::MediaRef ref("f" + std::to_string(_nextId++), type->kind, type->mime, name, st.st_size,
                      std::nullopt, std::nullopt);
  _byFile.emplace(std::move(key), ref);
  return ref;
}

// File references are not in _kept, so their ids give null. Entries are not erased, so a returned
// pointer lasts as long as the store.
const std::vector<std::uint8_t>* MemoryMediaStore::data(const std::string& id) const {
  auto found = _kept.find(id);
  return found == _kept.end() ? nullptr : &found->second.bytes;
}

} // namespace tavrin
