// SnapshotWriter: the writing thread and its hand-over.
#include "Tavrin/sessions/SnapshotWriter.hpp"

#include "Log/Log.hpp"

#include <pthread.h>

namespace tavrin {

// Passes snapshots from callers to one background thread through a single slot, _waiting, guarded
// by _mutex. run() empties the slot, sets _writing and does the disk work with the lock released,
// so write() can fill the slot again meanwhile. _changed serves both directions: it tells run() of
// a new job or the end, and wait() of a finished write.
void SnapshotWriter::write(WorkspaceStore store, WorkspaceSnapshot snapshot) {
  {
    std::lock_guard lock(_mutex);
    if (_finishing) return;
    _waiting = Job{std::move(store), std::move(snapshot)};
    // Started on the first write: a manager that never saves has no thread.
    if (!_thread.joinable()) _thread = std::thread([this] { run(); });
  }
  _changed.notify_all();
}

void SnapshotWriter::wait() {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [&] { return !_waiting && !_writing; });
}

void SnapshotWriter::finish() {
  {
    std::lock_guard lock(_mutex);
    _finishing = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

std::size_t SnapshotWriter::writes() const {
  std::lock_guard lock(_mutex);
  return _writes;
}

void SnapshotWriter::run() {
  ::pthread_setname_np(::pthread_self(), "pellmoor.save");
  std::unique_lock lock(_mutex);
  for (;;) {
    // When _finishing is set while a job still waits, that job is written first and the loop ends
    // on a later pass.
    _changed.wait(lock, [&] { return _waiting || _finishing; });
    if (!_waiting) return; // finishing with nothing left
    Job job = std::move(*_waiting);
    _waiting.reset();
    _writing = true;
    lock.unlock();
    auto failure = job.store.write(job.snapshot);
    if (failure)
      pellmoor::log::write("pellmoor", "store", pellmoor::log::Level::error,
                           "could not save workspaces: " + failure->description());
    lock.lock();
    _writing = false;
    ++_writes;
    _changed.notify_all();
  }
}

} // namespace tavrin
