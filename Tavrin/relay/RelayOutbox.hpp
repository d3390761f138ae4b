// RelayOutbox: relay frames waiting for the websocket, sent in queue order with up to
// maxInFlight handed to the link at once, so the link writes them back to back instead of idling
// while each completion travels back to the owner's thread. It holds the newest 4096 waiting
// frames (a new one past that pushes out the oldest waiting one). Its depth counts the waiting
// frames and those being sent; the link counts as congested while more than 6 are.
//
// Each phone has a lane of its own (frames for the relay itself share one more), and the link
// takes the lanes in turn, one frame each: phones watching the same output get an even share of
// the link, and a phone with a long backlog does not hold up another's next frame. A frame whose
// sealing is costly takes its place in its lane at once and is made on a worker thread; the
// frames behind it in that lane wait for it, so each phone gets its frames in the order they
// were enqueued (a phone opens only counters above the last one) while several phones' frames
// are sealed side by side.
//
// Threads: every call but depth() and isCongested() on the owner's thread; the send completion
// must come back there too, and `post` carries finished frames there. The depth may be read
// from any thread.
#pragma once

#include "Ossel/transport/RelayFrames.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

class RelayOutbox {
public:
  static constexpr std::size_t capacity = 4096;
  static constexpr int congestionThreshold = 6;
  static constexpr int maxInFlight = 4;

  // Sends one frame and calls `done` once, on the owner's thread, when it was written or lost.
  // Frames handed over before an earlier one's `done` must still be written in hand-over order.
  using Sender = std::function<void(ossel::RelayOutbound frame, std::function<void()> done)>;
  // Runs a task on the owner's thread; callable from any thread.
  using Poster = std::function<void(std::function<void()>)>;
  // Makes a frame on a worker thread; none drops its place.
  using Maker = std::function<std::optional<ossel::RelayOutbound>()>;

  explicit RelayOutbox(Sender sender, Poster post = {});
  ~RelayOutbox();
  RelayOutbox(const RelayOutbox&) = delete;
  RelayOutbox& operator=(const RelayOutbox&) = delete;

  // Before the first enqueueMade.
  void setPoster(Poster post) { _post = std::move(post); }

  // Starts taking frames (a new link).
  void open();
  // Drops every waiting frame and forgets the one in flight; the depth is 0 afterwards.
  void close();
  bool isOpen() const { return _open; }

  // False, and the frame dropped, while closed. A msg frame goes in its phone's lane.
  bool enqueue(ossel::RelayOutbound frame);
  // Takes a place now; `make` runs on a worker thread, then `ready` (if any) on the owner's
  // thread with the frame just before it may leave. False, and nothing run, while closed.
  // Without a poster the frame is made at once.
  bool enqueueMade(Maker make, std::function<void(const ossel::RelayOutbound&)> ready = {});
  // The same in the lane of the phone `lane` (the frame made must be a msg frame to it).
  bool enqueueMade(std::string lane, Maker make,
                   std::function<void(const ossel::RelayOutbound&)> ready = {});

  int depth() const { return _depth.load(std::memory_order_relaxed); }
  bool isCongested() const { return depth() > congestionThreshold; }
  std::size_t waiting() const { return _waitingCount; }
  bool isSending() const { return _inFlight > 0; }
  int inFlight() const { return _inFlight; }

private:
  struct Entry {
    std::uint64_t id = 0;
    std::optional<ossel::RelayOutbound> frame; // none while it is being made
  };
  class Workers;

  void push(const std::string& lane, Entry entry);
  void made(std::uint64_t generation, const std::string& lane, std::uint64_t id,
            std::optional<ossel::RelayOutbound> frame,
            const std::function<void(const ossel::RelayOutbound&)>& ready);
  static std::string laneOf(const ossel::RelayOutbound& frame);
  void pump();
  void decrement();

  Sender _sender;
  Poster _post;
  std::map<std::string, std::deque<Entry>> _lanes; // only lanes with waiting frames
  std::deque<std::string> _turns;                  // those lanes, next to send first
  std::size_t _waitingCount = 0;
  std::atomic<int> _depth{0};
  bool _open = false;
  int _inFlight = 0;
  std::uint64_t _generation = 0;
  std::uint64_t _nextId = 0;
  std::shared_ptr<RelayOutbox*> _self = std::make_shared<RelayOutbox*>(this);
  std::unique_ptr<Workers> _workers; // last: joined before the rest goes
};

} // namespace tavrin
