// Child exits through epoll: a process-id descriptor becomes readable once its process exited.
#include "Vantrel/core/process/ChildExitWatcher.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <system_error>
#include <unistd.h>

namespace vantrel {

ChildExitWatcher& ChildExitWatcher::shared() {
  // Never destroyed: children may exit until the process ends.
  static ChildExitWatcher* watcher = new ChildExitWatcher();
  return *watcher;
}

ChildExitWatcher::ChildExitWatcher() : _epoll(::epoll_create1(EPOLL_CLOEXEC)) {
  if (_epoll < 0) {
    pellmoor::log::write("vantrel", "process", pellmoor::log::Level::error,
                         std::string("cannot watch child exits: ") + std::strerror(errno));
  }
}

bool ChildExitWatcher::watch(int pidfd, std::function<void()> exited) {
  if (_epoll < 0 || pidfd < 0) {
    return false;
  }
  std::lock_guard guard(_lock);
  if (_failed) {
    return false;
  }
  if (!_thread.joinable()) {
    try {
      _thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  const std::uint64_t key = _nextKey++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  // Registered before the descriptor is added: the thread looks the key up under the lock.
  _watched.emplace(key, std::make_pair(pidfd, std::move(exited)));
  if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    _watched.erase(key);
    return false;
  }
  return true;
}

void ChildExitWatcher::run() {
  setCurrentThreadName("vantrel-child-exits");
  std::array<epoll_event, 32> events{};
  for (;;) {
    const int count = ::epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), -1);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      pellmoor::log::write("vantrel", "process", pellmoor::log::Level::error,
                           std::string("child exit watch failed: ") + std::strerror(errno));
      // Children watched so far are not heard of again; later ones get threads of their own.
      std::lock_guard guard(_lock);
      _failed = true;
      return;
    }
    for (int i = 0; i < count; ++i) {
      // A copy: the kernel's event structure is packed, its member misaligned.
      const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
      std::function<void()> exited;
      {
        std::lock_guard guard(_lock);
        auto it = _watched.find(key);
        if (it == _watched.end()) {
          continue;
        }
        // Out of the set before the handler may let the descriptor close.
        ::epoll_ctl(_epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
        exited = std::move(it->second.second);
        _watched.erase(it);
      }
      exited();
    }
  }
}

} // namespace vantrel
