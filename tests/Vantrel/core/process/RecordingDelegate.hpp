// A local-process delegate that records what it is told, for tests; waits on conditions with
// generous timeouts.
#pragma once

#include "Vantrel/core/process/LocalProcess.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

// Callbacks may arrive on another thread than the test's. Changes to the record go through
// update(), which locks and then wakes the waiters, so a change made any other way could be missed
// until the timeout.
class RecordingDelegate : public LocalProcessDelegate {
public:
  struct Record {
    std::vector<std::uint8_t> bytes;
    std::size_t batches = 0;
    std::size_t largestBatch = 0;
    bool terminated = false;
    std::optional<std::int32_t> exitCode;
    // The running total at the moment of termination. Comparing it with the final total shows
    // whether output arrived after the end was reported.
    std::size_t bytesAtTermination = 0;
    std::optional<LocalProcessError> startError;
    bool started = false; // a background start's child
  };

  winsize windowSize{24, 80, 0, 0};
  // Called with every batch before it is recorded (may check the bytes as they stream).
  std::function<void(std::span<const std::uint8_t>)> onBatch;
  // When false, sizes and batches are still counted but bytes stays empty, so text() and
  // waitForText() find nothing. This suits large outputs checked through onBatch.
  bool keepBytes = true;

  void processTerminated(LocalProcess&, std::optional<std::int32_t> exitCode) override {
    update([&](Record& r) {
      r.terminated = true;
      r.exitCode = exitCode;
      r.bytesAtTermination = total;
    });
  }

  void processFailedToStart(LocalProcess& process, const LocalProcessError& error) override {
    update([&](Record& r) { r.startError = error; });
    // Called after update() has released the mutex, so a callback the base makes into this object
    // can lock it again without deadlock.
    LocalProcessDelegate::processFailedToStart(process, error);
  }

  void processStarted(LocalProcess&) override {
    update([](Record& r) { r.started = true; });
  }

  void dataReceived(std::vector<std::uint8_t> data) override { record(data); }

  winsize getWindowSize() override { return windowSize; }

  // Waits until the predicate holds for the record; false on timeout.
  bool waitFor(const std::function<bool(const Record&)>& predicate,
               std::chrono::seconds timeout = std::chrono::seconds(60)) {
    // The predicate runs with the mutex held. It must use the record it is given and not call
    // snapshot() or text(), which would lock the same non-recursive mutex.
    std::unique_lock guard(_mutex);
    return _condition.wait_for(guard, timeout, [&] { return predicate(_record); });
  }

  bool waitForText(const std::string& text,
                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return waitFor([&](const Record& r) { return contains(r, text); }, timeout);
  }

  bool waitForTermination() {
    return waitFor([](const Record& r) { return r.terminated; });
  }

  Record snapshot() {
    std::lock_guard guard(_mutex);
    return _record;
  }

  std::string text() {
    std::lock_guard guard(_mutex);
    return std::string(_record.bytes.begin(), _record.bytes.end());
  }

  // Takes no lock, so it can be used inside a waitFor predicate. It searches all the bytes kept so
  // far, which finds text split across batches but copies them on each call.
  static bool contains(const Record& r, const std::string& text) {
    return std::string(r.bytes.begin(), r.bytes.end()).find(text) != std::string::npos;
  }

protected:
  void record(std::span<const std::uint8_t> data) {
    // Runs before the mutex is taken, so the hook may block or call snapshot(). That snapshot does
    // not yet include the current batch.
    if (onBatch) {
      onBatch(data);
    }
    update([&](Record& r) {
      if (keepBytes) {
        r.bytes.insert(r.bytes.end(), data.begin(), data.end());
      }
      total += data.size();
      r.batches += 1;
      r.largestBatch = std::max(r.largestBatch, data.size());
    });
  }

  template <typename Change> void update(Change&& change) {
    {
      std::lock_guard guard(_mutex);
      change(_record);
    }
    // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
    _condition.notify_all();
  }

public:
  std::size_t total = 0; // guarded by _mutex

private:
  std::mutex _mutex;
  std::condition_variable _condition;
  Record _record;
};

// Takes output as borrowed spans on the delivery thread.
class BorrowingDelegate : public RecordingDelegate, public LocalProcessBorrowedDataDelegate {
public:
  std::size_t borrowedBatches = 0;
  void dataReceivedBorrowed(std::span<const std::uint8_t> bytes) override {
    // Counted before record() takes the mutex, so a waiter that sees the batch in the record also
    // sees this count.
    borrowedBatches += 1;
    record(bytes);
  }
};

} // namespace vantrel::testing
