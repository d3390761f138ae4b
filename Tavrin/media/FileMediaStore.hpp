// The media cache behind the conversation: every image and video a transcript carries or names
// gets a stable id (a digest of its bytes, or of its path, size and time), and phones fetch the
// served file in chunks. Inline images are written into the cache folder (0700, files 0600);
// named files stay where they are and are served only while `mayServe` admits their real path.
// Images too large or of an unusual type for a phone are served as a 2048-pixel JPEG copy made
// once by the helper and kept in the cache folder.
//
// The cache folder is kept within a size and an age: files unused for longer than the age go,
// then the least recently used until the rest fits, when the store starts and after each file
// it writes. Serving a cached file counts as a use. An id whose cached file went is forgotten,
// so the same bytes are written again when a transcript brings them back.
//
// Thread-safe: a mutex guards the maps, so transcripts may be read and chunks cut on worker
// threads. Pixel sizes and phone copies wait for the decoding helper.
#pragma once

#include "Ossel/protocol/MediaRecords.hpp"
#include "Tavrin/agent/MediaStore.hpp"
#include "Tavrin/media/MediaDigest.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin {

// What the cache folder may hold: its files' total size, and how long an unused file stays.
struct MediaCacheLimits {
  std::int64_t maxBytes = 512LL * 1024 * 1024;
  std::chrono::seconds maxAge = std::chrono::hours(24 * 30);
};

class FileMediaStore final : public MediaStore {
public:
  static constexpr std::int64_t chunkSize = 147'456;
  static constexpr std::int64_t maxServedUnchanged = 1'500'000;
  static constexpr std::int64_t phoneSide = 2048;

  // Decides whether a file's real path may be served; absent: every path may.
  using PathRule = std::function<bool(const std::string& realPath)>;

  using Limits = MediaCacheLimits;

  FileMediaStore(std::filesystem::path cacheDirectory, MediaDigest digest, PathRule mayServe = {},
                 Limits limits = Limits());

  std::optional<ossel::MediaRef> storeImageData(std::span<const std::uint8_t> data,
                                                std::string_view mime) override;
  std::optional<ossel::MediaRef> registerFile(const std::string& path) override;

  // One open served file: its size, chunk count and MIME type. Reads go through the one
  // descriptor opened when the transfer began, so a path swapped later is not followed.
  class Served {
  public:
    ~Served();
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    std::int64_t size() const { return _size; }
    std::int64_t total() const { return (_size + chunkSize - 1) / chunkSize; }
    const std::string& mime() const { return _mime; }
    // Chunk `index` (0 <= index < total); none when it cannot be read.
    std::optional<ossel::MediaChunk> chunk(const std::string& mediaId, std::int64_t index) const;

  private:
    friend class FileMediaStore;
    Served(int fd, std::int64_t size, std::string mime)
        : _fd(fd), _size(size), _mime(std::move(mime)) {}
    int _fd;
    std::int64_t _size;
    std::string _mime;
  };
  // The served file of an id, opened; none when the id is unknown, the file cannot be opened,
  // is empty, or its path is no longer one that may be served.
  std::shared_ptr<const Served> open(const std::string& mediaId);
  // Chunk `index` of the served file, opened for this one read.
  std::optional<ossel::MediaChunk> chunk(const std::string& mediaId, std::int64_t index);

  static std::string contentId(std::span<const std::uint8_t> bytes);
  const std::filesystem::path& cacheDirectory() const { return _cache; }

private:
  struct Entry {
    ossel::MediaRef ref;
    std::filesystem::path source;
    bool cached = false; // the cache's own file
  };
  struct ServedFile {
    std::filesystem::path path;
    std::string mime;
    bool cached = false;
  };
  ServedFile servedFile(const Entry& entry);
  ServedFile phoneImage(const Entry& entry);
  bool makeCacheFolder() const;
  bool admits(const std::filesystem::path& path) const;
  // Removes what is past the limits from the cache folder and forgets the ids of removed files.
  void prune();

  const std::filesystem::path _cache;
  const MediaDigest _digest;
  const PathRule _mayServe;
  const Limits _limits;
  std::mutex _mutex;
  std::map<std::string, Entry> _entries;
  std::map<std::string, ServedFile> _prepared;
};

} // namespace tavrin
