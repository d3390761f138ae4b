// RelayOutbox: relay frames waiting for the websocket, sent one at a time in queue order. It
// holds the newest 4096 waiting frames (a new one past that pushes out the oldest waiting one).
// Its depth counts the waiting frames and the one being sent; the link counts as congested while
// more than 6 are.
//
// Threads: every call but depth() and isCongested() on the owner's thread; the send completion
// must come back there too. The depth may be read from any thread.
#pragma once

#include "Ossel/transport/RelayFrames.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace tavrin {

class RelayOutbox {
public:
  static constexpr std::size_t capacity = 4096;
  static constexpr int congestionThreshold = 6;

  // Sends one frame and calls `done` once, on the owner's thread, when it was written or lost.
  using Sender = std::function<void(ossel::RelayOutbound frame, std::function<void()> done)>;

  explicit RelayOutbox(Sender sender) : _sender(std::move(sender)) {}

  // Starts taking frames (a new link).
  void open();
  // Drops every waiting frame and forgets the one in flight; the depth is 0 afterwards.
  void close();
  bool isOpen() const { return _open; }

  // False, and the frame dropped, while closed.
  bool enqueue(ossel::RelayOutbound frame);

  int depth() const { return _depth.load(std::memory_order_relaxed); }
  bool isCongested() const { return depth() > congestionThreshold; }
  std::size_t waiting() const { return _waiting.size(); }
  bool isSending() const { return _sending; }

private:
  void pump();
  void decrement();

  Sender _sender;
  std::deque<ossel::RelayOutbound> _waiting;
  std::atomic<int> _depth{0};
  bool _open = false;
  bool _sending = false;
  std::uint64_t _generation = 0;
};

} // namespace tavrin
