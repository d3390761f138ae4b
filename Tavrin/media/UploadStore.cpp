/*
 * Moves each upload through four maps: begin opens a part file and enters it in _active, receive
 * appends and hashes chunks until it passes to _completed, startProcessing claims it into
 * _processing, and finishProcessing puts it in _ready or deletes its files. prepare works from the
 * Job alone, so it touches none of these maps. An upload cancelled after its last chunk is noted
 * in _discarded and cleaned up when its processing finishes. _diskBytes follows chunk writes as
 * they happen and is counted afresh after processing or file removal.
 */
#include "Tavrin/media/UploadStore.hpp"

#include "Log/Log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tavrin {

namespace fs = std::filesystem;
using namespace ossel;

namespace {

void logUploads(pellmoor::log::Level level, const std::string& message) {
  pellmoor::log::write("pellmoor", "uploads", level, message);
}

EVP_MD_CTX* context(const std::shared_ptr<void>& hasher) {
  return static_cast<EVP_MD_CTX*>(hasher.get());
}

// The deleter travels with the pointer, so the header can hold the hasher as shared_ptr<void>
// without knowing OpenSSL's types. Null means the context could not be made or initialised, which
// begin answers with "storage".
std::shared_ptr<void> newHasher() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return std::shared_ptr<void>(ctx, [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
}

// write may take only part of the data, so the loop goes on from `done`. An interrupted call is
// repeated, while a result of zero counts as failure because it would otherwise loop for ever.
bool writeAll(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A folder of ours: made 0700 when missing, and refused when a link or a file stands there.
bool ownFolder(const fs::path& folder) {
  // EEXIST is let through because the lstat below decides: it does not follow links, so a link to
  // a folder is not taken for a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Adds the sizes of regular files only, links and folders counting nothing. A folder that does not
// exist gives 0.
std::int64_t bytesUnder(const fs::path& folder) {
  std::int64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) total += info.st_size;
  }
  return total;
}

} // namespace

std::optional<std::uint64_t> UploadStore::statvfsFreeSpace(const fs::path& folder) {
  struct statvfs info {};
  fs::path probe = folder;
  std::error_code error;
  // The first begin asks for free space before sessionFolder has made the root, so the parent is
  // measured instead.
  if (!fs::exists(probe, error)) probe = probe.parent_path();
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

UploadStore::UploadStore(fs::path root, Clock now, FreeSpace freeSpace)
    : _root(std::move(root)), _now(std::move(now)), _freeSpace(std::move(freeSpace)) {}

// Closes the descriptors but leaves the part files on disk, where a later sweepFolders counts them
// or deletes them by age.
UploadStore::~UploadStore() {
  for (auto& [id, active] : _active)
    if (active.fd >= 0) ::close(active.fd);
}

UploadState UploadStore::failed(const Uuid& id, std::int64_t received, std::string reason) const {
  return UploadState{id, UploadStatus::failed, received, std::move(reason)};
}

void UploadStore::recount() {
  // Replaces the running total by a walk of the whole root. Chunks are written without a buffer in
  // this process, so the parts still being received are included at their current size.
  _diskBytes = bytesUnder(_root);
}

void UploadStore::sweepFolders() {
  const auto oldest = _now() - leftoverLimit;
  std::error_code error;
  for (fs::directory_iterator it(_root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Entries whose name begins with a dot stay, whatever their age.
    if (name.starts_with(".")) continue;
    struct stat info {};
    const bool readable = ::lstat(it->path().c_str(), &info) == 0;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // The age is that of the entry itself: a session folder's time changes when a file in it is
    // made, renamed or removed, not when one grows. An entry whose status cannot be read is
    // removed too.
    if (readable && modified >= oldest) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  recount();
}

void UploadStore::discardActive(const Uuid& id) {
  auto it = _active.find(id);
  if (it == _active.end()) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  ::unlink(it->second.part.c_str());
  // receive adds a chunk to both `received` and _diskBytes, and only once it is fully written, so
  // this takes back exactly what the upload had added. It must come before the erase, which
  // destroys the entry.
  _diskBytes -= it->second.received;
  _active.erase(it);
}

void UploadStore::removeFiles(const Uuid& id, const Uuid& sessionId) {
  const fs::path folder = _root / sessionId.toString();
  const std::string prefix = id.toString();
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The id prefix catches the part file, the renamed video, the prepared image and the frames
    // folder alike, so it does not matter at which step the upload stopped.
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  recount();
}

// Sums announced sizes, not received ones, so an upload holds its full share from the moment it
// begins. Without a session the sums run over all sessions.
std::pair<std::size_t, std::int64_t>
UploadStore::usage(const std::optional<Uuid>& sessionId) const {
  std::size_t count = 0;
  std::int64_t bytes = 0;
  auto add = [&](const Uuid& session, std::int64_t size) {
    if (sessionId && session != *sessionId) return;
    ++count;
    bytes += size;
  };
  for (const auto& [id, a] : _active) add(a.sessionId, a.begin.byteCount);
  for (const auto& [id, c] : _completed) add(c.sessionId, c.begin.byteCount);
  for (const auto& [id, r] : _ready) add(r.sessionId, r.byteCount);
  return {count, bytes};
}

std::optional<fs::path> UploadStore::sessionFolder(const Uuid& sessionId) {
  std::error_code error;
  if (!fs::exists(_root, error)) {
    fs::create_directories(_root, error);
    ::chmod(_root.c_str(), 0700);
  }
  // The result of create_directories is not looked at, since ownFolder fails here when the root is
  // still missing and cannot be made.
  if (!ownFolder(_root)) return std::nullopt;
  const fs::path folder = _root / sessionId.toString();
  if (!ownFolder(folder)) return std::nullopt;
  return folder;
}

void UploadStore::sweepStale() {
  const auto now = _now();
  // Ids are gathered first because discardActive erases from _active, which would invalidate the
  // iterator of a loop over it. The same holds for `expired` and _ready.
  std::vector<Uuid> idle;
  for (const auto& [id, a] : _active)
    if (a.lastActivity < now - idleLimit) idle.push_back(id);
  for (const auto& id : idle) discardActive(id);
  std::vector<std::pair<Uuid, Uuid>> expired;
  for (const auto& [id, r] : _ready)
    if (r.readyAt < now - readyLimit) expired.emplace_back(id, r.sessionId);
  for (const auto& [id, session] : expired) {
    _ready.erase(id);
    removeFiles(id, session);
  }
}

UploadState UploadStore::begin(const UploadBegin& request, const Uuid& sessionId,
                               const std::string& deviceId) {
  const Uuid& id = request.uploadId;
  // Sweeping comes first so that idle or expired uploads no longer take up slots, bytes or ids in
  // the checks below.
  sweepStale();
  if (!request.isValid()) {
    const std::int64_t limit =
        request.kind == MediaKind::image ? UploadBegin::maxImageBytes : UploadBegin::maxVideoBytes;
    // A request that is invalid for any reason other than its size is also answered with
    // "bad_type".
    return failed(id, 0, request.byteCount > limit ? "too_large" : "bad_type");
  }
  // An id still being processed or thrown away would share that upload's file names.
  if (_active.contains(id) || _completed.contains(id) || _processing.contains(id) ||
      _discarded.contains(id) || _ready.contains(id))
    return failed(id, 0, "duplicate");
  std::size_t ofDevice = 0;
  std::int64_t inProgress = 0, unwritten = 0;
  for (const auto& [other, a] : _active) {
    ofDevice += a.deviceId == deviceId;
    inProgress += a.begin.byteCount;
    unwritten += a.begin.byteCount - a.received;
  }
  // With perDevice at 2, a third simultaneous upload of one phone is "busy". The byte limit is
  // shared by all phones and counts announced sizes.
  if (ofDevice >= perDevice || inProgress + request.byteCount > activeBytes)
    return failed(id, 0, "busy");
  const auto [count, bytes] = usage(sessionId);
  if (count >= perSession || bytes + request.byteCount > sessionBytes)
    return failed(id, 0, "storage_full");
  const auto [allCount, allBytes] = usage(std::nullopt);
  // A 10 MB upload with 4 MB received adds 10 to allBytes, and 4 to _diskBytes plus 6 to
  // `unwritten`, so both sides agree on it. Leftovers of an earlier run and extracted frames show
  // only on the disk side, hence the larger of the two.
  const std::int64_t onDisk = std::max(allBytes, _diskBytes + unwritten);
  if (onDisk + request.byteCount > totalBytes) return failed(id, 0, "storage_full");
  // An upload of 100,000,000 bytes needs more than 1,400,000,000 free. When the free space cannot
  // be told, this check is passed over.
  if (auto free = _freeSpace(_root);
      free && *free <= 4 * static_cast<std::uint64_t>(request.byteCount) + spareBytes)
    return failed(id, 0, "storage_full");
  auto folder = sessionFolder(sessionId);
  if (!folder) {
    logUploads(pellmoor::log::Level::error,
               "upload begin failed: " + std::string(std::strerror(errno)));
    return failed(id, 0, "storage");
  }
  const fs::path part = *folder / (id.toString() + ".part");
  // O_EXCL makes a part file left under the same name an error instead of continuing it. O_CLOEXEC
  // keeps the descriptor out of programs this process starts.
  const int fd =
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
  if (fd < 0) {
    logUploads(pellmoor::log::Level::error,
               "upload begin failed: " + std::string(std::strerror(errno)));
    return failed(id, 0, "storage");
  }
  auto hasher = newHasher();
  // The upload is not in _active yet, so nothing else would close or delete the part file.
  if (!hasher) {
    ::close(fd);
    ::unlink(part.c_str());
    return failed(id, 0, "storage");
  }
  _active.emplace(id, Active{request, deviceId, sessionId, part, fd, std::move(hasher), 0, 0,
                             _now(), std::nullopt});
  return UploadState{id, UploadStatus::accepted, 0, std::nullopt};
}

UploadStore::ChunkOutcome UploadStore::receive(const UploadChunk& chunk,
                                               const std::optional<Uuid>& sessionId,
                                               const std::string& deviceId) {
  using Kind = ChunkOutcome::Kind;
  const Uuid& id = chunk.uploadId;
  auto it = _active.find(id);
  // A chunk for an unknown upload, or from another phone or session, gets the quiet outcome and
  // leaves the upload as it was.
  if (it == _active.end() || it->second.deviceId != deviceId || !sessionId ||
      *sessionId != it->second.sessionId)
    return {};
  Active& a = it->second;
  const std::int64_t before = a.received;
  // Any failure ends the whole upload; a chunk cannot be sent again. `before` is a copy because
  // discardActive destroys the entry behind `a`, which must not be used after this call.
  auto fail = [&](std::string reason) {
    discardActive(id);
    return ChunkOutcome{Kind::failed, failed(id, before, std::move(reason)), std::nullopt};
  };
  if (!chunk.isValid() || chunk.index != a.nextIndex) return fail("out_of_order");
  const auto size = static_cast<std::int64_t>(chunk.data.size());
  // Division rounded up: 300,000 bytes make 3 chunks, so chunks 0 and 1 must hold exactly 147,456
  // bytes and chunk 2 brings the remaining 5,088.
  const std::int64_t chunks =
      (a.begin.byteCount + UploadPolicy::chunkSize - 1) / UploadPolicy::chunkSize;
  if (chunk.index + 1 != chunks && size != UploadPolicy::chunkSize) return fail("size_mismatch");
  if (a.received + size > a.begin.byteCount) return fail("size_mismatch");
  // The type is judged before anything is written. The bytes must agree with the announced kind,
  // and the extension used later comes from them; fewer than 12 bytes in the first chunk fail as
  // "bad_type".
  if (chunk.index == 0) {
    auto sniffed = UploadPolicy::sniff(chunk.data);
    if (!sniffed || sniffed->kind != a.begin.kind) return fail("bad_type");
    a.sniffed = sniffed;
  }
  if (!writeAll(a.fd, chunk.data)) return fail("storage");
  EVP_DigestUpdate(context(a.hasher), chunk.data.data(), chunk.data.size());
  a.received += size;
  _diskBytes += size;
  a.nextIndex = chunk.index + 1;
  a.lastActivity = _now();
  if (a.received == a.begin.byteCount) {
    ::close(a.fd);
    a.fd = -1;
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context(a.hasher), digest.data(), &length);
    // The entry is moved out before the erase, since `a` and `it` are dead afterwards; from here
    // on only `done` may be used.
    Active done = std::move(a);
    _active.erase(it);
    if (UploadPolicy::digestText(digest) != done.begin.sha256) {
      ::unlink(done.part.c_str());
      _diskBytes -= done.received;
      return {Kind::failed, failed(id, done.begin.byteCount, "checksum"), std::nullopt};
    }
    _completed.emplace(
        id, Completed{done.begin, done.deviceId, done.sessionId, done.part, *done.sniffed});
    return {Kind::complete, std::nullopt, id};
  }
  // Reports only when a multiple of progressStep is crossed. Seven full chunks make 1,032,192
  // bytes and stay quiet; the eighth reaches 1,179,648, passes 1,048,576 and is reported.
  if (before / progressStep == a.received / progressStep) return {};
  return {Kind::progress, UploadState{id, UploadStatus::progress, a.received, std::nullopt},
          std::nullopt};
}

// Moving the entry to _processing means a second call for the same id gets "not_found", while
// cancel and forgetSession can still find the upload and begin still refuses its id.
Result<UploadStore::Job, UploadState> UploadStore::startProcessing(const Uuid& uploadId) {
  auto it = _completed.find(uploadId);
  if (it == _completed.end()) return ossel::failure(failed(uploadId, 0, "not_found"));
  Completed c = std::move(it->second);
  _completed.erase(it);
  _processing[uploadId] = Processing{c.deviceId, c.sessionId};
  return Job{uploadId, c.sessionId, c.part, c.sniffed, c.begin.byteCount};
}

UploadStore::Prepared UploadStore::prepare(const Job& job, const MediaDigest& digest) {
  fs::path base = job.part;
  // Drops ".part", so ID.part gives the base ID. The names built from it still begin with the id,
  // as removeFiles requires.
  base.replace_extension();
  if (job.sniffed.kind == MediaKind::image) {
    auto image = digest.prepareImage(job.part, job.sniffed.ext, base);
    if (!image) return ossel::failure(image.error());
    return ReadyUpload::Content(*image);
  }
  fs::path target = base;
  target += "." + job.sniffed.ext;
  // The target is a name of ours beginning with the upload's id; a link there is replaced.
  if (::rename(job.part.c_str(), target.c_str()) != 0)
    return ossel::failure(MediaDigest::Failure::unreadable);
  fs::path frames = base;
  frames += "-frames";
  auto video = digest.prepareVideo(target, frames);
  if (!video) return ossel::failure(video.error());
  return ReadyUpload::Content(*video);
}

UploadState UploadStore::finishProcessing(const Job& job, const Prepared& prepared) {
  auto owner = _processing.find(job.id);
  const std::string deviceId = owner != _processing.end() ? owner->second.deviceId : "";
  _processing.erase(job.id);
  // Both marks are cleared before the outcome is looked at, so the id is released on every path. A
  // processing failure is reported as such even when the upload was also cancelled.
  const bool discarded = _discarded.erase(job.id) > 0;
  if (!prepared) {
    logUploads(pellmoor::log::Level::error,
               "upload processing failed: " + std::string(toString(prepared.error())));
    removeFiles(job.id, job.sessionId);
    return failed(job.id, job.byteCount,
                  prepared.error() == MediaDigest::Failure::tooManyPixels ? "too_large"
                                                                          : "unreadable");
  }
  if (discarded) {
    removeFiles(job.id, job.sessionId);
    return failed(job.id, job.byteCount, "cancelled");
  }
  // Preparing has added and replaced files whose sizes are not known here, so the total is counted
  // again.
  recount();
  _ready[job.id] = ReadyUpload{job.id, deviceId, job.sessionId, *prepared, job.byteCount, _now()};
  return UploadState{job.id, UploadStatus::ready, job.byteCount, std::nullopt};
}

UploadState UploadStore::process(const Uuid& uploadId, const MediaDigest& digest) {
  auto job = startProcessing(uploadId);
  if (!job) return job.error();
  return finishProcessing(*job, prepare(*job, digest));
}

// Only the phone that began the upload can cancel it; for another phone or an unknown id nothing
// happens. After the last chunk the upload is just marked, as a job may be reading its files, and
// finishProcessing deletes them. A ready upload is removed at once.
void UploadStore::cancel(const Uuid& uploadId, const std::string& deviceId) {
  if (auto a = _active.find(uploadId); a != _active.end() && a->second.deviceId == deviceId)
    discardActive(uploadId);
  if (auto c = _completed.find(uploadId); c != _completed.end() && c->second.deviceId == deviceId)
    _discarded.insert(uploadId);
  if (auto p = _processing.find(uploadId); p != _processing.end() && p->second.deviceId == deviceId)
    _discarded.insert(uploadId);
  if (auto r = _ready.find(uploadId); r != _ready.end() && r->second.deviceId == deviceId) {
    const Uuid session = r->second.sessionId;
    _ready.erase(r);
    removeFiles(uploadId, session);
  }
}

// All or nothing: one id that is missing or belongs to another phone or session fails the whole
// request. The results are copies in the order of `ids`, and the uploads stay in _ready.
Result<std::vector<ReadyUpload>, UploadStore::SendError>
UploadStore::readyUploads(const std::vector<Uuid>& ids, const std::string& deviceId,
                          const Uuid& sessionId) const {
  std::vector<ReadyUpload> out;
  for (const auto& id : ids) {
    auto it = _ready.find(id);
    if (it == _ready.end() || it->second.deviceId != deviceId || it->second.sessionId != sessionId)
      return ossel::failure(SendError::notReady);
    out.push_back(it->second);
  }
  return out;
}

// Drops only uploads still being received; those already complete or ready are kept.
void UploadStore::forgetDevice(const std::string& deviceId) {
  std::vector<Uuid> gone;
  for (const auto& [id, a] : _active)
    if (a.deviceId == deviceId) gone.push_back(id);
  for (const auto& id : gone) discardActive(id);
}

void UploadStore::forgetSession(const Uuid& sessionId) {
  std::vector<Uuid> gone;
  for (const auto& [id, a] : _active)
    if (a.sessionId == sessionId) gone.push_back(id);
  for (const auto& id : gone) discardActive(id);
  // Completed and running uploads are marked so that a job ending after this call does not enter
  // _ready with its files already deleted.
  for (const auto& [id, c] : _completed)
    if (c.sessionId == sessionId) _discarded.insert(id);
  for (const auto& [id, p] : _processing)
    if (p.sessionId == sessionId) _discarded.insert(id);
  std::erase_if(_ready, [&](const auto& entry) { return entry.second.sessionId == sessionId; });
  std::error_code ignored;
  fs::remove_all(_root / sessionId.toString(), ignored);
  recount();
}

} // namespace tavrin
