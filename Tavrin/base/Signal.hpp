// Signal: how a model object tells whoever listens that something changed, without knowing who
// listens or linking any user-interface library. A model owns one Signal per notice; the window,
// the tray, the phone bridge and tests connect receivers to it.
//
// Threads: main thread only, like the models that own signals. notify() calls every receiver
// synchronously, in the order they connected. A receiver connected while notify() runs hears the
// next notice; one disconnected meanwhile (by itself or another receiver) is not called again.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin {

// A handle on one receiver. Dropping it leaves the receiver connected.
class Connection {
public:
  Connection() = default;
  explicit Connection(std::weak_ptr<bool> connected) : _connected(std::move(connected)) {}
  void disconnect() {
    if (auto connected = _connected.lock()) *connected = false;
    _connected.reset();
  }
  bool isConnected() const {
    auto connected = _connected.lock();
    return connected && *connected;
  }

private:
  std::weak_ptr<bool> _connected;
};

// Disconnects its receiver when it goes: the member of a listener that may die before the model.
class ScopedConnection {
public:
  ScopedConnection() = default;
  ScopedConnection(Connection connection) : _connection(std::move(connection)) {}
  ~ScopedConnection() { _connection.disconnect(); }
  ScopedConnection(ScopedConnection&& other) noexcept
      : _connection(std::exchange(other._connection, {})) {}
  ScopedConnection& operator=(ScopedConnection&& other) noexcept {
    if (this != &other) {
      _connection.disconnect();
      _connection = std::exchange(other._connection, {});
    }
    return *this;
  }
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;

private:
  Connection _connection;
};

template <class... Args> class Signal {
public:
  using Slot = std::function<void(Args...)>;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Keeps the receiver until the returned handle (or a ScopedConnection made of it) disconnects
  // it, or for the signal's life.
  Connection connect(Slot slot) {
    auto connected = std::make_shared<bool>(true);
    Connection connection{std::weak_ptr<bool>(connected)};
    _receivers.push_back({std::move(connected), std::make_shared<Slot>(std::move(slot))});
    return connection;
  }

  // Calls every connected receiver with the arguments.
  void notify(Args... arguments) const {
    prune();
    const auto receivers = _receivers;
    for (const auto& receiver : receivers)
      if (*receiver.connected) (*receiver.slot)(arguments...);
  }

  bool isConnected() const {
    prune();
    return !_receivers.empty();
  }

private:
  struct Receiver {
    std::shared_ptr<bool> connected;
    // Shared, so a receiver that disconnects itself is not destroyed while it runs.
    std::shared_ptr<Slot> slot;
  };

  // Forgets receivers whose connection ended.
  void prune() const {
    std::erase_if(_receivers, [](const Receiver& receiver) { return !*receiver.connected; });
  }

  mutable std::vector<Receiver> _receivers;
};

} // namespace tavrin
