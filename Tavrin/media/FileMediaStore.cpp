/*
 * Hands out ids for image data and for named media files, and serves the bytes behind an id in
 * chunks. Storing or registering puts a ref and a source path into `_entries`; the first open() of
 * an id picks the file to send, perhaps a reduced copy, and remembers that choice in `_prepared`.
 * `_mutex` covers both maps but is released around disk and helper work, so two threads may do the
 * same job and try_emplace lets the first result stand. prune() locks the same non-recursive
 * mutex, so it must be called without it.
 */
#include "Tavrin/media/FileMediaStore.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <openssl/sha.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;
using ossel::MediaKind;
using ossel::MediaRef;

namespace {

// Other image types go to the helper for a JPEG copy however small they are.
bool isServedUnchanged(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

// The shortest text that reads back as the same double, always with a fractional part.
std::string timeText(double seconds) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // 2.0 comes out of to_chars as "2" and becomes "2.0"; a text with a point or an exponent stays
  // as it is. The text is hashed into file ids, so changing its form changes those ids.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Writes a new cache file atomically: a temporary beside it, then renamed into place.
bool writeAtomically(const fs::path& file, std::span<const std::uint8_t> data) {
  // In the same folder, because rename() replaces a name atomically only within one file system.
  // The process id keeps two running programs from sharing a temporary.
  const fs::path temporary = file.string() + ".tmp-" + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write() may take only part of the data, so the loop goes on from what was accepted.
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  const bool ok = written == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

} // namespace

FileMediaStore::FileMediaStore(fs::path cacheDirectory, MediaDigest digest, PathRule mayServe,
                               Limits limits)
    : _cache(std::move(cacheDirectory)), _digest(std::move(digest)), _mayServe(std::move(mayServe)),
      _limits(limits) {
  prune();
}

void FileMediaStore::prune() {
  struct CacheFile {
    fs::path path;
    std::int64_t size;
    std::int64_t usedNanoseconds; // the modification time, renewed when the file is served
  };
  std::vector<CacheFile> files;
  std::error_code error;
  // A missing or unreadable folder sets `error`, and the loop ends with the files found so far.
  for (fs::directory_iterator it(_cache, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    // lstat does not follow links, so links and sub-folders are neither counted nor removed.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back(
        {it->path(), static_cast<std::int64_t>(info.st_size),
         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec});
  }
  // Most recently used first, so the byte budget below goes to the newest files.
  std::sort(files.begin(), files.end(), [](const CacheFile& a, const CacheFile& b) {
    return a.usedNanoseconds > b.usedNanoseconds;
  });
  const std::int64_t oldest =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          (std::chrono::system_clock::now() - _limits.maxAge).time_since_epoch())
          .count();
  std::int64_t kept = 0;
  std::set<fs::path> removed;
  for (const CacheFile& file : files) {
    // A file that does not fit is skipped without ending the scan: with a budget of 100 and sizes
    // 60, 50 and 30 from newest to oldest, 60 stays, 50 would make 110 and goes, and 30 stays at
    // 90.
    if (file.usedNanoseconds >= oldest && kept + file.size <= _limits.maxBytes) {
      kept += file.size;
      continue;
    }
    // A file that is already gone counts as removed, so its records are dropped too.
    if (::unlink(file.path.c_str()) == 0 || errno == ENOENT) removed.insert(file.path);
  }
  if (removed.empty()) return;
  std::lock_guard lock(_mutex);
  std::erase_if(_entries, [&](const auto& entry) {
    return entry.second.cached && removed.count(entry.second.source) > 0;
  });
  std::erase_if(_prepared, [&](const auto& prepared) {
    return prepared.second.cached && removed.count(prepared.second.path) > 0;
  });
}

// The first 12 of the 32 digest bytes, each as two hex digits, high half first: 24 characters,
// usable as a file name.
std::string FileMediaStore::contentId(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 12; ++i) {
    id.push_back(hex[digest[i] >> 4]);
    id.push_back(hex[digest[i] & 15]);
  }
  return id;
}

bool FileMediaStore::makeCacheFolder() const {
  std::error_code error;
  fs::create_directories(_cache, error);
  if (error) return false;
  ::chmod(_cache.c_str(), 0700);
  // lstat refuses a cache path that is itself a link, even one to a folder.
  struct stat info {};
  return ::lstat(_cache.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The rule sees the path with links and ".." resolved, so a link in an admitted folder does not
// admit its target. A path that cannot be resolved is refused when there is a rule.
bool FileMediaStore::admits(const fs::path& path) const {
  if (!_mayServe) return true;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return false;
  return _mayServe(resolved);
}

std::optional<MediaRef> FileMediaStore::storeImageData(std::span<const std::uint8_t> data,
                                                       std::string_view mime) {
  if (!mime.starts_with("image/")) return std::nullopt;
  if (data.empty() || static_cast<std::int64_t>(data.size()) > maxImageBytes) return std::nullopt;
  const std::string id = contentId(data);
  {
    std::lock_guard lock(_mutex);
    // The same bytes seen again return the first ref, whatever MIME type comes with them this
    // time.
    if (auto it = _entries.find(id); it != _entries.end()) return it->second.ref;
  }
  const std::string ext(preferredImageExtension(mime));
  const fs::path file = _cache / (id + "." + ext);
  if (!makeCacheFolder()) return std::nullopt;
  struct stat info {};
  // True when no file of that name is there yet; a file left by an earlier run is reused and only
  // its time renewed.
  const bool written = ::lstat(file.c_str(), &info) != 0;
  if (written && !writeAtomically(file, data)) return std::nullopt;
  if (!written) ::utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW); // a use
  // Without a readable size the image is still stored, with no width or height in its ref.
  auto size = _digest.pixelSize(file);
  MediaRef ref(id, MediaKind::image, mime, "image." + ext, static_cast<std::int64_t>(data.size()),
               size ? std::optional(size->first) : std::nullopt,
               size ? std::optional(size->second) : std::nullopt);
  {
    std::lock_guard lock(_mutex);
    ref = _entries.try_emplace(id, Entry{ref, file, true}).first->second.ref;
  }
  // After the entry is in the map, so that if the new file itself exceeds the budget, its id is
  // forgotten with it.
  if (written) prune();
  return ref;
}

std::optional<MediaRef> FileMediaStore::registerFile(const std::string& path) {
  // "/a/./b/../c.png" becomes "/a/c.png", so both spellings give one id. Links are not resolved
  // here.
  const fs::path url = fs::path(path).lexically_normal();
  if (!url.is_absolute()) return std::nullopt;
  std::string ext = lowered(url.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  const MediaType* type = mediaTypeForExtension(ext);
  if (!type) return std::nullopt;
  struct stat info {};
  if (::stat(url.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
    return std::nullopt;
  const bool isVideo = type->kind == MediaKind::video;
  if (info.st_size > (isVideo ? maxMovieBytes : maxImageBytes)) return std::nullopt;
  // Asked before the helper gets to read the file.
  if (!admits(url)) return std::nullopt;
  const double mtime = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
  // For example "/a/c.png|1200|1700000000.5". A changed size or time gives a new id, so a phone
  // does not mix chunks of two states under one id unless both match.
  const std::string key = url.string() + "|" + std::to_string(info.st_size) + "|" + timeText(mtime);
  const std::string id = contentId({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  {
    std::lock_guard lock(_mutex);
    if (auto it = _entries.find(id); it != _entries.end()) return it->second.ref;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> size;
  if (!isVideo) size = _digest.pixelSize(url);
  MediaRef ref(id, type->kind, type->mime, url.filename().string(), info.st_size,
               size ? std::optional(size->first) : std::nullopt,
               size ? std::optional(size->second) : std::nullopt);
  std::lock_guard lock(_mutex);
  return _entries.try_emplace(id, Entry{ref, url, false}).first->second.ref;
}

// Picks the original or a JPEG copy. A 3000 x 1000 PNG of 400,000 bytes is small enough but longer
// than 2048, so it is copied. An unknown size counts as 0 and passes the side test.
FileMediaStore::ServedFile FileMediaStore::phoneImage(const Entry& entry) {
  const MediaRef& ref = entry.ref;
  const std::int64_t longest = std::max(ref.width.value_or(0), ref.height.value_or(0));
  if (isServedUnchanged(ref.mime) && ref.byteCount <= maxServedUnchanged && longest <= phoneSide)
    return {entry.source, ref.mime, entry.cached};
  const fs::path out = _cache / (ref.id + "-" + std::to_string(phoneSide) + ".jpg");
  struct stat info {};
  // A copy from an earlier run is used again without the helper.
  if (::lstat(out.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return {out, "image/jpeg", true};
  if (makeCacheFolder() && _digest.phoneCopy(entry.source, out)) {
    prune();
    return {out, "image/jpeg", true};
  }
  // When no copy could be made, the original goes out under its own type.
  return {entry.source, ref.mime, entry.cached};
}

FileMediaStore::ServedFile FileMediaStore::servedFile(const Entry& entry) {
  if (entry.ref.kind == MediaKind::video) return {entry.source, entry.ref.mime, entry.cached};
  return phoneImage(entry);
}

std::shared_ptr<const FileMediaStore::Served> FileMediaStore::open(const std::string& mediaId) {
  ServedFile served;
  {
    std::unique_lock lock(_mutex);
    if (auto it = _prepared.find(mediaId); it != _prepared.end()) {
      served = it->second;
    } else {
      auto entry = _entries.find(mediaId);
      if (entry == _entries.end()) return nullptr;
      // Copied because prune() on another thread may erase the entry while the lock is released.
      Entry copy = entry->second;
      lock.unlock();
      served = servedFile(copy); // may wait for the helper; not under the lock
      lock.lock();
      served = _prepared.try_emplace(mediaId, served).first->second;
    }
  }
  // Asked at each open, even for a remembered choice, since a link on the path may lead elsewhere
  // by now. The cache's own files skip the rule.
  if (!served.cached && !admits(served.path)) return nullptr;
  char resolved[PATH_MAX];
  if (!::realpath(served.path.c_str(), resolved)) return nullptr;
  // `resolved` has no links left, so O_NOFOLLOW makes the open fail if its last part has since
  // become one.
  const int fd = ::open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  // Checks the opened descriptor and not the path, so type and size belong to the file that is
  // read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  if (served.cached) ::futimens(fd, nullptr); // a use: the cache keeps it longer
  // The constructor is private, which rules out make_shared. Served now owns the descriptor and
  // closes it when the last holder lets go.
  return std::shared_ptr<const Served>(new Served(fd, info.st_size, served.mime));
}

FileMediaStore::Served::~Served() {
  ::close(_fd);
}

std::optional<ossel::MediaChunk> FileMediaStore::Served::chunk(const std::string& mediaId,
                                                               std::int64_t index) const {
  if (index < 0 || index >= total()) return std::nullopt;
  const std::int64_t offset = index * chunkSize;
  // The last chunk is shorter: 300,000 bytes make 3 chunks, and index 2 starts at 294,912 with
  // 5,088 bytes.
  const auto length = static_cast<std::size_t>(std::min(chunkSize, _size - offset));
  ossel::Bytes data(length);
  std::size_t done = 0;
  while (done < length) {
    // pread leaves the descriptor's position alone, so several threads can read chunks from one
    // Served.
    const ssize_t n = ::pread(_fd, data.data() + done, length - done,
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break; // the file shrank: what is there goes out
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  ossel::MediaChunk chunk;
  chunk.mediaId = mediaId;
  chunk.index = index;
  chunk.total = total();
  chunk.mime = _mime;
  chunk.data = std::move(data);
  return chunk;
}

// Resolves and opens the file anew each time, so successive calls may see different states of it;
// holding the result of open() keeps one transfer on one file.
std::optional<ossel::MediaChunk> FileMediaStore::chunk(const std::string& mediaId,
                                                       std::int64_t index) {
  if (index < 0) return std::nullopt;
  auto served = open(mediaId);
  if (!served) return std::nullopt;
  return served->chunk(mediaId, index);
}

} // namespace tavrin
