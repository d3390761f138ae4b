// RelayConnection: one peer's websocket to the relay. It derives the socket address from the
// relay's base URL, authenticates with a bearer token, reconnects with `Backoff` after every loss,
// stops for good when the relay refuses the token, and reports everything through one bounded
// event queue. Sends go out in order, one write at a time.
//
// Threads: the connection owns one I/O thread, and every operation runs there one at a time
// (the single-threaded io_context is the strand). `start`, `stop`, `reconnectNow` and `send` are
// posted and return at once. Send completions and the event queue's wake-up hook are called on
// the I/O thread with no lock of the connection held.
#pragma once

#include "Ossel/transport/Backoff.hpp"
#include "Ossel/transport/RelayFrames.hpp"
#include "Ossel/transport/TlsClientContext.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace ossel {

enum class RelayConnectionState : std::uint8_t {
  disconnected,
  connecting,
  connected,
  unauthorized
};
std::string_view toString(RelayConnectionState state);

struct RelayEvent {
  std::variant<RelayConnectionState, RelayInbound> value;

  const RelayConnectionState* state() const { return std::get_if<RelayConnectionState>(&value); }
  const RelayInbound* frame() const { return std::get_if<RelayInbound>(&value); }
  bool operator==(const RelayEvent&) const = default;
};

// Errors of the relay link itself; transport errors (TLS, sockets, time-outs) keep their own
// categories.
enum class RelayLinkError {
  notConnected = 1, // a send with no socket
  closed,           // the socket went away before the send was written
};
const std::error_category& relayLinkCategory();
std::error_code make_error_code(RelayLinkError error);

// Holds the newest `capacity` events that the owner has not taken yet; older ones are dropped.
// Thread-safe. The wake-up hook runs after every push, on the pushing thread.
class RelayEventQueue {
public:
  static constexpr std::size_t capacity = 1024;

  void push(RelayEvent event);
  std::optional<RelayEvent> tryPop();
  // Waits up to `timeout` for an event.
  std::optional<RelayEvent> waitPop(std::chrono::milliseconds timeout);
  std::deque<RelayEvent> takeAll();
  std::size_t size() const;
  // How many events were dropped unread since the queue was made.
  std::size_t dropped() const;
  // Set before the connection starts; the hook typically posts a drain to the owner's executor.
  void setWakeup(std::function<void()> wakeup);

private:
  mutable std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<RelayEvent> _events;
  std::size_t _dropped = 0;
  std::function<void()> _wakeup;
};

struct RelayConnectionOptions {
  // The TLS settings for wss; absent means the system trust store alone.
  std::optional<TlsClientContext> tls;
  // Limit for opening a socket (DNS, TCP, TLS and the upgrade).
  std::chrono::milliseconds handshakeTimeout{60'000};
  // A ping goes out after half of this without a frame; a whole one without a frame is a loss.
  std::chrono::milliseconds idleTimeout{60'000};
  // Messages larger than this are read and thrown away (logged once per sender and minute);
  // the link stays open.
  std::size_t maxMessageSize = 1 << 20;
  // Told every back-off delay in seconds just before the pause starts (tests watch the policy).
  std::function<void(double)> pauseObserver;
};

class RelayConnection {
public:
  using SendHandler = std::function<void(std::error_code)>;

  RelayConnection(std::string_view relayBase, std::string token, Backoff backoff,
                  RelayConnectionOptions options = {});
  // Closes any socket and joins the I/O thread; pending sends complete with `closed`.
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // The websocket address for a relay base URL: "ws" for an "http" base, "wss" otherwise, the
  // path "/v1/ws", every other part as in the base.
  static std::string socketURL(std::string_view relayBase);

  const std::string& url() const { return _url; }
  RelayEventQueue& events() { return _events; }

  // Starts the connection loop unless one runs.
  void start();
  // Ends the loop and closes the socket (1000); reports `disconnected`.
  void stop();
  // With a loop running: drops the socket (1001) or ends the back-off pause, and reconnects at
  // once.
  void reconnectNow();
  // Sends one frame as a text message; `done` is called exactly once, with no error when the
  // frame was written. Without a socket it fails with `RelayLinkError::notConnected`.
  void send(RelayOutbound frame, SendHandler done = {});

  struct Impl;

private:
  std::string _url;
  RelayEventQueue _events;
  std::shared_ptr<Impl> _impl;
};

} // namespace ossel

template <> struct std::is_error_code_enum<ossel::RelayLinkError> : std::true_type {};
