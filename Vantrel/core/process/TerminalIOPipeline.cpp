// The output pipeline's two threads. Slot contents are not locked: the gather thread alone
// writes slot `head` while count < 4, the delivery thread alone reads slot `tail` while
// count > 0, and publish/release under the condition hand a slot from one to the other.
#include "Vantrel/core/process/TerminalIOPipeline.hpp"

#include "Vantrel/core/sync/Locked.hpp"
#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// Four 64 KiB slots: the reader never holds more than four undelivered batches.
static_assert(TerminalIOPipeline::slotSize * TerminalIOPipeline::slotCount == 0x40000);

// The reader's timing, in nanoseconds of the steady clock. A program that prints line by line
// sends bursts of small writes; the reader naps briefly to gather them into one batch, so the
// terminal parses and redraws once per burst instead of once per write. The bounds keep that
// coalescing from ever being visible:
// - a gap of 5 ms without output starts a new burst;
// - a nap happens only once a burst is 2 ms old, so a lone write (a keystroke's echo) goes out
//   at once, and only while the batch is younger than 1 ms, so no batch waits long;
// - a large batch waits at most 3 ms for a busy consumer before it is handed over anyway;
// - after two large batches in a row follow a nap, naps pause for 10 ms: bulk output gains
//   nothing from them.
constexpr std::uint64_t millisecond = 1'000'000;
constexpr std::uint64_t newBurstIdleNanoseconds = 5 * millisecond;
constexpr std::uint64_t napPauseNanoseconds = 10 * millisecond;
constexpr std::uint64_t napBatchAgeLimitNanoseconds = 1 * millisecond; // naps only below it
constexpr std::uint64_t napBurstAgeNanoseconds = 2 * millisecond;      // naps from it on
constexpr std::uint64_t bridgeLimitNanoseconds = 3 * millisecond;      // stops waiting at it
constexpr std::size_t largeBatchBytes = 1024;
constexpr int maximumSpins = 15;
constexpr auto napDuration = std::chrono::microseconds(20);
constexpr int bridgePollMilliseconds = 1;

// Thread-local marker: the id of the worker whose thread this is (0 for none).
thread_local std::uint64_t currentWorkerMarker = 0;
std::atomic<std::uint64_t> nextWorkerMarker{1};

Clock::time_point timePointFor(std::uint64_t uptime) {
  // Uptime is the steady clock; keep far deadlines inside the clock's range.
  constexpr std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
  return Clock::time_point(
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(uptime, limit))));
}

void emptyPipe(int fd) {
  std::array<std::uint8_t, 16> scratch{};
  for (;;) {
    const ssize_t n = ::read(fd, scratch.data(), scratch.size());
    if (n < static_cast<ssize_t>(scratch.size())) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
  }
}

void writeWakeByte(int fd) {
  const std::uint8_t one = 1;
  while (::write(fd, &one, 1) < 0 && errno == EINTR) {
  }
}

bool makePipe(int& readEnd, int& writeEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return false;
  }
  readEnd = ends[0];
  writeEnd = ends[1];
  return true;
}

} // namespace

struct TerminalIOPipeline::Sink {
  struct State {
    std::weak_ptr<TerminalIOPipelineDelegate> delegate;
    std::weak_ptr<TerminalIOPipeline> pipeline;
  };
  Locked<State> state;

  void deliver(std::span<const std::uint8_t> bytes) {
    auto [delegate, pipeline] =
        state.with([](State& s) { return std::pair(s.delegate.lock(), s.pipeline.lock()); });
    if (delegate && pipeline) {
      delegate->pipelineDataRead(*pipeline, bytes);
    }
  }

  void finish() {
    auto [delegate, pipeline] =
        state.with([](State& s) { return std::pair(s.delegate.lock(), s.pipeline.lock()); });
    if (delegate && pipeline) {
      delegate->pipelineFinished(*pipeline);
    }
  }
};

struct TerminalIOPipeline::Worker : std::enable_shared_from_this<Worker> {
  enum class RunPhase { draining, streaming, quitting };

  Worker(std::shared_ptr<Sink> sink, int fd) : sink(std::move(sink)), fd(fd) {}

  ~Worker() {
    if (remainingThreads != 0) {
      std::abort();
    }
    closeDescriptors();
  }

  std::shared_ptr<Sink> sink;
  int fd;
  int controlReadFd = -1;
  int controlWriteFd = -1;
  int idleReadFd = -1;
  int idleWriteFd = -1;
  std::unique_ptr<std::uint8_t[]> storage;

  mutable std::mutex mutex;
  std::condition_variable condition;
  std::array<std::size_t, slotCount> lens{};
  std::size_t head = 0;
  std::size_t tail = 0;
  std::size_t count = 0;
  // The gather thread is inside a batch: from taking a slot until it waits for readability
  // again, so what it read may not be published yet.
  bool gathering = false;
  bool bridging = false;
  bool done = false;
  RunPhase runPhase = RunPhase::streaming;
  std::uint64_t drainDeadline = 0;
  std::int64_t remainingThreads = 0;
  bool descriptorsClosed = false;
  bool started = false;
  std::int64_t naps = 0;
  const std::uint64_t workerMarker = nextWorkerMarker.fetch_add(1);

  bool deadlinePassed() const { return uptimeNanoseconds() >= drainDeadline; }

  // Waits (mutex held through `guard`) until woken, or while draining until the drain deadline;
  // false when the drain deadline has already passed and the caller must stop.
  bool waitForChange(std::unique_lock<std::mutex>& guard) {
    if (runPhase == RunPhase::draining) {
      if (deadlinePassed()) {
        return false;
      }
      condition.wait_until(guard, timePointFor(drainDeadline));
    } else {
      condition.wait(guard);
    }
    return true;
  }

  void closeDescriptors() {
    std::vector<int> toClose;
    {
      std::lock_guard guard(mutex);
      if (descriptorsClosed) {
        return;
      }
      descriptorsClosed = true;
      for (int* descriptor : {&fd, &controlReadFd, &controlWriteFd, &idleReadFd, &idleWriteFd}) {
        if (*descriptor >= 0) {
          toClose.push_back(*descriptor);
        }
        *descriptor = -1;
      }
    }
    for (int descriptor : toClose) {
      ::close(descriptor);
    }
  }

  // Under the mutex: wake whoever waits after a bookkeeping change.
  void wakeLocked() {
    if (runPhase == RunPhase::streaming) {
      condition.notify_one();
    } else {
      condition.notify_all();
    }
  }

  void threadEnded() {
    bool last = false;
    {
      std::lock_guard guard(mutex);
      if (remainingThreads <= 0) {
        std::abort();
      }
      remainingThreads -= 1;
      last = remainingThreads == 0;
      condition.notify_all();
    }
    currentWorkerMarker = 0;
    if (last) {
      closeDescriptors();
    }
  }

  void gatherEnded() {
    {
      std::lock_guard guard(mutex);
      done = true;
      gathering = false;
      condition.notify_all();
    }
    threadEnded();
  }

  void start() {
    bool failed = false;
    {
      std::lock_guard guard(mutex);
      if (started) {
        return;
      }
      started = true;
      remainingThreads = 2;
      // The wake pipes and the slots are made only now: a restored start makes its pipelines on
      // the main thread and starts them later, on the launcher.
      bool ready =
          fd >= 0 && makePipe(controlReadFd, controlWriteFd) && makePipe(idleReadFd, idleWriteFd);
      if (ready) {
        storage = std::make_unique_for_overwrite<std::uint8_t[]>(slotSize * slotCount);
        const int flags = ::fcntl(fd, F_GETFL);
        ready = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
      }
      if (ready) {
        auto self = shared_from_this();
        std::thread([self] { self->gatherMain(); }).detach();
        std::thread([self] { self->deliveryMain(); }).detach();
      } else {
        done = true;
        remainingThreads = 0;
        condition.notify_all();
        failed = true;
      }
    }
    if (failed) {
      closeDescriptors();
      sink->finish();
    }
  }

  void changePhase(RunPhase phase, std::uint64_t deadline) {
    bool neverStarted = false;
    {
      std::lock_guard guard(mutex);
      if (phase == RunPhase::quitting) {
        runPhase = RunPhase::quitting;
      } else if (runPhase == RunPhase::streaming) {
        runPhase = RunPhase::draining;
        drainDeadline = deadline;
      }
      if (controlWriteFd >= 0) {
        writeWakeByte(controlWriteFd);
      }
      condition.notify_all();
      neverStarted = !started;
      if (neverStarted && phase == RunPhase::draining) {
        done = true;
      }
    }
    if (neverStarted) {
      closeDescriptors();
    }
  }

  // ---- gather thread ----------------------------------------------------------------------

  void gatherMain() {
    currentWorkerMarker = workerMarker;
    setCurrentThreadName("vantrel-io-gather");
    gatherLoop();
    gatherEnded();
  }

  void publish(std::size_t slot, std::size_t length, std::int64_t napsTaken) {
    std::lock_guard guard(mutex);
    lens[slot] = length;
    head = (head + 1) % slotCount;
    count += 1;
    naps = napsTaken;
    wakeLocked();
  }

  void gatherLoop() {
    std::uint64_t previousIdle = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t burstStart = 0;
    std::uint64_t napNotBefore = 0;
    int largeAfterNap = 0;
    bool lastBatchLarge = false;
    std::int64_t napsTaken = 0;
    bool hungUp = false; // the last readability wait reported a hang-up

    for (;;) {
      // 1. Take a free slot.
      std::size_t slot = 0;
      bool draining = false;
      std::uint64_t deadline = 0;
      int master = -1;
      int controlRead = -1;
      int idleRead = -1;
      {
        std::unique_lock guard(mutex);
        while (count == slotCount) {
          if (runPhase == RunPhase::quitting) {
            return;
          }
          if (!waitForChange(guard)) {
            return;
          }
        }
        if (runPhase == RunPhase::quitting) {
          return;
        }
        if (runPhase == RunPhase::draining && deadlinePassed()) {
          return;
        }
        draining = runPhase == RunPhase::draining;
        deadline = drainDeadline;
        gathering = true;
        slot = head;
        master = fd;
        controlRead = controlReadFd;
        idleRead = idleReadFd;
      }

      // 2. Begin the batch.
      std::uint8_t* const base = storage.get() + slot * slotSize;
      const std::uint64_t batchStart = uptimeNanoseconds();
      if (previousIdle >= newBurstIdleNanoseconds) {
        largeAfterNap = 0;
        burstStart = batchStart;
        napNotBefore = 0;
      }
      std::size_t pos = 0;
      std::size_t napPos = 0;
      int spins = 0;
      bool firstWait = true;
      std::uint64_t waitStart = 0;

      enum class Next { publish, publishAndEnd, waitForData, end };
      Next next = Next::publish;

      // 3. Read into the slot.
      for (;;) {
        const ssize_t n = ::read(master, base + pos, slotSize - pos);
        if (n > 0) {
          pos += static_cast<std::size_t>(n);
          spins = 0;
          if (draining && uptimeNanoseconds() >= deadline) {
            next = Next::publishAndEnd;
            break;
          }
          if (pos < slotSize) {
            continue;
          }
          next = Next::publish;
          break;
        }
        if (n == 0) {
          next = Next::publishAndEnd;
          break;
        }
        const int error = errno;
        if (error == EINTR) {
          continue;
        }
        if (error == EIO) {
          // Linux reports the child closing its side of the terminal as EIO: the end
          // of output, after everything it wrote has been read.
          next = Next::publishAndEnd;
          break;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
          next = Next::publishAndEnd;
          break;
        }
        if (draining) {
          next = Next::publishAndEnd;
          break;
        }
        const std::uint64_t now = uptimeNanoseconds();
        if (pos >= largeBatchBytes) {
          // A large batch: spin briefly, then bridge a short gap in the output.
          if (napPos > 0) {
            if (pos - napPos < largeBatchBytes) {
              largeAfterNap = 0;
            } else if (++largeAfterNap == 2) {
              largeAfterNap = 0;
              napNotBefore = now + napPauseNanoseconds;
            }
            next = Next::publish;
            break;
          }
          if (spins <= maximumSpins) {
            spins += 1;
            continue;
          }
          if (!firstWait && now - waitStart >= bridgeLimitNanoseconds) {
            next = Next::publish;
            break;
          }
          if (firstWait) {
            waitStart = now;
          }
          bool consumerIdle = false;
          {
            std::lock_guard guard(mutex);
            consumerIdle = count == 0;
            bridging = !consumerIdle;
          }
          if (consumerIdle) {
            next = Next::publish;
            break;
          }
          pollfd fds[3] = {{master, POLLIN, 0}, {controlRead, POLLIN, 0}, {idleRead, POLLIN, 0}};
          const int ready = ::poll(fds, 3, bridgePollMilliseconds);
          const int pollError = errno;
          {
            std::lock_guard guard(mutex);
            bridging = false;
          }
          if (ready < 0) {
            firstWait = false;
            if (pollError == EINTR) {
              continue;
            }
            next = Next::publish;
            break;
          }
          if (ready == 0) {
            next = Next::publish;
            break;
          }
          if (fds[1].revents & POLLIN) {
            emptyPipe(controlRead);
            RunPhase phase;
            {
              std::lock_guard guard(mutex);
              phase = runPhase;
              deadline = drainDeadline;
            }
            if (phase == RunPhase::quitting) {
              next = Next::publishAndEnd;
              break;
            }
            // Streaming, or draining: what the child left behind is still read,
            // until the output runs dry or the deadline passes.
            draining = phase == RunPhase::draining;
            firstWait = false;
            continue;
          }
          if (fds[2].revents & POLLIN) {
            emptyPipe(idleRead);
            next = Next::publish;
            break;
          }
          firstWait = false;
          if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            continue;
          }
          next = Next::publish;
          break;
        }

        // A small batch: nap briefly to coalesce a burst of small writes.
        bool nap = false;
        if (napPos == 0) {
          if (pos > 0 && !lastBatchLarge && now >= napNotBefore &&
              now - batchStart < napBatchAgeLimitNanoseconds &&
              now - burstStart >= napBurstAgeNanoseconds) {
            nap = true;
          } else if (pos > 0) {
            next = Next::publish;
            break;
          } else if (hungUp) {
            // Hang-up and nothing to read: the output has ended.
            next = Next::publishAndEnd;
            break;
          } else {
            next = Next::waitForData;
            break;
          }
        } else if (pos <= napPos) {
          largeAfterNap = 0;
          next = Next::publish;
          break;
        } else {
          largeAfterNap = 0;
          if (now < napNotBefore || lastBatchLarge ||
              now - batchStart >= napBatchAgeLimitNanoseconds) {
            next = Next::publish;
            break;
          }
          if (now - burstStart >= napBurstAgeNanoseconds) {
            nap = true;
          } else {
            next = Next::publish;
            break;
          }
        }
        if (nap) {
          napsTaken += 1;
          std::this_thread::sleep_for(napDuration);
          napPos = pos;
        }
      }

      // 4./5. Publish.
      if (next == Next::publish || next == Next::publishAndEnd) {
        if (pos > 0) {
          lastBatchLarge = pos >= largeBatchBytes && napPos == 0;
          publish(slot, pos, napsTaken);
          previousIdle = 0;
        }
        if (next == Next::publishAndEnd) {
          return;
        }
        if (pos == slotSize) {
          continue;
        }
      }

      // 6. Wait for readability.
      {
        std::lock_guard guard(mutex);
        gathering = false;
      }
      const std::uint64_t t0 = uptimeNanoseconds();
      if (!waitForReadable(master, controlRead, hungUp)) {
        return;
      }
      previousIdle = uptimeNanoseconds() - t0;
    }
  }

  // False when the gather thread must end.
  bool waitForReadable(int master, int controlRead, bool& hungUp) {
    hungUp = false;
    for (;;) {
      pollfd fds[2] = {{master, POLLIN, 0}, {controlRead, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      if (fds[1].revents & POLLIN) {
        emptyPipe(controlRead);
        RunPhase phase;
        {
          std::lock_guard guard(mutex);
          phase = runPhase;
        }
        if (phase == RunPhase::quitting) {
          return false;
        }
        if (phase == RunPhase::draining) {
          return true;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
          continue;
        }
      }
      if (fds[0].revents & POLLNVAL) {
        return false;
      }
      hungUp = (fds[0].revents & POLLHUP) != 0;
      // A hang-up goes on to read: on Linux the data the child wrote before closing can
      // still be pending, and the read that follows reports EIO once it is all read.
      return true;
    }
  }

  // ---- delivery thread --------------------------------------------------------------------

  void deliveryMain() {
    currentWorkerMarker = workerMarker;
    setCurrentProfilingOwner(ProfilingOwner::parse);
    setCurrentThreadName("vantrel-io-reader");
    deliveryLoop();
    threadEnded();
  }

  void deliveryLoop() {
    for (;;) {
      std::size_t slot = 0;
      std::size_t length = 0;
      {
        std::unique_lock guard(mutex);
        while (count == 0) {
          if (done) {
            const bool streaming = runPhase == RunPhase::streaming;
            guard.unlock();
            if (streaming) {
              sink->finish();
            }
            return;
          }
          if (!waitForChange(guard)) {
            return;
          }
        }
        // What was read before the drain deadline is parsed even after it: only output the
        // child left unread may be lost.
        slot = tail;
        length = lens[slot];
      }

      ProfilingInterval interval =
          ProfilingInterval::begin(ProfilingEvent::ioBatch, ProfilingOwner::parse);
      sink->deliver(std::span<const std::uint8_t>(storage.get() + slot * slotSize, length));
      interval.end();

      int wakeFd = -1;
      {
        std::lock_guard guard(mutex);
        lens[slot] = 0;
        tail = (tail + 1) % slotCount;
        count -= 1;
        if (count == 0 && bridging && idleWriteFd >= 0) {
          wakeFd = idleWriteFd;
        }
        wakeLocked();
      }
      if (wakeFd >= 0) {
        writeWakeByte(wakeFd);
      }
    }
  }
};

TerminalIOPipeline::TerminalIOPipeline(Token, int fd,
                                       std::weak_ptr<TerminalIOPipelineDelegate> delegate)
    : _sink(std::make_shared<Sink>()) {
  _sink->state.with([&](Sink::State& state) { state.delegate = std::move(delegate); });
  _worker = std::make_shared<Worker>(_sink, fd);
}

std::shared_ptr<TerminalIOPipeline>
TerminalIOPipeline::create(int fd, std::weak_ptr<TerminalIOPipelineDelegate> delegate) {
  auto pipeline = std::make_shared<TerminalIOPipeline>(Token{}, fd, std::move(delegate));
  pipeline->_sink->state.with([&](Sink::State& state) { state.pipeline = pipeline; });
  return pipeline;
}

TerminalIOPipeline::~TerminalIOPipeline() {
  if (stop()) {
    waitForThreads();
  }
  detach();
}

void TerminalIOPipeline::start() {
  _worker->start();
}

bool TerminalIOPipeline::stop() {
  _worker->changePhase(Worker::RunPhase::quitting, 0);
  return !isPipelineThread();
}

bool TerminalIOPipeline::drain(std::uint64_t deadline) {
  _worker->changePhase(Worker::RunPhase::draining, deadline);
  return !isPipelineThread();
}

void TerminalIOPipeline::waitForThreads(std::optional<std::uint64_t> deadline) {
  std::unique_lock guard(_worker->mutex);
  if (deadline) {
    _worker->condition.wait_until(guard, timePointFor(*deadline),
                                  [&] { return _worker->remainingThreads == 0; });
  } else {
    _worker->condition.wait(guard, [&] { return _worker->remainingThreads == 0; });
  }
}

void TerminalIOPipeline::detach() {
  _sink->state.with([](Sink::State& state) {
    state.delegate.reset();
    state.pipeline.reset();
  });
}

bool TerminalIOPipeline::isPipelineThread() const {
  return currentWorkerMarker == _worker->workerMarker;
}

bool TerminalIOPipeline::delivered() const {
  std::lock_guard guard(_worker->mutex);
  // A batch leaves the count only once the delegate's call for it has returned.
  return !_worker->gathering && _worker->count == 0;
}

std::int64_t TerminalIOPipeline::naps() const {
  std::lock_guard guard(_worker->mutex);
  return _worker->naps;
}

std::uint64_t TerminalIOPipeline::deadline(double seconds) {
  const std::uint64_t now = uptimeNanoseconds();
  if (!(seconds > 0)) {
    return now;
  }
  const double nanoseconds = seconds * 1e9;
  const double maximum = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (nanoseconds >= maximum - static_cast<double>(now)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return now + static_cast<std::uint64_t>(nanoseconds);
}

} // namespace vantrel
