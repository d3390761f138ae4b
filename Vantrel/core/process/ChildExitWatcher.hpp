// One thread for the whole process that waits for children to exit, through their process-id
// descriptors: a waiting thread per running child would cost a thread creation at every start
// and a thread per pane for as long as it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vantrel {

class ChildExitWatcher {
public:
  // Created on first use and kept for the life of the process.
  static ChildExitWatcher& shared();

  // Calls `exited` once, on the watcher's thread, when the process behind `pidfd` has exited;
  // it must not block. The descriptor must stay open until then. False when it cannot be
  // watched (the caller then waits on a thread of its own).
  bool watch(int pidfd, std::function<void()> exited);

private:
  ChildExitWatcher();
  void run();

  int _epoll = -1;
  std::mutex _lock;
  std::map<std::uint64_t, std::pair<int, std::function<void()>>> _watched;
  std::uint64_t _nextKey = 1;
  bool _failed = false;
  std::thread _thread;
};

} // namespace vantrel
