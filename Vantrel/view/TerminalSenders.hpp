// The two lock-protected roads across the view's boundary. The feed sender carries a child's
// output into the terminal from any thread; the input sender carries the user's bytes out to
// the host, always on the main thread and in order. Both keep their behaviour as callbacks the
// view installs once; before that, bytes are dropped.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"
#include "Vantrel/core/sync/Locked.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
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

class TerminalInputSender {
public:
  struct Callbacks {
    std::function<void(const ByteArray&)> registerInput; // caller's thread
    std::function<void()> notifyUI;                      // main thread
    std::function<void(ByteArray)> deliver;              // caller's thread, off main
    std::function<void(ByteArray)> deliverOnMain;        // main thread
  };

  explicit TerminalInputSender(std::shared_ptr<Executor> main) : _main(std::move(main)) {}
  void configure(Callbacks callbacks);
  void send(std::span<const std::uint8_t> bytes);
  void send(std::string_view text) {
    send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

private:
  std::shared_ptr<Executor> _main;
  Locked<Callbacks> _state;
};

// Hands byte arrays to a main-thread sink in arrival order, one call per array, with at most
// one drain scheduled at a time.
class MainThreadDelivery : public std::enable_shared_from_this<MainThreadDelivery> {
public:
  MainThreadDelivery(std::shared_ptr<Executor> main, std::function<void(ByteArray)> sink)
      : _main(std::move(main)), _sink(std::move(sink)) {}
  void enqueue(ByteArray bytes);
  // Queues behind what waits and drains later on the main thread, never within this call.
  void enqueueLater(ByteArray bytes);

private:
  struct State {
    std::vector<ByteArray> pending;
    bool drainScheduled = false;
  };
  void drain();

  std::shared_ptr<Executor> _main;
  std::function<void(ByteArray)> _sink;
  Locked<State> _state;
};

} // namespace vantrel::view
