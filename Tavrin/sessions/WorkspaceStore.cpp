// WorkspaceStore: the workspaces file on disk.
#include "Tavrin/sessions/WorkspaceStore.hpp"

#include "Log/Log.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace tavrin {

namespace fs = std::filesystem;
namespace log = pellmoor::log;

namespace {

// Loads and saves the snapshot file and sees to it that a file which did not load is not
// overwritten. load() reads the bytes and decodes them; a failure in either step goes to
// moveAside(), which renames the file. If that rename fails, _keepsUnreadableFile is set and
// write() refuses from then on, so load() has to come before the first write(). write() fills a
// temporary file and renames it over the real one.
void logStore(log::Level level, const std::string& message) {
  log::write("pellmoor", "store", level, message);
}

// The whole file, or the errno of the failure.
struct StoreFileRead {
  std::string bytes;
  int error = 0;
};

// On a failed read, bytes may hold the part read before it, so callers must check error first.
StoreFileRead readStoreFile(const fs::path& path) {
  StoreFileRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      break;
    }
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// write() may take fewer bytes than offered: if 4096 of 10000 are accepted, the view shrinks to
// the remaining 5904 and the loop goes on. An interrupted call is repeated with the same bytes.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace

std::string WorkspaceStoreError::description() const {
  switch (kind) {
  case Kind::encodeFailed:
    return "The workspaces could not be encoded (" + detail + ").";
  case Kind::writeFailed:
    return std::string("The workspaces file could not be written (") + std::strerror(code) + ").";
  case Kind::unreadableFileKept:
    return "The unreadable workspaces file could not be moved aside, so it is not replaced.";
  }
  return "The workspaces file could not be written.";
}

WorkspaceStore::WorkspaceStore(fs::path url) : _url(std::move(url)) {}

std::string WorkspaceStore::unreadableName(std::chrono::system_clock::time_point now) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return _url.filename().string() + ".unreadable-" + stamp;
}

std::optional<WorkspaceSnapshot> WorkspaceStore::load(std::chrono::system_clock::time_point now) {
  std::error_code error;
  const auto status = fs::symlink_status(_url, error);
  // The status is that of the link itself, so a dangling symlink does not count as a missing file:
  // it goes on to the read, fails there and is moved aside.
  if (status.type() == fs::file_type::not_found) return std::nullopt;

  StoreFileRead file = readStoreFile(_url);
  if (file.error != 0) {
    logStore(log::Level::error,
             std::string("could not read workspaces: ") + std::strerror(file.error));
    moveAside(now);
    return std::nullopt;
  }
  auto decoded = ossel::wire::decode<WorkspaceSnapshot>(file.bytes);
  if (!decoded) {
    logStore(log::Level::error, "could not read workspaces: " + decoded.error().describe());
    moveAside(now);
    return std::nullopt;
  }
  return std::move(*decoded);
}

void WorkspaceStore::moveAside(std::chrono::system_clock::time_point now) {
  const std::string base = unreadableName(now);
  fs::path target = _url.parent_path() / base;
  std::error_code error;
  // rename() would replace an existing target, so a taken name gets "-2", then "-3" and so on.
  // This happens when two files are moved aside within the same second.
  for (int n = 2; fs::exists(fs::symlink_status(target, error)); ++n)
    target = _url.parent_path() / (base + "-" + std::to_string(n));
  if (::rename(_url.c_str(), target.c_str()) != 0) {
    const int code = errno;
    // The flag lives in this object and is copied with it: a copy made before load() would not
    // know of the kept file.
    _keepsUnreadableFile = true;
    logStore(log::Level::error,
             std::string("could not move the unreadable workspaces file aside: ") +
                 std::strerror(code));
    return;
  }
  logStore(log::Level::error,
           "moved the unreadable workspaces file aside as " + target.filename().string());
}

std::optional<WorkspaceStoreError> WorkspaceStore::write(const WorkspaceSnapshot& snapshot) const {
  if (_keepsUnreadableFile)
    return WorkspaceStoreError{WorkspaceStoreError::Kind::unreadableFileKept, 0, {}};
  auto encoded = ossel::wire::encode(snapshot);
  if (!encoded)
    return WorkspaceStoreError{WorkspaceStoreError::Kind::encodeFailed, 0,
                               encoded.error().describe()};

  // The temporary file sits in the same folder because rename() cannot cross file systems.
  // mkostemp() replaces the X's in this string, which afterwards holds the real name.
  std::string temporary =
      (_url.parent_path() / (_url.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return WorkspaceStoreError{WorkspaceStoreError::Kind::writeFailed, errno, {}};
  // The data is flushed before the rename, so the final name does not come to point at contents
  // still unwritten.
  const bool written = writeAll(fd, *encoded) && ::fsync(fd) == 0;
  // Saved at once, since close() and unlink() may change errno. It has meaning only when written
  // is false.
  const int writeError = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return WorkspaceStoreError{WorkspaceStoreError::Kind::writeFailed, writeError, {}};
  }
  if (::rename(temporary.c_str(), _url.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return WorkspaceStoreError{WorkspaceStoreError::Kind::writeFailed, code, {}};
  }
  return std::nullopt;
}

} // namespace tavrin
