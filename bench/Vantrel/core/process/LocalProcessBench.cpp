// End-to-end throughput from a child writing to its pseudo-terminal to the local process's
// delegate, for plain text and dense SGR output, with borrowed delivery on the pipeline's
// delivery thread and with copies handed over on the delivery queue. Reports MB/s (wall clock)
// and the CPU seconds per MB spent in this process (pipeline threads, delivery) and in the child.
#include "Vantrel/core/process/LocalProcess.hpp"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>

namespace vantrel {
namespace {

constexpr std::uint64_t bytesPerRun = 64ull << 20;

// The callbacks and the waiting benchmark thread share these fields, so each access takes the
// mutex. Both delivery forms end in count(), which keeps their totals comparable.
class CountingDelegate : public LocalProcessDelegate, public LocalProcessBorrowedDataDelegate {
public:
  std::mutex mutex;
  std::condition_variable condition;
  std::uint64_t bytes = 0;
  std::uint64_t batches = 0;
  bool terminated = false;

  void dataReceivedBorrowed(std::span<const std::uint8_t> data) override { count(data.size()); }
  void dataReceived(std::vector<std::uint8_t> data) override { count(data.size()); }
  void processTerminated(LocalProcess&, std::optional<std::int32_t>) override {
    std::lock_guard guard(mutex);
    // Set under the mutex, so the waiter cannot check the flag, miss the notification and then
    // sleep forever.
    terminated = true;
    condition.notify_all();
  }
  winsize getWindowSize() override { return winsize{24, 80, 0, 0}; }

private:
  void count(std::size_t size) {
    std::lock_guard guard(mutex);
    bytes += size;
    batches += 1;
  }
};

// Copies only: without the borrowed interface the process hands over byte arrays.
class CopyingDelegate : public LocalProcessDelegate {
public:
  explicit CopyingDelegate(CountingDelegate& counter) : _counter(counter) {}
  void dataReceived(std::vector<std::uint8_t> data) override {
    _counter.dataReceived(std::move(data));
  }
  void processTerminated(LocalProcess& process, std::optional<std::int32_t> code) override {
    _counter.processTerminated(process, code);
  }
  winsize getWindowSize() override { return _counter.getWindowSize(); }

private:
  // Not owned: the counter must outlive this object. endToEnd declares the counter first, so it is
  // destroyed last.
  CountingDelegate& _counter;
};

// Adds user and kernel time, seconds and microseconds apart: 1.6 s user and 0.7 s kernel give 1 +
// 1.3 = 2.3. The figures are cumulative, so callers subtract two readings.
double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void endToEnd(benchmark::State& state, const char* kind, bool borrowed) {
  std::uint64_t delivered = 0;
  std::uint64_t batches = 0;
  double selfCpu = 0;
  double childCpu = 0;
  for (auto _ : state) {
    // A fresh counter for each run starts with zero totals and `terminated` false; a reused one
    // would end the next wait at once.
    auto counter = std::make_shared<CountingDelegate>();
    auto copier = std::make_shared<CopyingDelegate>(*counter);
    // The choice of object matters as well as the flag: the copier lacks the borrowed interface.
    // The cast is needed because the two pointer types have no common type of their own.
    std::shared_ptr<LocalProcessDelegate> delegate =
        borrowed ? std::shared_ptr<LocalProcessDelegate>(counter) : copier;
    auto process = LocalProcess::create(delegate, nullptr, borrowed);
    process->setDrainTimeout(10);
    const double selfBefore = cpuSeconds(RUSAGE_SELF);
    const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    // A result that tests true means the start failed. Leaving here skips the wait, which has no
    // timeout and would never end without a child.
    if (process->startProcessChecked(VANTREL_PROCESS_BENCH_CHILD,
                                     {kind, std::to_string(bytesPerRun)})) {
      state.SkipWithError("start failed");
      break;
    }
    {
      std::unique_lock guard(counter->mutex);
      // The predicate is tested before sleeping, so a child that has already ended is not missed.
      // The totals are then read under the same lock.
      counter->condition.wait(guard, [&] { return counter->terminated; });
      delivered += counter->bytes;
      batches += counter->batches;
    }
    selfCpu += cpuSeconds(RUSAGE_SELF) - selfBefore;
    // The system adds a child's time to RUSAGE_CHILDREN only once it has ended and been waited
    // for, so this reading must follow the termination report.
    childCpu += cpuSeconds(RUSAGE_CHILDREN) - childBefore;
  }
  const double megabytes = static_cast<double>(delivered) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
  // Nothing is delivered if the first start fails; the guards here and below then report 0 instead
  // of dividing by zero.
  state.counters["cpu_s_per_MB"] = megabytes > 0 ? selfCpu / megabytes : 0;
  state.counters["child_cpu_s_per_MB"] = megabytes > 0 ? childCpu / megabytes : 0;
  state.counters["avg_batch_bytes"] =
      batches > 0 ? static_cast<double>(delivered) / static_cast<double>(batches) : 0;
}

// Real time is used because this thread mostly sleeps while others work, so its own CPU time would
// inflate the rate. Three iterations move about 201 MB. The child takes any kind other than "sgr"
// as plain text, so a misspelt kind would go unnoticed.
BENCHMARK_CAPTURE(endToEnd, plainTextBorrowed, "plain", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(endToEnd, plainTextCopiedOnQueue, "plain", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(endToEnd, denseSgrBorrowed, "sgr", true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(endToEnd, denseSgrCopiedOnQueue, "sgr", false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
} // namespace vantrel

BENCHMARK_MAIN();
