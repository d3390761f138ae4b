// PhoneTerminals: watching a pane from a snapshot on, its live output, typing into it with a real
// Enter, and the size a watching phone imposes on it.
//
// Output of a session that sent nothing for the last outputInterval goes out on the next turn
// of the main thread, so an echo does not wait; later output gathers until outputInterval after
// that send, which keeps each session to about 30 messages a second per phone. A large burst
// goes in pieces of at most maxTermDataBytes, one message shared by every watching phone, and
// only while the outbox holds no more than the congestion line per watching phone; it resumes
// as the outbox drains. Past maxWaitingOutput waiting bytes a session's output is
// dropped and each watching phone gets a fresh snapshot instead, so it never sees a silent gap.
#include "Tavrin/relay/PhoneTerminals.hpp"

#include "Log/Log.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/RelayLog.hpp"
#include "Tavrin/relay/RelayOutbox.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>

namespace tavrin {

using namespace ossel;

namespace {

ProtocolError sessionNotFound() {
  return ProtocolError{"not_found", "Session not found"};
}

} // namespace

std::vector<std::uint8_t> PhoneTerminals::scrollbackTail(std::span<const std::uint8_t> bytes,
                                                         std::size_t limit) {
  if (bytes.size() <= limit) return {bytes.begin(), bytes.end()};
  const auto tail = bytes.subspan(bytes.size() - limit);
  const auto window = tail.first(std::min(lineSearchWindow, tail.size()));
  const auto lineFeed = std::find(window.begin(), window.end(), std::uint8_t{0x0A});
  if (lineFeed == window.end()) return {tail.begin(), tail.end()};
  return {tail.begin() + (lineFeed - window.begin()) + 1, tail.end()};
}

std::pair<std::span<const std::uint8_t>, bool>
PhoneTerminals::trimmingTrailingNewlines(std::span<const std::uint8_t> bytes) {
  bool trimmed = false;
  while (bytes.size() > 1 && (bytes.back() == 0x0A || bytes.back() == 0x0D)) {
    bytes = bytes.first(bytes.size() - 1);
    trimmed = true;
  }
  return {bytes, trimmed};
}

PhoneTerminals::PhoneTerminals(PhoneLink& link, SessionManager& manager,
                               vantrel::Executor& mainThread)
    : _link(link), _manager(manager), _mainThread(mainThread),
      _self(std::make_shared<PhoneTerminals*>(this)) {}

PhoneTerminals::~PhoneTerminals() {
  _self.reset();
  _flushTask.cancel();
}

void PhoneTerminals::handle(const Message& message, const std::optional<Uuid>& sessionId,
                            const std::string& deviceId) {
  switch (message.kind()) {
  case MessageKind::termSubscribe:
    subscribe(sessionId, deviceId);
    return;
  case MessageKind::termUnsubscribe:
    unsubscribe(sessionId, deviceId);
    return;
  case MessageKind::termInput:
    type(*message.get<MessageKind::termInput>(), sessionId);
    return;
  case MessageKind::termResize:
    resize(*message.get<MessageKind::termResize>(), sessionId, deviceId);
    return;
  default:
    return;
  }
}

// ----- Phones coming and going -------------------------------------------------------------------

void PhoneTerminals::deviceLinked(const std::string& deviceId) {
  releaseSizes(deviceId);
  _subscriptions[deviceId] = {};
}

void PhoneTerminals::deviceGone(const std::string& deviceId) {
  _subscriptions.erase(deviceId);
  releaseSizes(deviceId);
}

void PhoneTerminals::allDevicesGone() {
  _subscriptions.clear();
  for (const auto& [session, owner] : std::map(_sizeOwners)) releaseSizes(owner);
  _sizeOwners.clear();
}

void PhoneTerminals::releaseSizes(const std::string& deviceId) {
  for (const auto& [session, owner] : std::map(_sizeOwners)) {
    auto current = _sizeOwners.find(session);
    if (current == _sizeOwners.end() || current->second != deviceId) continue;
    _sizeOwners.erase(current);
    // The pane takes its own view's size back.
    _manager.setRemoteSize(std::nullopt, session);
  }
}

void PhoneTerminals::sessionClosed(const Uuid& sessionId) {
  _sizeOwners.erase(sessionId);
  _outputs.erase(sessionId);
  for (auto& [device, sessions] : _subscriptions) sessions.erase(sessionId);
}

// ----- Watching and typing -----------------------------------------------------------------------

void PhoneTerminals::subscribe(const std::optional<Uuid>& sessionId, const std::string& deviceId) {
  auto snapshot = sessionId ? _manager.terminalSnapshot(*sessionId) : std::nullopt;
  if (!snapshot) {
    _link.send(Message::make<MessageKind::error>(sessionNotFound()), std::nullopt, deviceId);
    return;
  }
  // Recorded before the snapshot is queued: every later output chunk follows it.
  _subscriptions[deviceId].insert(*sessionId);
  _link.send(
      Message::make<MessageKind::termSnapshot>(TermSnapshot{
          snapshot->columns, snapshot->rows, scrollbackTail(snapshot->bytes, snapshotBytes)}),
      *sessionId, deviceId);
}

void PhoneTerminals::unsubscribe(const std::optional<Uuid>& sessionId,
                                 const std::string& deviceId) {
  if (!sessionId) return;
  if (auto entry = _subscriptions.find(deviceId); entry != _subscriptions.end())
    entry->second.erase(*sessionId);
  releaseSizeOwner(*sessionId, deviceId);
}

void PhoneTerminals::releaseSizeOwner(const Uuid& sessionId, const std::string& deviceId) {
  auto owner = _sizeOwners.find(sessionId);
  if (owner == _sizeOwners.end() || owner->second != deviceId) return;
  _sizeOwners.erase(owner);
  _manager.setRemoteSize(std::nullopt, sessionId);
}

void PhoneTerminals::type(std::span<const std::uint8_t> bytes,
                          const std::optional<Uuid>& sessionId) {
  if (!sessionId || bytes.size() > maxInputBytes) return;
  const auto [text, trimmed] = trimmingTrailingNewlines(bytes);
  if (auto pane = _manager.pty(*sessionId)) pane->sendUserInput(text);
  if (trimmed) sendEnterLater(*sessionId);
}

void PhoneTerminals::sendEnterLater(const Uuid& sessionId) {
  // Programs that take a pasted line break for text still see a pressed Enter. Input that
  // arrives meanwhile is written before it.
  (void)_mainThread.asyncAfter(enterDelay, [weak = Weak(_self), sessionId] {
    auto self = weak.lock();
    if (!self) return;
    static constexpr std::uint8_t enter[] = {0x0D};
    if (auto pane = (*self)->_manager.pty(sessionId)) pane->sendUserInput(enter);
  });
}

void PhoneTerminals::resize(const TermSize& size, const std::optional<Uuid>& sessionId,
                            const std::string& deviceId) {
  if (!sessionId) return;
  // Only a phone that watches a terminal may size it.
  auto watched = _subscriptions.find(deviceId);
  if (watched == _subscriptions.end() || !watched->second.contains(*sessionId)) return;
  _sizeOwners[*sessionId] = deviceId;
  const TermSize clamped = size.clamped();
  _manager.setRemoteSize(PaneDimensions{clamped.cols, clamped.rows}, *sessionId);
}

// ----- Live output -------------------------------------------------------------------------------

bool PhoneTerminals::isWatched(const Uuid& sessionId) const {
  return std::any_of(_subscriptions.begin(), _subscriptions.end(),
                     [&](const auto& entry) { return entry.second.contains(sessionId); });
}

void PhoneTerminals::sessionDidOutput(const Uuid& sessionId, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !isWatched(sessionId)) return;
  OutputStream& stream = _outputs[sessionId];
  // The snapshot that ends a resynchronisation carries this output.
  if (stream.resync) return;
  if (stream.bytes.size() - stream.sent + bytes.size() > maxWaitingOutput) {
    stream.bytes = {};
    stream.sent = 0;
    stream.resync = true;
    logRelay(pellmoor::log::Level::notice,
             "phones fell behind a terminal's output; they get a fresh snapshot");
  } else {
    stream.bytes.insert(stream.bytes.end(), bytes.begin(), bytes.end());
  }
  scheduleFlush();
}

void PhoneTerminals::scheduleFlush() {
  if (outputCongested()) return; // outboxDidSend resumes
  const auto now = _mainThread.now();
  std::optional<vantrel::Executor::TimePoint> due;
  for (const auto& [session, stream] : _outputs) {
    const std::size_t waiting = stream.bytes.size() - stream.sent;
    if (waiting == 0 && !stream.resync) continue;
    auto at = stream.lastSent ? *stream.lastSent + outputInterval : now;
    if (waiting >= maxTermDataBytes) at = now;
    due = due ? std::min(*due, at) : at;
  }
  if (!due) return;
  if (_flushAt && *_flushAt <= *due) return;
  _flushTask.cancel();
  _flushAt = *due;
  const auto delay = std::max(*due - now, vantrel::Executor::Clock::duration::zero());
  _flushTask = _mainThread.asyncAfter(delay, [weak = Weak(_self)] {
    if (auto self = weak.lock()) (*self)->flushOutput();
  });
}

bool PhoneTerminals::outputCongested() const {
  // Every watching phone has its own lane in the outbox and gets its turns on the link, so
  // each has room for as many waiting frames as the link alone would.
  std::size_t watching = 0;
  for (const auto& [device, sessions] : _subscriptions) watching += !sessions.empty();
  return _link.outboxDepth() >
         RelayOutbox::congestionThreshold * static_cast<int>(std::max<std::size_t>(watching, 1));
}

void PhoneTerminals::outboxDidSend() {
  if (!_outputs.empty() && !outputCongested()) scheduleFlush();
}

void PhoneTerminals::flushOutput() {
  _flushTask.cancel();
  _flushAt.reset();
  const auto now = _mainThread.now();
  for (auto it = _outputs.begin(); it != _outputs.end();) {
    const Uuid session = it->first;
    OutputStream& stream = it->second;
    std::vector<std::string> devices;
    for (const auto& [device, sessions] : _subscriptions)
      if (sessions.contains(session)) devices.push_back(device);
    if (devices.empty()) {
      it = _outputs.erase(it);
      continue;
    }
    const std::size_t waiting = stream.bytes.size() - stream.sent;
    const bool due =
        !stream.lastSent || now >= *stream.lastSent + outputInterval || waiting >= maxTermDataBytes;
    if (!due || outputCongested()) {
      ++it;
      continue;
    }
    if (stream.resync) {
      stream.resync = false;
      stream.lastSent = now;
      if (auto snapshot = _manager.terminalSnapshot(session)) {
        const auto message = Message::make<MessageKind::termSnapshot>(TermSnapshot{
            snapshot->columns, snapshot->rows, scrollbackTail(snapshot->bytes, snapshotBytes)});
        for (const auto& device : devices) _link.send(message, session, device);
      }
    }
    while (stream.sent < stream.bytes.size() && !outputCongested()) {
      const std::size_t length = std::min(maxTermDataBytes, stream.bytes.size() - stream.sent);
      const auto piece = std::span(stream.bytes).subspan(stream.sent, length);
      // Encoded and sealed on worker threads, several phones side by side; the outbox keeps
      // each piece in its place, so the order and the congestion line hold.
      const auto message = std::make_shared<const Message>(
          Message::make<MessageKind::termData>(Bytes(piece.begin(), piece.end())));
      for (const auto& device : devices) _link.sendAside(message, session, device);
      stream.sent += length;
      stream.lastSent = now;
    }
    if (stream.sent == stream.bytes.size()) {
      stream.bytes.clear();
      stream.sent = 0;
    } else if (stream.sent >= stream.bytes.size() / 2) {
      // Compacted now and then, not per piece: a long backlog is not moved again and again.
      stream.bytes.erase(stream.bytes.begin(),
                         stream.bytes.begin() + static_cast<std::ptrdiff_t>(stream.sent));
      stream.sent = 0;
    }
    ++it;
  }
  scheduleFlush();
}

} // namespace tavrin
