// UploadStore: photos and videos a phone uploads for a session, so that a chat message can
// attach them to the agent's prompt. A begin announces the upload; numbered chunks are appended
// to a part file and hashed as they arrive; the type is judged from the first bytes and the
// digest checked at the end; processing prepares the file for the agent with the media digest
// and keeps the result as a ReadyUpload until it is attached, expires or is forgotten. Every
// upload belongs to the phone that began it and to the session of its begin.
//
// Files live in root/SESSION-UUID/, every name beginning with the upload's UUID; folders are
// 0700, files 0600 and made new (never through a link). The total limit counts the bytes really
// under the root, a previous run's files included.
//
// Main-thread object; only prepare() runs elsewhere (it waits for the decoding helper).
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/UploadRecords.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/media/MediaDigest.hpp"
#include "Tavrin/media/UploadPolicy.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tavrin {

struct ReadyUpload {
  using Content = std::variant<MediaDigest::Image, MediaDigest::Video>;
  ossel::Uuid id;
  std::string deviceId;
  ossel::Uuid sessionId;
  Content content;
  std::int64_t byteCount = 0;
  std::chrono::system_clock::time_point readyAt;
  bool operator==(const ReadyUpload&) const = default;
};

class UploadStore {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Free bytes on the volume holding `folder`; none when it cannot be told.
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  static constexpr std::size_t perDevice = 2;
  static constexpr std::int64_t activeBytes = 419'430'400;
  static constexpr std::size_t perSession = 24;
  static constexpr std::int64_t sessionBytes = 629'145'600;
  static constexpr std::int64_t totalBytes = 1'610'612'736;
  static constexpr std::uint64_t spareBytes = 1'000'000'000;
  static constexpr std::int64_t progressStep = 1'048'576;
  static constexpr auto idleLimit = std::chrono::seconds(120);
  static constexpr auto readyLimit = std::chrono::seconds(86'400);
  static constexpr auto leftoverLimit = std::chrono::seconds(604'800);

  struct ChunkOutcome {
    enum class Kind : std::uint8_t { progress, complete, failed, quiet };
    Kind kind = Kind::quiet;
    std::optional<ossel::UploadState> state; // progress and failed
    std::optional<ossel::Uuid> uploadId;     // complete
    bool operator==(const ChunkOutcome&) const = default;
  };
  enum class SendError : std::uint8_t { notReady };

  // What processing one upload needs, handed to prepare() on another thread.
  struct Job {
    ossel::Uuid id;
    ossel::Uuid sessionId;
    std::filesystem::path part;
    UploadPolicy::Sniffed sniffed;
    std::int64_t byteCount = 0;
  };
  using Prepared = ossel::Result<ReadyUpload::Content, MediaDigest::Failure>;

  UploadStore(std::filesystem::path root, Clock now, FreeSpace freeSpace = statvfsFreeSpace);
  ~UploadStore();
  UploadStore(const UploadStore&) = delete;
  UploadStore& operator=(const UploadStore&) = delete;

  // Deletes entries directly under the root older than leftoverLimit and counts what stays.
  void sweepFolders();
  ossel::UploadState begin(const ossel::UploadBegin& request, const ossel::Uuid& sessionId,
                           const std::string& deviceId);
  ChunkOutcome receive(const ossel::UploadChunk& chunk, const std::optional<ossel::Uuid>& sessionId,
                       const std::string& deviceId);
  // Processing in three steps: claim the completed upload (a failed state when it is not
  // there), prepare it anywhere, then settle the result here.
  ossel::Result<Job, ossel::UploadState> startProcessing(const ossel::Uuid& uploadId);
  static Prepared prepare(const Job& job, const MediaDigest& digest);
  ossel::UploadState finishProcessing(const Job& job, const Prepared& prepared);
  // All three at once, on this thread (tests and tools).
  ossel::UploadState process(const ossel::Uuid& uploadId, const MediaDigest& digest);

  void cancel(const ossel::Uuid& uploadId, const std::string& deviceId);
  ossel::Result<std::vector<ReadyUpload>, SendError>
  readyUploads(const std::vector<ossel::Uuid>& ids, const std::string& deviceId,
               const ossel::Uuid& sessionId) const;
  void forgetDevice(const std::string& deviceId);
  void forgetSession(const ossel::Uuid& sessionId);

  const std::filesystem::path& root() const { return _root; }
  // The bytes counted under the root.
  std::int64_t diskBytes() const { return _diskBytes; }
  static std::optional<std::uint64_t> statvfsFreeSpace(const std::filesystem::path& folder);

private:
  struct Active {
    ossel::UploadBegin begin;
    std::string deviceId;
    ossel::Uuid sessionId;
    std::filesystem::path part;
    int fd = -1;
    std::shared_ptr<void> hasher;
    std::int64_t received = 0;
    std::int64_t nextIndex = 0;
    std::chrono::system_clock::time_point lastActivity;
    std::optional<UploadPolicy::Sniffed> sniffed;
  };
  struct Completed {
    ossel::UploadBegin begin;
    std::string deviceId;
    ossel::Uuid sessionId;
    std::filesystem::path part;
    UploadPolicy::Sniffed sniffed;
  };
  struct Processing {
    std::string deviceId;
    ossel::Uuid sessionId;
  };

  void sweepStale();
  void discardActive(const ossel::Uuid& id);
  void removeFiles(const ossel::Uuid& id, const ossel::Uuid& sessionId);
  std::pair<std::size_t, std::int64_t> usage(const std::optional<ossel::Uuid>& sessionId) const;
  std::optional<std::filesystem::path> sessionFolder(const ossel::Uuid& sessionId);
  void recount();
  ossel::UploadState failed(const ossel::Uuid& id, std::int64_t received, std::string reason) const;

  std::filesystem::path _root;
  Clock _now;
  FreeSpace _freeSpace;
  std::map<ossel::Uuid, Active> _active;
  std::map<ossel::Uuid, Completed> _completed;
  std::map<ossel::Uuid, ReadyUpload> _ready;
  std::set<ossel::Uuid> _discarded;
  std::map<ossel::Uuid, Processing> _processing;
  std::int64_t _diskBytes = 0;
};

} // namespace tavrin
