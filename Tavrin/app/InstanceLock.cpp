// InstanceLock: the exclusive lock that makes one instance per support folder.
#include "Tavrin/app/InstanceLock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tavrin::app {

// Takes a non-blocking flock on a file in the folder and hands the descriptor to the returned
// object, whose lifetime is then the lock's. Moving passes the descriptor on and leaves -1 behind,
// so it is closed once.
InstanceLock::Outcome InstanceLock::acquire(const std::filesystem::path& folder) {
  const auto path = folder / fileName;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failed{errno};
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first, because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return HeldElsewhere{};
    return Failed{code};
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other's.
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (_fd >= 0) ::close(_fd);
}

} // namespace tavrin::app
