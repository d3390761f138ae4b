// The application's single owner of the Unity Editor link: the editor's state and log lines as
// phones see them, warnings and errors batched for phones, frames handed to whoever streams, and
// commands, viewport, capture and touches sent to the editor package. A short reconnect of the
// package keeps the phones' view steady (the reconnect grace).
#pragma once

#include "Ossel/protocol/UnityRecords.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/unity/UnityBridgeServer.hpp"
#include "Tavrin/unity/UnityWire.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct UnityBridgeError {
  static constexpr std::string_view notConnectedText =
      "Unity Editor isn't connected. Open the project with the Pellmoor Unity Bridge package "
      "installed.";
};

class UnityController : public std::enable_shared_from_this<UnityController> {
public:
  static constexpr std::size_t maxLogs = 200;
  static constexpr std::size_t maxUnsentLogs = 20;
  static constexpr std::chrono::milliseconds flushDelay{500};

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // Main thread only. The wall clock stamps log lines (replaceable in tests).
  static std::shared_ptr<UnityController> create(vantrel::Executor& mainThread,
                                                 std::chrono::nanoseconds reconnectGrace,
                                                 WallClock wallClock = nullptr);

  // Starts the socket server at the path; a failure is logged and leaves the controller idle.
  void start(const std::string& socketPath);
  // Stops and forgets the server; later sends are dropped.
  void stopServer();

  const ossel::UnityState& state() const { return _state; }
  const std::vector<ossel::UnityLogEntry>& logs() const { return _logs; }
  bool editorAttached() const { return _editorAttached; }
  UnityBridgeServer* server() const { return _server.get(); }

  void send(const UnityOutbound& message);

  // Takes the frame's pixels: the streamer moves them into its encode.
  std::function<void(UnityWire::Frame)> frameSink;
  Signal<const ossel::UnityState&> stateChanged;
  // A batch of log entries went out with the state's counts.
  Signal<const std::vector<ossel::UnityLogEntry>&> logsArrived;
  // The editor stayed away longer than the reconnect grace.
  Signal<> disconnected;

  // The server's callbacks, public so tests can drive the controller without a socket.
  void handleInbound(UnityBridgeServer::Inbound inbound);
  void connectionChanged(bool connected);
  // A packet as the wire carries it: JSON is parsed here, as the server's reader does.
  void handlePacket(UnityWire::Packet packet);

private:
  UnityController(vantrel::Executor& mainThread, std::chrono::nanoseconds reconnectGrace,
                  WallClock wallClock);

  void handle(const UnityInbound& message);
  void write(const UnityOutbound& message);
  void applyState(const ossel::UnityState& next);
  void queueLogForPhone(const ossel::UnityLogEntry& entry);
  void flushLogs();
  void resetLogBatch();

  vantrel::Executor& _mainThread;
  const std::chrono::nanoseconds _reconnectGrace;
  WallClock _wallClock;
  ossel::UnityState _state;
  vantrel::DelayedWork _graceTask;
  std::optional<UnityOutbound> _lastViewport;
  std::optional<UnityOutbound> _activeCapture;
  bool _editorAttached = false;
  std::vector<ossel::UnityLogEntry> _logs;
  std::unique_ptr<UnityBridgeServer> _server;
  std::vector<ossel::UnityLogEntry> _unsentLogs;
  std::int64_t _unsentErrors = 0;
  std::int64_t _unsentWarnings = 0;
  std::optional<vantrel::DelayedWork> _flushTask;
};

} // namespace tavrin
