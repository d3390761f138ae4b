// DesktopController: every callback and timer holds the controller weakly.
#include "Tavrin/unity/DesktopController.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::remote {

using ossel::Message;
using ossel::MessageKind;

// The callbacks below take weak_from_this, which gives a usable pointer only once a shared_ptr
// owns the object. That is why the object is made here and wired afterwards, in setBanner and
// attachUnity, not in the constructor.
std::shared_ptr<DesktopController> DesktopController::create(vantrel::Executor& mainThread,
                                                             QSettings& defaults,
                                                             std::optional<std::string> logPath,
                                                             Clock now) {
  return std::shared_ptr<DesktopController>(
      new DesktopController(mainThread, defaults, std::move(logPath), std::move(now)));
}

// An empty clock falls back to policyNow. The policy starts with the loaded settings and no
// stream; later changes must reach it through applySettings.
DesktopController::DesktopController(vantrel::Executor& mainThread, QSettings& defaults,
                                     std::optional<std::string> logPath, Clock now)
    : _mainThread(mainThread), _now(now ? std::move(now) : Clock(policyNow)), _store(defaults),
      _settings(_store.load()), _policy{_settings, std::nullopt}, _log(std::move(logPath)) {}

void DesktopController::setBanner(std::shared_ptr<SessionBanner> banner) {
  _banner = std::move(banner);
  _bannerStop = {};
  if (!_banner) return;
  // The banner's stop takes the same path as the Stop button in the settings tab, with the same
  // reason.
  _bannerStop = _banner->stopRequested.connect([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopActive(stoppedHere);
  });
}

void DesktopController::attachUnity(std::shared_ptr<UnityController> unity) {
  _unity = std::move(unity);
  // The handles for the former controller go first, also when the new one is null, so a repeated
  // call does not pile them up.
  _unityConnections.clear();
  if (!_unity) return;
  const std::weak_ptr<DesktopController> weak = weak_from_this();
  _unityConnections.push_back(_unity->stateChanged.connect([weak](const ossel::UnityState&) {
    if (auto self = weak.lock()) self->broadcastUnityState();
  }));
  _unityConnections.push_back(
      _unity->logsArrived.connect([weak](const std::vector<ossel::UnityLogEntry>& entries) {
        if (auto self = weak.lock()) self->broadcastUnityLogs(entries);
      }));
  _unityConnections.push_back(_unity->disconnected.connect([weak] {
    if (auto self = weak.lock()) self->unityDisconnected();
  }));
}

std::optional<std::string> DesktopController::activeStreamDeviceId() const {
  if (!_policy.stream) return std::nullopt;
  return _policy.stream->deviceId;
}

ossel::UnityState DesktopController::currentUnityState() const {
  // With the switch off the phones are told a default state, whatever the editor is doing.
  if (_settings.unityRemoteEnabled && _unity) return _unity->state();
  return {};
}

std::string DesktopController::nameOf(const std::string& deviceId) const {
  // The lookup may be unset or know no name; both give unknownDevice, so logs and banner have some
  // text.
  auto name = deviceName ? deviceName(deviceId) : std::nullopt;
  return name ? *name : std::string(unknownDevice);
}

// ----- Phone messages ---------------------------------------------------------------------------

void DesktopController::handleDeviceMessage(const Message& message, const std::string& deviceId) {
  const bool enabled = _settings.unityRemoteEnabled;
  switch (message.kind()) {
  case MessageKind::desktopStreamStart:
    startStream(*message.get<MessageKind::desktopStreamStart>(), deviceId);
    return;
  case MessageKind::desktopStreamAck: {
    const auto& ack = *message.get<MessageKind::desktopStreamAck>();
    // An ack counts only for the current stream of the same phone. One that names an earlier
    // stream id must not move the new stream's flow control.
    if (_policy.stream && _policy.stream->deviceId == deviceId &&
        _policy.stream->streamId == ack.streamId && _streamer) {
      _streamer->flow().acknowledge(ack.pts);
    }
    return;
  }
  case MessageKind::desktopStreamKeyframe:
    // This request is matched by phone alone, without a stream id.
    if (_policy.stream && _policy.stream->deviceId == deviceId && _streamer)
      _streamer->requestKeyframe();
    return;
  case MessageKind::desktopStreamStop:
    // No phone is passed on to endSession, so the one that asked gets no session message back; the
    // reason goes to the log.
    if (auto ended = _policy.endStream(deviceId))
      endSession("Stopped by " + nameOf(ended->deviceId) + ".", std::nullopt);
    return;
  case MessageKind::unityCommand: {
    if (!enabled) return deny(DesktopDenial::disabled, deviceId);
    if (!_unity || !_unity->state().connected) return sendNotConnected(deviceId);
    const auto action = message.get<MessageKind::unityCommand>()->action;
    // Reaches the editor only while it is attached; a reconnect grace swallows it.
    _unity->send(UnityOutbound{UnityOutbound::Command{action}});
    // The action's numeric value indexes the table, so the wire names must stand in the order of
    // the enum.
    const auto word = ossel::wireNames(ossel::WireTag<ossel::UnityAction>{})[std::size_t(action)];
    _log.append("unity " + std::string(word) + " device=" + nameOf(deviceId));
    return;
  }
  case MessageKind::unityViewport: {
    if (!enabled) return deny(DesktopDenial::disabled, deviceId);
    if (!_unity) return;
    const auto& size = *message.get<MessageKind::unityViewport>();
    // The phone's size is clamped before it reaches the editor; the raw numbers are not passed on.
    const auto clamped = ossel::UnityViewport::clamped(size.width, size.height);
    _unity->send(UnityOutbound{UnityOutbound::Viewport{clamped.width, clamped.height}});
    return;
  }
  case MessageKind::unityTouch:
    handleTouch(*message.get<MessageKind::unityTouch>(), deviceId);
    return;
  case MessageKind::unityLogsRequest: {
    if (!enabled) return deny(DesktopDenial::disabled, deviceId);
    // The byte budget bounds the reply. Without an editor controller an empty list is still sent,
    // so the request gets an answer.
    auto entries = _unity ? ossel::UnityLogEntry::newestFitting(
                                _unity->logs(), ossel::UnityLogEntry::logsByteBudget)
                          : std::vector<ossel::UnityLogEntry>{};
    send(Message::make<MessageKind::unityLogs>(std::move(entries)), deviceId);
    return;
  }
  default:
    return;
  }
}

void DesktopController::handleTouch(const ossel::UnityTouch& touch, const std::string& deviceId) {
  // One reading of the clock serves both the policy and the limiter, so they judge the touch at
  // the same moment.
  const auto now = _now();
  auto authorized = _policy.authorizeInput(touch.streamId, deviceId, touch.touches, now);
  if (!authorized) {
    // Invalid input is dropped without a reply; the other refusals go to deny, which may answer.
    if (authorized.error() != DesktopDenial::invalidInput) deny(authorized.error(), deviceId);
    return;
  }
  // The touch counted as input for the idle watch even when the limiter refuses it.
  if (!_limiter.allow(now)) return deny(DesktopDenial::rateLimited, deviceId);
  // The touches sent are those the policy returned, not the ones in the message.
  if (_unity) _unity->send(UnityOutbound{UnityOutbound::Touch{std::move(authorized->touches)}});
}

void DesktopController::deny(DesktopDenial denial, const std::string& deviceId) {
  const auto text = denialText(denial);
  // A denial without a text stays silent and does not reach shouldReply. For the others that call
  // decides by phone, denial and time, so a run of refused touches need not bring one error each.
  if (!text || !_denials.shouldReply(deviceId, denial, _now())) return;
  send(Message::make<MessageKind::error>(
           ossel::ProtocolError{std::string(wireCode(denial)), std::string(*text)}),
       deviceId);
}

// Goes out directly, without the shouldReply check that deny makes.
void DesktopController::sendNotConnected(const std::string& deviceId) {
  send(Message::make<MessageKind::error>(ossel::ProtocolError{
           "unity_disconnected", std::string(UnityBridgeError::notConnectedText)}),
       deviceId);
}

void DesktopController::sendSession(const std::string& deviceId, bool active,
                                    std::optional<std::string> reason) {
  send(Message::make<MessageKind::desktopSession>(
           ossel::DesktopSessionInfo{active, std::move(reason)}),
       deviceId);
}

// ----- Sessions ---------------------------------------------------------------------------------

void DesktopController::startStream(const ossel::StreamRequest& request,
                                    const std::string& deviceId) {
  // Copied before authorizeStart, which puts the new stream in the policy; afterwards the former
  // phone could no longer be told.
  const auto previous = _policy.stream;
  auto authorized = _policy.authorizeStart(request, deviceId, _now());
  if (!authorized) return deny(authorized.error(), deviceId);
  const ActiveStream stream = *authorized;
  if (!_unity || !_unity->state().connected) {
    // The policy already holds the new stream, so it has to be taken out again when no editor can
    // serve it.
    _policy.stream.reset();
    return sendNotConnected(deviceId);
  }
  if (previous) {
    if (_streamer) _streamer->stop();
    _streamer.reset();
    // If phone B starts while A plays, A is told that it was taken over and the log gets the line.
    // If A itself starts again, only its old streamer is replaced.
    if (previous->deviceId != deviceId) {
      sendSession(previous->deviceId, false, std::string(takenOver));
      _log.append("takeover from=" + nameOf(previous->deviceId) + " to=" + nameOf(deviceId));
    }
  }

  const std::weak_ptr<DesktopController> weak = weak_from_this();
  // The callback carries its stream id and phone along, so deliverOutput can tell output of this
  // stream from that of a later one.
  auto streamer = UnityStreamer::create(
      _mainThread, stream.streamId, _unity,
      [weak, streamId = stream.streamId, device = deviceId](const UnityStreamer::Output& output) {
        if (auto self = weak.lock()) self->deliverOutput(output, streamId, device);
      },
      isCongested);
  // Stored before start, so that a stop arriving during that call finds this streamer.
  _streamer = streamer;
  // A fresh limiter: touches of the previous session do not count against this one.
  _limiter = InputRateLimiter{};

  const bool started = streamer->start(stream.request.maxFPS, stream.request.maxEdge);
  // The session may have ended or changed hands during start, so the policy is asked again before
  // anything is announced.
  const bool current = _policy.stream && _policy.stream->streamId == stream.streamId;
  if (started) {
    if (!current || _streamer != streamer) {
      // Only the local streamer is stopped. The members may belong to a successor by now, so
      // endSession must not run here.
      streamer->stop();
      return;
    }
    const auto name = nameOf(deviceId);
    setViewerName(name);
    if (_banner) {
      _banner->show(name);
      _banner->postStartNotification(name);
    }
    // The phone hears of an active session only after the streamer has started and the session is
    // still its own.
    sendSession(deviceId, true, std::nullopt);
    _log.append("start device=" + name + " target=unity");
    startWatch();
    return;
  }
  if (!current) {
    streamer->stop();
    return;
  }
  _policy.stream.reset();
  // No phone is named here because the next line tells it why. With no reason given, a line is
  // logged only if a former session's viewer name is still set.
  endSession(std::nullopt, std::nullopt);
  sendSession(deviceId, false, std::string(UnityBridgeError::notConnectedText));
}

void DesktopController::deliverOutput(const UnityStreamer::Output& output,
                                      const std::string& streamId, const std::string& deviceId) {
  // Output of a session that ended or was taken over meanwhile goes nowhere.
  if (!_policy.stream || _policy.stream->streamId != streamId) return;
  // The configuration goes ahead of the frame that came with it.
  if (output.config)
    send(Message::make<MessageKind::desktopStreamConfig>(*output.config), deviceId);
  if (output.frame) send(Message::make<MessageKind::desktopStreamFrame>(*output.frame), deviceId);
}

void DesktopController::stop(std::string_view reason, const std::optional<std::string>& deviceId) {
  endSession(std::string(reason), deviceId);
}

void DesktopController::stopActive(std::string_view reason) {
  // The bridge stops at every reconnect and at quit; with no session there is nothing to end
  // and nothing to log.
  if (!_policy.stream && !_streamer && !_viewerName) return;
  // The stream leaves the policy before the streamer is stopped, so output that still arrives
  // during the stop is dropped by deliverOutput. The removed stream also names the phone to
  // notify.
  const auto removed = _policy.removeStream();
  endSession(std::string(reason),
             removed ? std::optional<std::string>(removed->deviceId) : std::nullopt);
}

void DesktopController::endSession(const std::optional<std::string>& reason,
                                   const std::optional<std::string>& notify) {
  if (_streamer) {
    _streamer->stop();
    _streamer.reset();
  }
  if (notify) sendSession(*notify, false, reason);
  // A stop without a reason is logged as "device" if a viewer was showing. With neither, as when a
  // first start fails, nothing is logged.
  if (reason || _viewerName) _log.append("stop reason=" + reason.value_or("device"));
  setViewerName(std::nullopt);
  if (_banner) _banner->hide();
  // Without this the old session's timer could go on into the next one.
  _watch.cancel();
  _watch = {};
}

void DesktopController::deviceDisconnected(const std::string& deviceId) {
  // The phone is gone, so no session message is addressed to it.
  if (auto ended = _policy.endStream(deviceId))
    endSession(nameOf(ended->deviceId) + " disconnected.", std::nullopt);
}

void DesktopController::setViewerName(std::optional<std::string> name) {
  // endSession clears the name even when none is set; the comparison spares the listeners a signal
  // without a change.
  if (_viewerName == name) return;
  _viewerName = std::move(name);
  viewerNameChanged.notify();
}

// ----- Limits -----------------------------------------------------------------------------------

void DesktopController::startWatch() {
  // The timer fires once and watch arms it again. Cancelling first keeps a single chain of checks.
  _watch.cancel();
  _watch = _mainThread.asyncAfter(watchInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->watch();
  });
}

void DesktopController::watch() {
  // Returning without a new timer ends the chain.
  if (!_policy.stream) return;
  const auto now = _now();
  const std::chrono::duration<double> idle = now - _policy.stream->lastInputAt;
  // The limit must be exceeded: at a timeout of 300, exactly 300 seconds without input still
  // passes. As this is checked once per interval, a session can outlast the limit by about that
  // long. Idleness is tested first and so gives the reason when both limits have passed.
  if (idle.count() > _settings.idleTimeout) return stopActive(endedIdle);
  // Counted from the start, so input does not extend it.
  if (now - _policy.stream->startedAt > sessionLimit) return stopActive(endedLimit);
  startWatch();
}

// ----- The editor -------------------------------------------------------------------------------

void DesktopController::broadcastUnityState() {
  broadcast(Message::make<MessageKind::unityState>(currentUnityState()));
  // For listeners on this computer, such as the settings tab; it fires whether or not the switch
  // is on.
  unityStateChanged.notify();
}

void DesktopController::broadcastUnityLogs(const std::vector<ossel::UnityLogEntry>& entries) {
  if (_settings.unityRemoteEnabled) broadcast(Message::make<MessageKind::unityLogs>(entries));
}

void DesktopController::unityDisconnected() {
  if (_policy.stream) stopActive(editorGone);
}

// ----- Settings ---------------------------------------------------------------------------------

void DesktopController::setUnityRemoteEnabled(bool enabled) {
  auto next = _settings;
  next.unityRemoteEnabled = enabled;
  applySettings(next);
}

void DesktopController::setIdleTimeout(double seconds) {
  // A NaN would pass through the max and min below unchanged and end up in the store.
  if (!std::isfinite(seconds)) return;
  auto next = _settings;
  // Kept between one minute and thirty: 30 becomes 60, 7200 becomes 1800, and 300 stays.
  next.idleTimeout = std::min(std::max(seconds, 60.0), 1800.0);
  applySettings(next);
}

void DesktopController::applySettings(const DesktopSettings& next) {
  // An unchanged value is neither saved, logged nor signalled, so a control that reports the
  // current state sets nothing off.
  if (next == _settings) return;
  _settings = next;
  _store.save(next);
  // The policy decides whether the change ends the running stream; if so, its phone is told that
  // the feature was turned off.
  if (auto ended = _policy.applySettings(next)) endSession(std::string(turnedOff), ended->deviceId);
  _log.append(std::string("settings unityRemote=") + (next.unityRemoteEnabled ? "true" : "false") +
              " idle=" + std::to_string(static_cast<std::int64_t>(next.idleTimeout)));
  // Comes after the new settings are in place and a session they end is over, so a redraw sees the
  // final state.
  settingsChanged.notify();
  broadcastState();
}

} // namespace tavrin::remote
