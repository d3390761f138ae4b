// The output pipeline on plain pipes: end of output, stop and drain, ring back-pressure.
#include "Vantrel/core/process/TerminalIOPipeline.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantrel {
namespace {

class PipelineRecorder : public TerminalIOPipelineDelegate {
public:
  std::mutex mutex;
  std::condition_variable condition;
  std::vector<std::uint8_t> bytes;
  std::size_t batches = 0;
  std::size_t largestBatch = 0;
  // A count rather than a flag, so a test can tell a single report from a repeated one.
  int finished = 0;
  bool finishedAfterAllBytes = false;
  std::function<void(TerminalIOPipeline&)> onBatch;

  void pipelineDataRead(TerminalIOPipeline& pipeline, std::span<const std::uint8_t> data) override {
    // The hook runs on the delivering thread before the lock is taken. It can hold up delivery
    // without blocking the test's access to the recorder, and the batch is not counted until it
    // returns.
    if (onBatch) {
      onBatch(pipeline);
    }
    std::lock_guard guard(mutex);
    bytes.insert(bytes.end(), data.begin(), data.end());
    batches += 1;
    largestBatch = std::max(largestBatch, data.size());
    condition.notify_all();
  }

  void pipelineFinished(TerminalIOPipeline&) override {
    std::lock_guard guard(mutex);
    finished += 1;
    condition.notify_all();
  }

  // The predicate runs with the mutex held, so it can read the recorder's fields directly but must
  // not lock the mutex again.
  template <typename Predicate> bool waitFor(Predicate predicate) {
    std::unique_lock guard(mutex);
    return condition.wait_for(guard, std::chrono::seconds(60), [&] { return predicate(); });
  }
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
  // Closes just the write end, since the tests hand the read end to TerminalIOPipeline::create.
  ~Pipe() {
    if (write >= 0) {
      ::close(write);
    }
  }
  void closeWrite() {
    ::close(write);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another open file. Closing the write end is also what gives the reader its end of output.
    write = -1;
  }
};

TEST(TerminalIOPipelineTests, DeliversEverythingThenReportsTheEnd) {
  auto recorder = std::make_shared<PipelineRecorder>();
  Pipe pipe;
  auto pipeline = TerminalIOPipeline::create(pipe.read, recorder);
  pipeline->start();
  pipeline->start(); // a second start does nothing

  std::vector<std::uint8_t> sent;
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      // Sizes cycle from 1 to 700 bytes, filled with the low byte of i: piece 300 is 301 bytes of
      // value 44. The total is 1,001,500 bytes, far above a default Linux pipe's capacity, so the
      // writer can finish only while the pipeline is reading.
      std::vector<std::uint8_t> piece(static_cast<std::size_t>(1 + i % 700),
                                      static_cast<std::uint8_t>(i));
      ASSERT_EQ(::write(pipe.write, piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
      sent.insert(sent.end(), piece.begin(), piece.end());
    }
    pipe.closeWrite();
  });
  // After the join the test can read sent without a lock, since no other thread touches it any
  // more.
  writer.join();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->finished == 1; }));
  pipeline->waitForThreads();
  std::lock_guard guard(recorder->mutex);
  EXPECT_EQ(recorder->bytes, sent);
  EXPECT_LE(recorder->largestBatch, TerminalIOPipeline::slotSize);
}

TEST(TerminalIOPipelineTests, EndOfOutputWithoutDataReportsOnlyTheEnd) {
  auto recorder = std::make_shared<PipelineRecorder>();
  Pipe pipe;
  auto pipeline = TerminalIOPipeline::create(pipe.read, recorder);
  pipeline->start();
  pipe.closeWrite();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->finished == 1; }));
  EXPECT_EQ(recorder->batches, 0u);
}

TEST(TerminalIOPipelineTests, FailedStartReportsTheEndAtOnce) {
  auto recorder = std::make_shared<PipelineRecorder>();
  auto pipeline = TerminalIOPipeline::create(-1, recorder);
  pipeline->start();
  // Checked without waiting: the end must have been reported before start() returned, on a
  // pipeline whose descriptor was never valid.
  EXPECT_EQ(recorder->finished, 1);
  pipeline->waitForThreads();
}

TEST(TerminalIOPipelineTests, StopAndDrainEndTheThreadsWithoutReportingTheEnd) {
  struct Case {
    const char* name;
    bool drain;
  };
  const Case cases[] = {{"stop", false}, {"drain with a past deadline", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<PipelineRecorder>();
    Pipe pipe; // the writer stays open: the output never ends by itself
    auto pipeline = TerminalIOPipeline::create(pipe.read, recorder);
    pipeline->start();
    ASSERT_EQ(::write(pipe.write, "x", 1), 1);
    // Waiting for the batch proves that the threads are running and delivering before they are
    // told to end.
    ASSERT_TRUE(recorder->waitFor([&] { return recorder->batches == 1; }));
    // A negative interval gives a deadline of about now, so drain has no time left to wait for an
    // end that will not come. True from either call means the caller may wait for the threads.
    const bool mayWait =
        c.drain ? pipeline->drain(TerminalIOPipeline::deadline(-1)) : pipeline->stop();
    EXPECT_TRUE(mayWait);
    pipeline->waitForThreads();
    // Checked after the threads have ended, when no late report can still arrive.
    EXPECT_EQ(recorder->finished, 0);
  }
}

TEST(TerminalIOPipelineTests, StopFromInsideDeliveryMustNotWait) {
  auto recorder = std::make_shared<PipelineRecorder>();
  std::optional<bool> mayWait;
  std::string threadName;
  recorder->onBatch = [&](TerminalIOPipeline& pipeline) {
    // Stops on the first batch alone, so a later batch could not replace the recorded answer.
    if (!mayWait) {
      EXPECT_TRUE(pipeline.isPipelineThread());
      threadName = currentThreadName();
      // Called on the pipeline's own thread, where waiting for the threads would mean waiting for
      // itself, so stop() must answer false. The wait is left to the test's thread below.
      mayWait = pipeline.stop();
    }
  };
  Pipe pipe;
  auto pipeline = TerminalIOPipeline::create(pipe.read, recorder);
  pipeline->start();
  ASSERT_EQ(::write(pipe.write, "x", 1), 1);
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->batches == 1; }));
  pipeline->waitForThreads();
  // An empty optional does not equal false, so this also fails if the hook never ran.
  EXPECT_EQ(mayWait, false);
  EXPECT_EQ(threadName, "vt-io-reader");
  EXPECT_FALSE(pipeline->isPipelineThread());
}

TEST(TerminalIOPipelineTests, SlowConsumerHoldsBackTheReaderWithoutLosingBytes) {
  // The consumer blocks on the first batch until the writer finds the pipe full: by then the
  // ring is full and the reader waits for space. Nothing may be overwritten or lost.
  auto recorder = std::make_shared<PipelineRecorder>();
  std::mutex gateMutex;
  std::condition_variable gateCondition;
  bool open = false;
  auto openGate = [&] {
    {
      std::lock_guard guard(gateMutex);
      open = true;
    }
    gateCondition.notify_all();
  };
  recorder->onBatch = [&](TerminalIOPipeline&) {
    std::unique_lock guard(gateMutex);
    // Once open, the gate stays open, so later batches pass straight through.
    gateCondition.wait(guard, [&] { return open; });
  };
  // The write end is made non-blocking so that a full pipe shows up as EAGAIN instead of silently
  // blocking the writer.
  Pipe pipe;
  ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  auto pipeline = TerminalIOPipeline::create(pipe.read, recorder);
  pipeline->start();
  std::vector<std::uint8_t> sent(1'000'000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The shifted term changes the pattern every 1024 bytes: index 0 gives 0 and index 1024 gives
    // 0 + 1 = 1. A ring slot overwritten or delivered twice would therefore differ from what was
    // sent.
    sent[i] = static_cast<std::uint8_t>(i * 31 + (i >> 10));
  }
  bool sawBackPressure = false;
  std::thread writer([&] {
    std::size_t offset = 0;
    while (offset < sent.size()) {
      const ssize_t n = ::write(pipe.write, sent.data() + offset,
                                std::min<std::size_t>(4096, sent.size() - offset));
      if (n < 0 && errno == EAGAIN) {
        sawBackPressure = true;
        // Must come before the poll, which has no timeout. With the consumer still blocked nobody
        // would empty the pipe, and the test would hang.
        openGate();
        pollfd writable{pipe.write, POLLOUT, 0};
        ::poll(&writable, 1, -1);
        continue;
      }
      ASSERT_GT(n, 0);
      offset += static_cast<std::size_t>(n);
    }
    // Also opens the gate if the pipe never filled, so the test then fails on sawBackPressure
    // instead of leaving the consumer blocked.
    openGate();
    pipe.closeWrite();
  });
  writer.join();
  ASSERT_TRUE(recorder->waitFor([&] { return recorder->finished == 1; }));
  std::lock_guard guard(recorder->mutex);
  EXPECT_TRUE(sawBackPressure);
  EXPECT_EQ(recorder->bytes, sent);
  EXPECT_LE(recorder->largestBatch, TerminalIOPipeline::slotSize);
}

TEST(TerminalIOPipelineTests, DeadlineSaturates) {
  // Negative, zero and not-a-number intervals all count as now. The clock moves between calls, so
  // the result is bracketed by two readings instead of compared for equality.
  for (const double interval : {-5.0, 0.0, std::nan("")}) {
    const auto before = TerminalIOPipeline::deadline(0);
    const auto deadline = TerminalIOPipeline::deadline(interval);
    const auto after = TerminalIOPipeline::deadline(0);
    EXPECT_LE(before, deadline);
    EXPECT_LE(deadline, after);
  }
  // Half a second is 500'000'000 nanoseconds. The two calls read the clock at slightly different
  // times, in either order, so the bound leaves 100'000'000 of slack.
  EXPECT_GE(TerminalIOPipeline::deadline(0.5), TerminalIOPipeline::deadline(0) + 400'000'000);
  // Such an interval does not fit in 64 bits, and converting an out-of-range double to an integer
  // is undefined in C++, so the result has to be clamped to the maximum.
  EXPECT_EQ(TerminalIOPipeline::deadline(1e300), std::numeric_limits<std::uint64_t>::max());
}

} // namespace
} // namespace vantrel
