// The local endpoint for the Unity Editor package: a Unix-domain stream socket serving one
// client at a time (the newest wins), an accept thread, a read thread per client that also
// parses the JSON messages, one serial write queue, and every message, frame and connection
// change handed to the main thread in order, a few at a time.
#pragma once

#include "Tavrin/unity/UnityWire.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace tavrin {

class UnityBridgeServer {
public:
  // A JSON packet parsed into its message on the reader thread (one that does not parse is
  // dropped there), or a frame.
  using Inbound = std::variant<UnityInbound, UnityWire::Frame>;
  using PacketHandler = std::function<void(Inbound)>;
  using ConnectionHandler = std::function<void(bool)>;

  // At most this many frames wait for the main thread per client; a newer one drops the oldest.
  static constexpr std::size_t maxQueuedFrames = 2;
  // Reading pauses while messages parsed from this many bytes of JSON wait for the main thread.
  static constexpr std::size_t maxQueuedJsonBytes = 8 << 20;
  // One main-thread task hands over at most this many messages, then yields to the window.
  static constexpr std::size_t maxDeliveriesPerTask = 64;
  static constexpr std::size_t readBufferSize = 262'144;

  // Opens nothing. The handlers run on the main executor, never after stop().
  UnityBridgeServer(std::string path, vantrel::Executor& mainThread, PacketHandler onPacket,
                    ConnectionHandler onConnection);
  ~UnityBridgeServer();
  UnityBridgeServer(const UnityBridgeServer&) = delete;
  UnityBridgeServer& operator=(const UnityBridgeServer&) = delete;

  // Replaces any file at the path, binds a 0600 socket and starts accepting. A path of
  // sizeof(sun_path) bytes or more fails with ENAMETOOLONG.
  std::error_code start();
  // Queues framed bytes for whichever client is current when they are written.
  void send(std::vector<std::uint8_t> bytes);
  // Stops accepting, drops the client without a connection callback, joins every thread and
  // removes the socket file. Idempotent.
  void stop();

  const std::string& path() const { return _path; }

private:
  struct State;
  std::string _path;
  std::shared_ptr<State> _state;
};

} // namespace tavrin
