// Unity controller: main thread only; timers hold the controller weakly.
#include "Tavrin/unity/UnityController.hpp"

#include "Log/Log.hpp"

namespace tavrin {

std::shared_ptr<UnityController> UnityController::create(vantrel::Executor& mainThread,
                                                         std::chrono::nanoseconds reconnectGrace,
                                                         WallClock wallClock) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because the callbacks and timers rely on weak_from_this().
  return std::shared_ptr<UnityController>(
      new UnityController(mainThread, reconnectGrace, std::move(wallClock)));
}

UnityController::UnityController(vantrel::Executor& mainThread,
                                 std::chrono::nanoseconds reconnectGrace, WallClock wallClock)
    : _mainThread(mainThread), _reconnectGrace(reconnectGrace),
      _wallClock(wallClock ? std::move(wallClock)
                           : [] { return std::chrono::system_clock::now(); }) {}

void UnityController::start(const std::string& socketPath) {
  // The controller owns the server and the server holds these handlers, so a strong pointer here
  // would form a cycle.
  std::weak_ptr<UnityController> weak = weak_from_this();
  auto server = std::make_unique<UnityBridgeServer>(
      socketPath, _mainThread,
      [weak](UnityBridgeServer::Inbound inbound) {
        if (auto self = weak.lock()) {
          self->handleInbound(std::move(inbound));
        }
      },
      [weak](bool connected) {
        if (auto self = weak.lock()) {
          self->connectionChanged(connected);
        }
      });
  if (const std::error_code error = server->start()) {
    pellmoor::log::write("pellmoor", "unity", pellmoor::log::Level::error,
                         "Unity bridge socket failed", {{"error", error.message()}});
    return;
  }
  // Stored only once start() succeeded; otherwise _server stays null and write() drops everything.
  _server = std::move(server);
}

void UnityController::stopServer() {
  if (_server) {
    _server->stop();
    _server.reset();
  }
}

// Viewport and enabled capture are remembered even while no editor is attached, and handle()
// replays them on the next Hello. A disabled capture clears the memory. Anything else sent while
// detached is lost.
void UnityController::send(const UnityOutbound& message) {
  if (std::holds_alternative<UnityOutbound::Viewport>(message.message)) {
    _lastViewport = message;
  } else if (const auto* capture = std::get_if<UnityOutbound::Capture>(&message.message)) {
    _activeCapture = capture->enabled ? std::optional(message) : std::nullopt;
  }
  if (_editorAttached) {
    write(message);
  }
}

void UnityController::write(const UnityOutbound& message) {
  if (!_server) {
    return;
  }
  auto packet = message.packet();
  if (!packet.empty()) {
    _server->send(std::move(packet));
  }
}

void UnityController::handleInbound(UnityBridgeServer::Inbound inbound) {
  if (auto* frame = std::get_if<UnityWire::Frame>(&inbound)) {
    // Without a sink, frames are dropped; UnityStreamer sets one while it streams.
    if (frameSink) {
      frameSink(std::move(*frame));
    }
    return;
  }
  handle(std::get<UnityInbound>(inbound));
}

void UnityController::handlePacket(UnityWire::Packet packet) {
  if (auto* frame = std::get_if<UnityWire::Frame>(&packet)) {
    handleInbound(std::move(*frame));
    return;
  }
  std::optional<UnityInbound> message;
  {
    // The packet's bytes go before the message is applied, so a large text is held once.
    const auto payload = std::move(std::get<UnityWire::JsonPacket>(packet).payload);
    message = UnityInbound::parse(payload);
  }
  if (message) {
    handleInbound(std::move(*message));
  }
}

void UnityController::applyState(const ossel::UnityState& next) {
  if (next == _state) {
    return;
  }
  _state = next;
  // _state is assigned first, so a listener calling state() sees the new value. Equal states
  // return above without a notification.
  stateChanged.notify(_state);
}

void UnityController::handle(const UnityInbound& message) {
  if (const auto* hello = std::get_if<UnityInbound::Hello>(&message.message)) {
    // Read before _state changes. During the reconnect grace _state still says connected, so a
    // Hello from the same project keeps logs, counts and state, and phones notice nothing.
    const bool sameProject = _state.connected && _state.project == hello->project;
    _editorAttached = true;
    _graceTask.cancel();
    if (!sameProject) {
      _logs.clear();
      resetLogBatch();
    }
    // Replayed on each Hello, even for the same project, straight through write() so the
    // remembered copies stay untouched.
    if (_lastViewport) {
      write(*_lastViewport);
    }
    if (_activeCapture) {
      write(*_activeCapture);
    }
    if (!sameProject) {
      // Starts from a default state rather than a copy, so counts and play flags of the previous
      // project don't carry over.
      ossel::UnityState next;
      next.connected = true;
      next.project = hello->project;
      next.unityVersion = hello->unityVersion;
      applyState(next);
    }
  } else if (const auto* state = std::get_if<UnityInbound::State>(&message.message)) {
    ossel::UnityState next = _state;
    next.playing = state->playing;
    next.paused = state->paused;
    next.compiling = state->compiling;
    next.gameWidth = state->gameWidth;
    next.gameHeight = state->gameHeight;
    applyState(next);
  } else if (const auto* log = std::get_if<UnityInbound::Log>(&message.message)) {
    ossel::UnityLogEntry entry(
        log->level, log->message,
        log->stack ? std::optional<std::string_view>(*log->stack) : std::nullopt, _wallClock());
    _logs.push_back(entry);
    if (_logs.size() > maxLogs) {
      // Drops the oldest: with 201 entries, one goes and 200 stay.
      _logs.erase(_logs.begin(), _logs.end() - maxLogs);
    }
    // Plain log lines stay in _logs only and never reach the phone batch.
    if (log->level != ossel::UnityLogLevel::log) {
      queueLogForPhone(entry);
    }
  } else if (const auto* applied = std::get_if<UnityInbound::ViewportApplied>(&message.message)) {
    ossel::UnityState next = _state;
    next.gameWidth = applied->width;
    next.gameHeight = applied->height;
    applyState(next);
  }
}

void UnityController::queueLogForPhone(const ossel::UnityLogEntry& entry) {
  using ossel::UnityLogLevel;
  // Counted before the trim below: 30 errors within one batch leave 20 queued entries but still
  // add 30 to errorCount.
  if (entry.level == UnityLogLevel::warning) {
    ++_unsentWarnings;
  } else {
    ++_unsentErrors;
  }
  _unsentLogs.push_back(entry);
  if (_unsentLogs.size() > maxUnsentLogs) {
    _unsentLogs.erase(_unsentLogs.begin(), _unsentLogs.end() - maxUnsentLogs);
  }
  // The first entry arms the timer and later ones join it, so a steady stream of logs cannot
  // postpone the flush.
  if (!_flushTask) {
    std::weak_ptr<UnityController> weak = weak_from_this();
    _flushTask = _mainThread.asyncAfter(flushDelay, [weak] {
      if (auto self = weak.lock()) {
        self->flushLogs();
      }
    });
  }
}

void UnityController::flushLogs() {
  // Cleared first, since queueLogForPhone() arms a new timer only while this is empty.
  _flushTask.reset();
  auto batch =
      ossel::UnityLogEntry::newestFitting(_unsentLogs, ossel::UnityLogEntry::logsByteBudget);
  const std::int64_t errors = std::exchange(_unsentErrors, 0);
  const std::int64_t warnings = std::exchange(_unsentWarnings, 0);
  _unsentLogs.clear();
  ossel::UnityState next = _state;
  next.errorCount += errors;
  next.warningCount += warnings;
  // State goes out before the entries, so logsArrived listeners already see counts that include
  // them.
  applyState(next);
  if (!batch.empty()) {
    logsArrived.notify(batch);
  }
}

void UnityController::resetLogBatch() {
  if (_flushTask) {
    // Left running, the old timer would flush the next batch early.
    _flushTask->cancel();
    _flushTask.reset();
  }
  _unsentLogs.clear();
  _unsentErrors = 0;
  _unsentWarnings = 0;
}

void UnityController::connectionChanged(bool connected) {
  // A connection alone attaches nothing; that waits for Hello.
  if (connected) {
    return;
  }
  // Sending stops at once, while _state stays as it was until the grace runs out.
  _editorAttached = false;
  // A repeated disconnect restarts the grace from the latest one.
  _graceTask.cancel();
  std::weak_ptr<UnityController> weak = weak_from_this();
  _graceTask = _mainThread.asyncAfter(_reconnectGrace, [weak] {
    auto self = weak.lock();
    if (!self || self->_editorAttached) {
      return;
    }
    // The capture is forgotten so a later Hello won't resume it, whereas _lastViewport is kept and
    // replayed.
    self->_activeCapture.reset();
    self->resetLogBatch();
    self->applyState(ossel::UnityState{});
    self->disconnected.notify();
  });
}

} // namespace tavrin
