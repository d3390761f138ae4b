// Atomic replacement through a temporary file in the same folder and rename(2).
#include "Tavrin/agent/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

namespace {

// Replaces and reads state files whole, and names the place where an unreadable one is put aside.
// Both file functions report a failed system call through systemError, which needs the errno of
// that very call; it is therefore saved before the close or unlink that cleans up, since these may
// overwrite it.
FileError systemError(std::string_view what, int error) {
  return FileError{std::string(what) + ": " + std::strerror(error), error};
}

} // namespace

std::optional<FileError> writeFileAtomically(const std::filesystem::path& path,
                                             std::string_view bytes) {
  // mkostemp fills in the X's in place, so this string then names the real file. It lies beside
  // the target because rename cannot cross file systems.
  std::string temporary = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemError("could not create " + temporary, errno);
  auto fail = [&](std::string_view what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return systemError(what, saved);
  };
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so each round goes on from what is already written.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not write " + path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not come to stand for content that has not
  // reached the disk.
  if (::fsync(fd) != 0) return fail("could not write " + path.string());
  // Does not use fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return systemError("could not write " + path.string(), saved);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return systemError("could not replace " + path.string(), saved);
  }
  return std::nullopt;
}

FileRead readWholeFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check for a regular
  // file then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {std::nullopt, systemError("could not open " + path.string(), errno)};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int saved = S_ISREG(info.st_mode) ? errno : EINVAL;
    ::close(fd);
    return {std::nullopt, systemError("could not read " + path.string(), saved)};
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return {std::nullopt, systemError("could not read " + path.string(), saved)};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(bytes), std::nullopt};
}

std::filesystem::path unreadableAsidePath(const std::filesystem::path& path,
                                          std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  // The epoch itself gives "19700101T000000Z", so "accounts.json" becomes
  // "accounts.json.unreadable-19700101T000000Z".
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto aside = path;
  aside += std::string(".unreadable-") + stamp;
  return aside;
}

} // namespace tavrin
