/*
 * Fetches a release archive, checks it and puts its tree in the place of the installed one.
 * `download` streams the body through a hash into a private file and returns its path; `install`
 * takes that path, hashes the file again, checks signature, entries and versions, and only then
 * writes beside the install root and swaps the trees. Both name what they create after the install
 * root, by a hashed prefix or a marker file, and `removeLeftovers` relies on those names to tell
 * its own remains from another copy's. It must therefore run before this copy starts a download or
 * installation.
 */
#include "Tavrin/update/UpdateInstaller.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/update/HttpsGet.hpp"
#include "Tavrin/update/ReleaseSignature.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <memory>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace tavrin::update {
namespace {

using ossel::failure;
namespace fs = std::filesystem;
using pellmoor::log::Level;

void logUpdate(Level level, std::string_view message,
               std::vector<pellmoor::log::Field> fields = {}) {
  pellmoor::log::write("pellmoor", "update", level, message, std::move(fields));
}

// Leaves `found` empty, so `install` builds its versionMismatch error by hand instead of calling
// this.
UpdateError error(UpdateError::Kind kind, std::string detail = {}) {
  return UpdateError{kind, std::move(detail), {}};
}

// What the user reads of a refused archive: its reason, in one sentence.
UpdateError refusal(const ArchiveProblem& problem) {
  using Kind = UpdateError::Kind;
  switch (problem.kind) {
  case ArchiveProblem::Kind::incomplete:
    return error(Kind::incompleteArchive);
  case ArchiveProblem::Kind::refusedEntry:
    return error(Kind::entryOutside);
  case ArchiveProblem::Kind::linkOutside:
    return error(Kind::linkOutside);
  case ArchiveProblem::Kind::specialFile:
    return error(Kind::specialFile);
  case ArchiveProblem::Kind::throughLink:
    return error(Kind::throughLink);
  case ArchiveProblem::Kind::overLimits:
    return error(Kind::overLimits);
  // When unpacking fails with writeFailed, `install` handles it before calling `refusal`, because
  // the disk is then at fault and not the archive.
  case ArchiveProblem::Kind::unreadable:
  case ArchiveProblem::Kind::writeFailed:
    break;
  }
  return error(Kind::mountFailed);
}

// Reads errno, so call it right after the failing call, before another system call can overwrite
// the value.
std::string systemError() {
  return std::strerror(errno);
}

// Removes a folder tree when it goes out of scope, unless released.
class RemoveOnExit {
public:
  explicit RemoveOnExit(fs::path path) : _path(std::move(path)) {}
  ~RemoveOnExit() {
    // The error_code overload keeps a failed removal from throwing out of a destructor; what could
    // not be removed is left to a later `removeLeftovers`.
    std::error_code ignored;
    if (!_path.empty()) fs::remove_all(_path, ignored);
  }
  // Not copyable, because the first copy destroyed would delete the tree while the other still
  // stands for it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
  fs::path _path;
};

// Uses lstat, so a symbolic link does not count even when it leads to an executable. One execute
// bit of the three (owner, group, others) is enough.
bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Exchanges two paths atomically; where the file system cannot, moves the old one aside
// first and puts it back when the second rename fails. On success the old tree is at `from`.
std::optional<UpdateError> swapTrees(const fs::path& from, const fs::path& to,
                                     const fs::path& aside, fs::path& oldTree) {
  // Both paths must exist for an exchange. At no moment is `to` missing, so a program started
  // during the update finds either the old tree or the new one.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) ==
      0) {
    oldTree = from;
    return std::nullopt;
  }
  // These three codes mean that the kernel or the file system has no exchange, which is when the
  // two plain renames are worth trying. Other errors are reported at once, with both trees where
  // they were.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return error(UpdateError::Kind::installFailed, "could not swap the folders: " + systemError());
  // From here until the next rename succeeds there is no tree at `to`. `aside` must be on the same
  // file system, as rename cannot cross to another.
  if (::rename(to.c_str(), aside.c_str()) != 0)
    return error(UpdateError::Kind::installFailed,
                 "could not move the old folder: " + systemError());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Taken before the old tree is put back, since that rename may change errno.
    std::string reason = systemError();
    ::rename(aside.c_str(), to.c_str());
    return error(UpdateError::Kind::installFailed, "could not move the new folder: " + reason);
  }
  // The old tree's place differs between the two ways, so callers must use `oldTree` and not
  // assume `from`.
  oldTree = aside;
  return std::nullopt;
}

} // namespace

// `_tls` is built from `_settings.tls` and not from the parameter, which has been moved from by
// then. This needs `_settings` to stay declared before `_tls` in the class.
UpdateInstaller::UpdateInstaller(UpdateInstallerSettings settings)
    : _settings(std::move(settings)), _tls(_settings.tls) {}

// Allows a tenth more than announced plus 1 MiB. For 100,000,000 bytes that is 100,000,000 +
// 10,000,000 + 1,048,576 = 111,048,576. A zero or negative size counts as 1 and gives 1,048,577.
std::int64_t UpdateInstaller::downloadLimit(std::int64_t size) {
  std::int64_t n = std::max<std::int64_t>(size, 1);
  constexpr std::int64_t slack = 1024 * 1024;
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  if (n > (largest - slack) / 11 * 10) return largest; // no overflow for absurd sizes
  return n + n / 10 + slack;
}

// For 100 MiB, 104,857,600 / 32,768 gives 3,200 seconds on top of the base; with a base of five
// minutes the deadline is 3,500 seconds.
std::chrono::milliseconds UpdateInstaller::downloadDeadline(std::int64_t size,
                                                            std::chrono::milliseconds base) {
  // A slow but steady line still finishes: the base plus the archive at 32 KiB/s.
  constexpr std::int64_t floorBytesPerSecond = 32 * 1024;
  // The upper bound of 2^40 bytes keeps the multiplication by 1000 below within 64 bits, and the
  // lower one keeps a negative size from shortening the base.
  const std::int64_t bytes = std::clamp<std::int64_t>(size, 0, std::int64_t{1} << 40);
  return base + std::chrono::milliseconds(bytes * 1000 / floorBytesPerSecond);
}

namespace {

// SHA-256 fed block by block.
class Sha256 {
public:
  Sha256() { EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr); }
  void add(const void* data, std::size_t size) { EVP_DigestUpdate(_context.get(), data, size); }
  // Finishes the digest, so call it once and add nothing afterwards. Each byte gives two
  // lower-case digits, high half first: 0xAF becomes "af".
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(_context.get(), digest, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(digits[digest[i] >> 4]);
      text.push_back(digits[digest[i] & 15]);
    }
    return text;
  }

private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _context{EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free};
};

} // namespace

std::optional<std::string> UpdateInstaller::sha256Hex(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 digest;
  std::vector<unsigned char> chunk(1024 * 1024);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    digest.add(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest.hex();
}

// Runs the transfer through two callbacks, `onHead` and `onBody`, which return false to stop it
// and leave the reason in the local variables. The verdict is reached only after the file is
// closed, and each failure from that point on goes through the one exit that deletes the file.
ossel::Result<fs::path, UpdateError>
UpdateInstaller::download(const Release& release, const Progress& progress,
                          const std::atomic<bool>* cancelled) const {
  const std::int64_t limit = downloadLimit(release.size);
  const auto* tls = _tls.get();
  if (!tls) return failure(error(UpdateError::Kind::download, "TLS is not available"));

  std::error_code made;
  fs::create_directories(_settings.downloadFolder, made);
  // The chmod also runs on a folder that already existed, because create_directories leaves the
  // mode of such a folder alone.
  if (made || ::chmod(_settings.downloadFolder.c_str(), 0700) != 0)
    return failure(error(UpdateError::Kind::download,
                         "could not create " + _settings.downloadFolder.string()));
  fs::path file = _settings.downloadFolder / (downloadPrefixFor(_settings.installRoot) +
                                              ossel::Uuid::random().toString() + ".tar.zst");
  // O_EXCL makes the open fail if the name is already taken, so an existing file is never written
  // into, and mode 0600 keeps other users out.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(error(UpdateError::Kind::download, systemError()));

  std::int64_t written = 0;
  std::int64_t expected = 0;
  bool exceeded = false;
  int status = 0;
  std::string writeFailure;
  int lastPercent = -1;
  // Hashed as it is written, so the file is never read back for its digest.
  Sha256 digest;
  auto onHead = [&](const HttpsResponseHead& head) {
    status = head.status;
    if (status != 200) return false;
    if (head.contentLength) {
      expected =
          static_cast<std::int64_t>(std::min<std::uint64_t>(*head.contentLength, limit + 1ull));
      // A length over the cap can only end over the cap; stop before the first byte.
      if (expected > limit) exceeded = true;
    }
    return !exceeded;
  };
  // Written in large blocks: the body arrives a TLS record at a time.
  constexpr std::size_t kWriteBlock = 4 * 1024 * 1024;
  std::string pending;
  pending.reserve(kWriteBlock);
  // write may take fewer bytes than asked, so the loop goes on from `done`. On failure `pending`
  // keeps its bytes and `writeFailure` is set, which is why the last flush after the transfer
  // looks at both.
  auto flush = [&] {
    for (std::size_t done = 0; done < pending.size();) {
      ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailure = systemError();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    pending.clear();
    return true;
  };
  auto onBody = [&](std::string_view chunk) {
    // Counted before the cap is tested, so the chunk that crosses the limit is neither hashed nor
    // written.
    written += static_cast<std::int64_t>(chunk.size());
    if (written > limit) {
      exceeded = true;
      return false;
    }
    digest.add(chunk.data(), chunk.size());
    pending.append(chunk);
    if (pending.size() >= kWriteBlock && !flush()) return false;
    // Without a usable content length the cap stands in as the total, so the fraction then runs
    // low. With 1,000 bytes expected and 505 received, the caller gets 0.505 and `percent` is 50;
    // the next call comes when that whole number changes. The ceiling of 0.99 leaves 1.0 for an
    // archive whose digest has matched.
    double denominator = static_cast<double>(expected >= 1 ? expected : limit);
    double fraction = std::min(static_cast<double>(written) / denominator, 0.99);
    int percent = static_cast<int>(fraction * 100);
    if (progress && percent != lastPercent) {
      lastPercent = percent;
      progress(fraction);
    }
    return true;
  };

  HttpsGetRequest request{release.downloadURL, {}, _settings.idleTimeout};
  request.deadline = downloadDeadline(release.size, _settings.deadline);
  request.slowBytes = _settings.slowBytes;
  request.slowWindow = _settings.slowWindow;
  // A null `cancelled` means that the caller cannot stop the download.
  auto result = httpsGet(*tls, request, onHead, onBody,
                         [cancelled] { return cancelled != nullptr && cancelled->load(); });
  // Writes the tail that never filled a whole block; for an archive below 4 MiB that is the entire
  // file.
  if (!pending.empty() && writeFailure.empty()) flush();
  struct stat info {};
  std::int64_t onDisk = ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
  // Closed before the verdict because close can report a write that failed late.
  bool closed = ::close(fd) == 0;

  std::optional<UpdateError> failed;
  // The order matters: what the callbacks and the file size show is tested before the result of
  // `httpsGet`, so the user is told of the size or the HTTP status and not merely that the
  // transfer ended. The digest comes last, when nothing else went wrong.
  if (exceeded || onDisk > limit)
    failed = error(UpdateError::Kind::tooLarge);
  else if (status != 0 && status != 200)
    failed = error(UpdateError::Kind::download, "HTTP " + std::to_string(status));
  else if (!writeFailure.empty())
    failed = error(UpdateError::Kind::download, writeFailure);
  else if (!result && result.error().kind == HttpsGetError::Kind::timedOut)
    failed = error(UpdateError::Kind::timedOut, result.error().description);
  else if (!result)
    failed = error(UpdateError::Kind::download, result.error().description);
  else if (!closed)
    failed = error(UpdateError::Kind::download, systemError());
  else if (const std::string hex = digest.hex(); hex != release.sha256) {
    logUpdate(Level::error, "update archive refused",
              {{"reason", "SHA-256 " + hex + " instead of " + release.sha256 + ", " +
                              std::to_string(written) + " of " + std::to_string(release.size) +
                              " bytes"}});
    // With 1,000 bytes announced, a mismatch after 900 is reported as an incomplete archive and
    // one after 1,000 or more as a changed one.
    failed = error(written < release.size ? UpdateError::Kind::incompleteArchive
                                          : UpdateError::Kind::checksumMismatch);
  }
  if (failed) {
    if (failed->kind == UpdateError::Kind::timedOut)
      logUpdate(Level::error, "update download timed out", {{"reason", failed->detail}});
    ::unlink(file.c_str());
    return failure(*failed);
  }
  if (progress) progress(1.0);
  return file;
}

namespace {

// Gives one spelling to a root written in several ways, as the hashed prefix and the marker are
// compared as text: "/opt/x/../app/" becomes "/opt/app/", whose file name is empty, and then
// "/opt/app". Symbolic links are not resolved.
fs::path normalRoot(const fs::path& installRoot) {
  fs::path root = installRoot.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  return root;
}

// The install root a staging folder's marker names; absent without a readable marker, or with an
// empty one (a kill before it was written). A small read bounds a hostile file.
std::optional<std::string> stageOwner(const fs::path& stage) {
  int fd =
      ::open((stage / UpdateInstaller::stageMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(PATH_MAX + 1, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // Drops the unused zero bytes, which would otherwise make the comparison with the root fail.
  text.resize(static_cast<std::size_t>(n));
  return text;
}

} // namespace

// The tag is the first 16 hexadecimal digits of the SHA-256 of the normalised root. Without a root
// the bare prefix comes back, which also begins the tagged names of other installs.
std::string UpdateInstaller::downloadPrefixFor(const std::optional<fs::path>& installRoot) {
  if (!installRoot) return std::string(downloadPrefix);
  const std::string root = normalRoot(*installRoot).string();
  Sha256 digest;
  digest.add(root.data(), root.size());
  return std::string(downloadPrefix) + digest.hex().substr(0, 16) + "-";
}

void UpdateInstaller::removeLeftovers() const {
  const auto now = fs::file_time_type::clock::now();
  auto remove = [](const fs::path& path) {
    logUpdate(Level::info, "removing what an interrupted update left", {{"path", path.string()}});
    std::error_code ignored;
    fs::remove_all(path, ignored);
  };
  auto abandoned = [&](const fs::directory_entry& entry) {
    std::error_code error;
    // An entry whose time cannot be read counts as not abandoned and stays.
    const auto changed = entry.last_write_time(error);
    return !error && now - changed > abandonedAfter;
  };
  auto entries = [](const fs::path& folder, std::string_view prefix, fs::file_type type) {
    // Matches are collected before one is removed, so the folder does not change while it is being
    // iterated. A folder that cannot be opened gives an empty list.
    std::vector<fs::directory_entry> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      std::error_code ignored;
      // symlink_status looks at the entry itself, so a link to a file or folder does not match the
      // wanted type.
      if (entry.path().filename().string().starts_with(prefix) &&
          entry.symlink_status(ignored).type() == type)
        found.push_back(entry);
    }
    return found;
  };

  const std::string own = downloadPrefixFor(_settings.installRoot);
  for (const auto& entry :
       entries(_settings.downloadFolder, downloadPrefix, fs::file_type::regular)) {
    // The test for a root comes first because without one `own` is the bare prefix and would claim
    // the downloads of every install.
    const bool ours = _settings.installRoot && entry.path().filename().string().starts_with(own);
    if (ours || abandoned(entry)) remove(entry.path());
  }
  // Staging folders lie beside the install root, so without a root there is no place to look for
  // them.
  if (!_settings.installRoot) return;
  const fs::path root = normalRoot(*_settings.installRoot);
  for (const auto& entry : entries(root.parent_path(), stagePrefix, fs::file_type::directory)) {
    const auto owner = stageOwner(entry.path());
    // A marker settles the matter whatever the age: this root's folder goes even when new, another
    // root's stays even when old. Age decides only where no owner can be read.
    if (owner ? *owner == root.string() : abandoned(entry)) remove(entry.path());
  }
}

// The checks run from the archive's bytes to its meaning, and nothing is written until they have
// passed. The staging folder then takes the unpacked tree, which is checked again before the swap.
ossel::Result<InstalledApp, UpdateError>
UpdateInstaller::install(const Release& release, const fs::path& archive,
                         const fs::path& installRoot, const InstalledApp& installed) const {
  using Kind = UpdateError::Kind;
  // Hashed again although `download` did so, because the file has been lying on disk since and
  // could have changed.
  auto digest = sha256Hex(archive);
  if (!digest) return failure(error(Kind::download, "file missing"));
  if (*digest != release.sha256) {
    std::error_code unknown;
    const auto size = fs::file_size(archive, unknown);
    const bool shorter = !unknown && static_cast<std::int64_t>(size) < release.size;
    logUpdate(
        Level::error, "update archive refused",
        {{"reason", "SHA-256 " + *digest + " instead of " + release.sha256 + ", " +
                        std::to_string(size) + " of " + std::to_string(release.size) + " bytes"}});
    return failure(error(shorter ? Kind::incompleteArchive : Kind::checksumMismatch));
  }

  switch (checkReleaseSignature(release, _settings.publicKeyPem)) {
  case SignatureCheck::trusted:
    break;
  case SignatureCheck::unsigned_:
    return failure(error(Kind::untrustedSignature, "unsigned"));
  case SignatureCheck::badSignature:
    return failure(error(Kind::untrustedSignature, "bad signature"));
  case SignatureCheck::badKey:
    return failure(error(Kind::untrustedSignature, "bad public key"));
  }

  auto contents = UpdateArchive::inspect(archive, _settings.limits);
  if (!contents) {
    logUpdate(Level::error, "update archive refused", {{"reason", contents.error().detail}});
    return failure(refusal(contents.error()));
  }
  if (!contents->hasVersionJson || !contents->hasExecutable)
    return failure(error(Kind::appNotFound));
  // The strict parser is used here, so an archive whose version or build is missing or malformed
  // is refused instead of getting default values.
  auto found = InstalledApp::parseVersionJson(contents->versionJson);
  if (!found) return failure(error(Kind::appNotFound));

  InstalledApp announced{release.version, release.build};
  if (*found != announced)
    return failure(
        UpdateError{Kind::versionMismatch, announced.description(), found->description()});
  // The version is compared first and the build only when versions are equal: over 2.1.0 (4),
  // 2.1.0 (5) may be installed, while 2.1.0 (4) itself is refused.
  if (std::pair(found->version, found->build) <= std::pair(installed.version, installed.build))
    return failure(error(Kind::notNewer));

  fs::path root = installRoot.lexically_normal();
  // Without this, "/opt/app/" would have "/opt/app" as its parent and the staging folder would
  // land inside the tree it is to replace.
  if (root.has_filename() == false) root = root.parent_path();
  if (!InstalledApp::readFromRoot(root))
    return failure(error(Kind::installFailed, root.string() + " is not an installed copy"));
  fs::path parent = root.parent_path();
  // The swap renames entries of the parent folder, so write access is needed there and not just
  // inside the root.
  if (::access(parent.c_str(), W_OK) != 0)
    return failure(error(Kind::notWritable, parent.string()));

  // Staged beside the root so that the new tree can be moved by rename, which does not work across
  // file systems. mkdtemp replaces the X characters in place, so `pattern` holds the real name
  // afterwards.
  std::string pattern = (parent / (std::string(stagePrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return failure(
        error(Kind::installFailed, "could not create a staging folder: " + systemError()));
  fs::path stage = pattern;
  // From here each return deletes the staging folder with all that is still in it. After the swap
  // that includes the old tree, until it is renamed out.
  RemoveOnExit removeStage(stage);
  {
    // Tells a later start-up sweep which install this folder is for.
    std::ofstream marker(stage / stageMarker, std::ios::binary);
    marker << root.string();
    // Flushed and tested before unpacking starts, so a kill during the long part leaves a folder
    // whose owner can be read.
    if (!marker.flush())
      return failure(error(Kind::installFailed, "could not mark the staging folder"));
  }

  auto unpacked = UpdateArchive::unpack(archive, stage, _settings.limits);
  if (!unpacked) {
    const ArchiveProblem& problem = unpacked.error();
    logUpdate(Level::error, "could not unpack the update", {{"reason", problem.detail}});
    if (problem.kind != ArchiveProblem::Kind::writeFailed) return failure(refusal(problem));
    // A full disk and an exhausted quota are both cured by freeing space, so they share the error
    // that names the folder.
    if (problem.error == ENOSPC || problem.error == EDQUOT)
      return failure(error(Kind::noSpace, parent.string()));
    return failure(error(Kind::installFailed, problem.detail));
  }
  fs::path staged = stage / UpdateArchive::topFolder;
  // Must come before the staged files are read below, so that no link leading out of the tree is
  // followed.
  if (auto outside = UpdateArchive::checkLinksStayInside(staged)) {
    logUpdate(Level::error, "update archive refused", {{"reason", outside->detail}});
    return failure(refusal(*outside));
  }
  auto stagedApp = InstalledApp::readFromRoot(staged);
  // Compares what reached the disk with what `inspect` read from the archive, the last check
  // before the installed tree is touched.
  if (!stagedApp || *stagedApp != *found || !isExecutableFile(staged / "bin" / "pellmoor"))
    return failure(error(Kind::installFailed, "the unpacked update does not match the archive"));
  if (::chmod(staged.c_str(), 0755) != 0) return failure(error(Kind::installFailed, systemError()));

  fs::path oldTree;
  if (auto swapped = swapTrees(staged, root, stage / "old", oldTree)) return failure(*swapped);

  // Keep exactly one previous tree; the one it replaces leaves with the staging folder.
  fs::path previous = root.string() + ".previous";
  std::error_code ignored;
  // rename cannot replace a folder that has contents, so the older ".previous" is moved into the
  // staging folder first and is deleted with it.
  if (fs::symlink_status(previous, ignored).type() != fs::file_type::not_found)
    ::rename(previous.c_str(), (stage / "discarded").c_str());
  // Only a warning, since the new version is already in place. If this fails after an exchange or
  // a move aside, the old tree is still in the staging folder and is deleted with it.
  if (::rename(oldTree.c_str(), previous.c_str()) != 0)
    logUpdate(Level::warning, "could not keep the previous version", {{"reason", systemError()}});

  logUpdate(Level::info, "installed " + found->description(),
            {{"version", found->version.description()}, {"build", std::to_string(found->build)}});
  return *found;
}

} // namespace tavrin::update
