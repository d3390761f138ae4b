// Moves a child's output from the pseudo-terminal master to its consumer on two threads around
// a ring of four 64 KiB slots: the gather thread reads (non-blocking) straight into the free
// slot and decides when a batch is complete, trading latency against batch size; the delivery
// thread hands each published batch, in order, to the delegate as a borrowed span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vantrel {

class TerminalIOPipeline;

// Called on the pipeline's delivery thread, outside every pipeline lock.
class TerminalIOPipelineDelegate {
public:
  virtual ~TerminalIOPipelineDelegate() = default;
  // A batch of 1 to slotSize bytes, valid only during the call.
  virtual void pipelineDataRead(TerminalIOPipeline& pipeline,
                                std::span<const std::uint8_t> bytes) = 0;
  // The output ended by itself (end of file, read error, hang-up) while streaming, or the
  // pipeline could not start (then on the starting thread).
  virtual void pipelineFinished(TerminalIOPipeline& pipeline) = 0;
};

class TerminalIOPipeline : public std::enable_shared_from_this<TerminalIOPipeline> {
public:
  static constexpr std::size_t slotSize = 65536;
  static constexpr std::size_t slotCount = 4;

  // Takes ownership of the master descriptor; the delegate is not kept alive.
  static std::shared_ptr<TerminalIOPipeline>
  create(int fd, std::weak_ptr<TerminalIOPipelineDelegate> delegate);

  // Stops the pipeline, waits for its threads (unless destroyed on one of them) and detaches
  // the delegate.
  ~TerminalIOPipeline();
  TerminalIOPipeline(const TerminalIOPipeline&) = delete;
  TerminalIOPipeline& operator=(const TerminalIOPipeline&) = delete;

  // Starts the threads once; later calls do nothing.
  void start();
  // Ends both threads soon (already published batches are still delivered). Returns whether
  // the caller may wait for the threads (false on a pipeline thread).
  bool stop();
  // Reads what is left until the output runs dry or the deadline (uptime nanoseconds) passes,
  // and delivers every batch read. Returns whether the caller may wait for the threads.
  bool drain(std::uint64_t deadline);
  // Waits until both threads have ended, or until the deadline passes.
  void waitForThreads(std::optional<std::uint64_t> deadline = std::nullopt);
  // Nothing more is delivered or reported after this returns (a call in progress finishes).
  void detach();

  // Whether the gather thread is between batches and every batch it read has been handed to the
  // delegate (the call returned). Asked after the master showed nothing unread, it tells that
  // everything the child wrote before has been delivered.
  bool delivered() const;

  // Whether the calling thread is one of this pipeline's threads.
  bool isPipelineThread() const;
  // Short naps the gather thread took while coalescing small writes (statistics).
  std::int64_t naps() const;

  // Uptime now plus the interval; a non-positive or not-a-number interval gives now, and the
  // result saturates at 2^64 - 1.
  static std::uint64_t deadline(double seconds);

  struct Worker;
  struct Sink;

private:
  struct Token {};

public:
  TerminalIOPipeline(Token, int fd, std::weak_ptr<TerminalIOPipelineDelegate> delegate);

private:
  std::shared_ptr<Sink> _sink;
  std::shared_ptr<Worker> _worker;
};

} // namespace vantrel
