// SnapshotWriter: writes workspaces.json on a thread of its own. Only the newest snapshot
// handed over waits; one handed over while another is being written replaces the waiting one,
// so a run of changes costs one or two writes. finish() writes what still waits and ends the
// thread: nothing handed over is lost at quit. Each write replaces the file in one step, so an
// interrupted one leaves the previous file whole.
#pragma once

#include "Tavrin/sessions/WorkspaceStore.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin {

class SnapshotWriter {
public:
  SnapshotWriter() = default;
  ~SnapshotWriter() { finish(); }
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Any thread; ignored after finish(). The store as it is now goes with the snapshot.
  void write(WorkspaceStore store, WorkspaceSnapshot snapshot);
  // Returns once everything handed over so far is on disk (or failed and was logged).
  void wait();
  // wait(), then the thread ends.
  void finish();
  // Writes done so far (tests).
  std::size_t writes() const;

private:
  void run();

  struct Job {
    WorkspaceStore store;
    WorkspaceSnapshot snapshot;
  };
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<Job> _waiting;
  bool _writing = false;
  bool _finishing = false;
  std::size_t _writes = 0;
  std::thread _thread;
};

} // namespace tavrin
