// The two lock-protected roads across the view's boundary. The feed sender carries a child's
// output into the terminal from any thread; the input sender carries the user's bytes out to
// the view's input sink, always on the main thread and in order. Both keep their behaviour as
// callbacks the view installs once; before that, bytes are dropped.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"
#include "Vantrel/core/sync/Locked.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::view {

using ByteArray = std::vector<std::uint8_t>;

class TerminalFeedSender {
public:
  struct Callbacks {
    std::function<void(ByteArray)> feedBytes;
    std::function<void(std::string_view)> feedText;
  };

  void configure(Callbacks callbacks);
  void feed(std::span<const std::uint8_t> bytes);
  void feed(ByteArray bytes);
  void feed(std::string_view text);

private:
  Locked<Callbacks> _state;
};

// How far the user's bytes have come on their way out of the view.
enum class InputStage {
  typed, // encoded by the view: still to be noted in the terminal and sent
  noted, // the terminal noted them already (a paste it filtered): only the send is left
};

// Hands byte arrays to a main-thread sink in arrival order, one call per array, with at most
// one drain scheduled at a time.
class MainThreadDelivery : public std::enable_shared_from_this<MainThreadDelivery> {
public:
  using Sink = std::function<void(ByteArray, InputStage)>;

  explicit MainThreadDelivery(std::shared_ptr<Executor> main) : _main(std::move(main)) {}
  // Replaces the sink; arrays that reach no sink are dropped.
  void setSink(Sink sink);
  // Drains at once on the main thread when no drain is scheduled, else queues behind.
  void enqueue(ByteArray bytes, InputStage stage);
  // Queues behind what waits and drains later on the main thread, never within this call.
  void enqueueLater(ByteArray bytes, InputStage stage);

private:
  struct State {
    std::vector<std::pair<ByteArray, InputStage>> pending;
    bool drainScheduled = false;
    Sink sink;
  };
  void drain();

  std::shared_ptr<Executor> _main;
  Locked<State> _state;
};

// The view's input, from any thread: on the main thread with nothing waiting the sink has the
// bytes before send returns (no turn of the event loop in between); otherwise they wait and
// reach it on the main thread in order.
class TerminalInputSender {
public:
  explicit TerminalInputSender(std::shared_ptr<Executor> main)
      : _delivery(std::make_shared<MainThreadDelivery>(std::move(main))) {}
  void configure(MainThreadDelivery::Sink sink) { _delivery->setSink(std::move(sink)); }
  void send(std::span<const std::uint8_t> bytes) {
    _delivery->enqueue(ByteArray(bytes.begin(), bytes.end()), InputStage::typed);
  }
  void send(std::string_view text) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Input the terminal hands on under its lock: after what waits, from a later turn.
  void sendLater(ByteArray bytes, InputStage stage) {
    _delivery->enqueueLater(std::move(bytes), stage);
  }

private:
  std::shared_ptr<MainThreadDelivery> _delivery;
};

} // namespace vantrel::view
