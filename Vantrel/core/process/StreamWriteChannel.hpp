// An ordered writer for the child's input: every write runs on the writer queue in submission
// order and completes once, with the error (0 for none) and the number of bytes left unwritten.
// The descriptor is non-blocking (it shares the master's file status), so a full terminal
// buffer makes the writer wait in poll and nothing is lost. Closing abandons writes not yet
// done and closes the descriptor on the queue after them.
#pragma once

#include "Vantrel/core/sync/SerialQueue.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vantrel {

class StreamWriteChannel {
public:
  using Completion = std::function<void(int error, std::size_t unwritten)>;

  // Takes ownership of the descriptor.
  StreamWriteChannel(int fd, std::shared_ptr<SerialQueue> queue);
  // Closes the channel if it is still open.
  ~StreamWriteChannel();
  StreamWriteChannel(const StreamWriteChannel&) = delete;
  StreamWriteChannel& operator=(const StreamWriteChannel&) = delete;

  // Queues the bytes; the completion runs on the writer queue. After close() the completion
  // reports ECANCELED with every byte unwritten.
  void write(std::vector<std::uint8_t> data, Completion completion);
  // Abandons pending writes (they complete with ECANCELED) and closes the descriptor.
  void close();
  // Abandons the writes queued so far, the one in progress included (they complete with
  // ECANCELED and what they left unwritten); later writes go out as usual.
  void discardQueued();

private:
  struct State;
  std::shared_ptr<State> _state;
  std::shared_ptr<SerialQueue> _queue;
};

} // namespace vantrel
