// InstanceLock: one running application per support folder. The holder keeps an exclusive
// flock on "instance.lock" for its whole life; the kernel drops it when the process ends, so a
// crashed instance never blocks the next launch.
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

namespace tavrin::app {

class InstanceLock {
public:
  static constexpr const char* fileName = "instance.lock";

  // Another process holds the lock.
  struct HeldElsewhere {};
  // The lock file could not be opened or locked (errno).
  struct Failed {
    int code = 0;
  };
  using Outcome = std::variant<InstanceLock, HeldElsewhere, Failed>;

  // Opens (creating it 0600, never through a link, close-on-exec) and locks the file in `folder`
  // without waiting.
  static Outcome acquire(const std::filesystem::path& folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock; the file stays (removing it would let two holders lock two files).
  ~InstanceLock();

private:
  explicit InstanceLock(int fd) : _fd(fd) {}
  int _fd = -1;
};

} // namespace tavrin::app
