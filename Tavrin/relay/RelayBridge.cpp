// RelayBridge: the object, its observed properties, the relay link, the outbox and sending, and
// the link's side of the pairing.
#include "Tavrin/relay/RelayBridge.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Tavrin/relay/PhoneChat.hpp"
#include "Tavrin/relay/PhoneDesktop.hpp"
#include "Tavrin/relay/PhoneFolders.hpp"
#include "Tavrin/relay/PhoneGit.hpp"
#include "Tavrin/relay/PhonePermissions.hpp"
#include "Tavrin/relay/PhoneTerminals.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/relay/RelayLog.hpp"
#include "Tavrin/relay/RelayOutbox.hpp"
#include "Tavrin/relay/WorkerThreads.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>

namespace tavrin {

using namespace ossel;

namespace {

// Keeps one relay connection for the stored pairing and carries messages between it and the parts
// that serve phones. The stored identity is read first and then connected; events queued by the
// link are drained on the main thread into status changes, presence and received frames. An
// outgoing message is encoded, sealed in its phone's channel and put in the outbox, and each
// finished frame lets terminals and chat go on. A send needs both a channel for the phone and an
// open outbox. Tasks the bridge posts to the main thread hold it weakly and do nothing once it is
// gone.
std::size_t digits(std::uint64_t value) {
  std::size_t count = 1;
  // Zero skips the loop and counts as one digit, as it is written; 1234 is divided three times and
  // gives 4.
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

// The box frame's size for a plaintext without the "\/" escapes of its base64, which only the
// sealed bytes decide: {"c":"<base64>","k":"box","n":<counter>}.
std::size_t unescapedFrameSize(std::size_t plaintext, std::uint64_t counter) {
  // Base64 turns every started group of 3 bytes into 4 characters. If plaintext and overhead make
  // 100 bytes, that is 4 * 34 = 136; with counter 12 the frame has 6 + 136 + 16 + 2 + 1 = 161
  // bytes.
  const std::size_t base64 = 4 * ((plaintext + crypto::boxOverhead + 2) / 3);
  return 6 + base64 + 16 + digits(counter) + 1;
}

// Frames sealed on worker threads come back to the main thread.
RelayOutbox::Poster postingTo(vantrel::Executor& executor) {
  // Holds the executor by reference, so the executor has to outlive whoever keeps this function.
  return [&executor](std::function<void()> task) { executor.async(std::move(task)); };
}

} // namespace

std::string_view toString(RelayBridge::Status status) {
  switch (status) {
  case RelayBridge::Status::notPaired:
    return "notPaired";
  case RelayBridge::Status::connecting:
    return "connecting";
  case RelayBridge::Status::connected:
    return "connected";
  case RelayBridge::Status::offline:
    return "offline";
  }
  // Reached only by a value that none of the cases names.
  return "";
}

std::string_view toString(PhoneLink::SendOutcome outcome) {
  switch (outcome) {
  case PhoneLink::SendOutcome::queued:
    return "queued";
  case PhoneLink::SendOutcome::noChannel:
    return "noChannel";
  case PhoneLink::SendOutcome::sealFailed:
    return "sealFailed";
  case PhoneLink::SendOutcome::tooLarge:
    return "tooLarge";
  case PhoneLink::SendOutcome::noOutbox:
    return "noOutbox";
  }
  return "";
}

// The outbox's send function reads the connection and the weak handle when a frame goes out, not
// when it is built, so it can be set up before there is a link. The parts are made in order of
// need: the workers exist before folders and chat, which run on them, and folders before chat,
// which takes the folder store.
RelayBridge::RelayBridge(SessionManager& manager, RemoteIdentityStore store, Settings& defaults,
                         vantrel::Executor& mainThread, Options options)
    : _manager(manager), _mainThread(mainThread),
      _options(std::make_unique<const Options>(std::move(options))),
      _outbox(
          std::make_unique<RelayOutbox>([this](RelayOutbound frame, std::function<void()> done) {
            // Completions come back through the main thread, one at a time.
            auto complete = [weak = Weak(_self), executor = &_mainThread,
                             done = std::move(done)](std::error_code) {
              executor->async([weak, done] {
                if (auto self = weak.lock()) {
                  // The outbox hears of the finished frame first, so terminals and chat judge
                  // congestion after it has been told. The error code is ignored: a failed send
                  // ends its frame just as a good one does.
                  done();
                  (*self)->outboxDidSend();
                }
              });
            };
            // With no connection the frame is dropped but still completed, or the outbox would go
            // on waiting for it. The completion is posted, so it does not run inside the outbox's
            // own call.
            if (!_connection) {
              complete({});
              return;
            }
            _connection->send(std::move(frame), std::move(complete));
          })),
      _workers(std::make_unique<WorkerThreads>()), _self(std::make_shared<RelayBridge*>(this)) {
  _outbox->setPoster(postingTo(mainThread));
  _pairing = std::make_unique<PhonePairing>(static_cast<PairingLink&>(*this), std::move(store),
                                            defaults, mainThread, *_options);
  PhoneLink& link = *this;
  _terminals = std::make_unique<PhoneTerminals>(link, manager, mainThread);
  _folders = std::make_unique<PhoneFolders>(link, manager, defaults, mainThread, *_workers,
                                            _options->homeFolder);
  _git = std::make_unique<PhoneGit>(link, manager, mainThread, _options->git);
  _chat = std::make_unique<PhoneChat>(
      link, manager, mainThread, *_workers, _folders->store(),
      PhoneChat::Options{_options->mediaHelper, _options->uploadFreeSpace, _options->clock});
  _permissions = std::make_unique<PhonePermissions>(link, manager, defaults);
  _desktop = std::make_unique<PhoneDesktop>(link, mainThread);
}

RelayBridge::~RelayBridge() {
  // Goes first, so that tasks still queued on the main thread find the handle expired and leave
  // the half-destroyed bridge alone.
  _self.reset();
  disconnect();
  // What still runs on a worker ends before the parts its results are handed to.
  _workers.reset();
}

RemoteFolderStore& RelayBridge::folderStore() {
  return _folders->store();
}

void RelayBridge::attachDesktop(std::shared_ptr<DesktopController> controller) {
  _desktop->attach(std::move(controller));
}

void RelayBridge::outboxDidSend() {
  _terminals->outboxDidSend();
  _chat->outboxDidSend();
}

void RelayBridge::deviceGone(const std::string& deviceId) {
  _terminals->deviceGone(deviceId);
  _desktop->deviceGone(deviceId);
  _chat->deviceGone(deviceId);
}

std::optional<std::string> RelayBridge::deviceName(const std::string& deviceId) const {
  return _pairing->deviceName(deviceId);
}

void RelayBridge::alertUser(const std::string& title, const std::string& body) {
  // Raising may be refused (Wayland), so a notification says it too.
  if (raiseMainWindow) raiseMainWindow();
  if (postNotification) postNotification(title, body);
}

// The link goes down before channels and identity are dropped, so nothing more is sent under a
// pairing that is being forgotten. An error to show the user has to be set by the caller, as
// onUnauthorized does.
void RelayBridge::resetPairing() {
  disconnect();
  _channels.reset();
  // Every pane a phone sized takes its own view's size back.
  _terminals->allDevicesGone();
  _pairing->forget();
  setStatus(Status::notPaired);
}

std::chrono::system_clock::time_point RelayBridge::now() const {
  return _options->clock ? _options->clock() : std::chrono::system_clock::now();
}

// Runs the task on a later turn of the main thread, and drops it if the bridge is gone by then.
void RelayBridge::post(std::function<void(RelayBridge&)> task) {
  _mainThread.async([weak = Weak(_self), task = std::move(task)] {
    if (auto self = weak.lock()) task(**self);
  });
}

// ----- Observed properties -----------------------------------------------------------------------

void RelayBridge::setStatus(Status status) {
  // An equal value notifies nobody, so callers may set the status freely. The value is stored
  // before the notification, so a listener that reads it back sees the new one; the online devices
  // and the last error follow the same rule.
  if (_status == status) return;
  _status = status;
  statusChanged.notify();
}

void RelayBridge::setOnlineDevices(std::set<std::string> devices) {
  if (_onlineDevices == devices) return;
  _onlineDevices = std::move(devices);
  onlineDevicesChanged.notify();
}

void RelayBridge::setLastError(std::optional<std::string> text) {
  if (_lastError == text) return;
  _lastError = std::move(text);
  lastErrorChanged.notify();
}

void RelayBridge::setError(std::string text) {
  // Logged before the text is moved into the property. Repeating the same error logs it again but
  // does not notify listeners.
  logRelay(pellmoor::log::Level::error, text);
  setLastError(std::move(text));
}

// ----- The link ----------------------------------------------------------------------------------

void RelayBridge::start() {
  // The read may wait on the keyring's unlock prompt, so it runs on the keyring's thread; the
  // pairing part (owned here) hands the answer back only while it lives.
  _pairing->loadStored([this](const PhonePairing::LoadResult& loaded) { started(loaded); });
}

void RelayBridge::started(const PhonePairing::LoadResult& loaded) {
  // A pairing made while the keyring was asked is newer than what it held.
  if (_pairing->identity()) return;
  if (!loaded) {
    if (loaded.error().kind == SecretStoreError::Kind::decoding) {
      // One bad item must not block pairing again.
      _pairing->removeStored();
      return;
    }
    if (loaded.error().kind == SecretStoreError::Kind::unexpectedStatus &&
        loaded.error().status == SecretStoreStatus::noService) {
      // Nothing to read and nowhere to keep a pairing until a Secret Service runs.
      std::string text = loaded.error().sentence() + " Phones cannot pair.";
      logRelay(pellmoor::log::Level::warning, text);
      setLastError(std::move(text));
      return;
    }
    setError(loaded.error().sentence());
    return;
  }
  // A read can succeed and still hold no pairing: the outer value is the result, the inner one the
  // optional identity. In that case nothing is connected and the status stays as it was.
  if (*loaded) connect(**loaded);
}

void RelayBridge::connect(const RemoteIdentity& identity) {
  // A pairing has one link at a time, so the old one is stopped before anything of the new one is
  // built.
  disconnect();
  auto key = PrivateKey::fromRaw(identity.desktopPrivateKey.view());
  if (!key) {
    setError("This computer's stored key is invalid; pair again.");
    // The link is already down.
    if (_status != Status::notPaired) setStatus(Status::offline);
    return;
  }
  std::set<Bytes> revoked(identity.revokedKeys.begin(), identity.revokedKeys.end());
  _channels.emplace(std::move(*key), identity.pairId, identity.pairingWindow,
                    identity.pinnedDevices, std::move(revoked));
  _pairing->setIdentity(identity);

  RelayConnectionOptions options;
  options.tls = _options->tls;
  _connection = std::make_shared<RelayConnection>(identity.relay.text(), identity.desktopToken,
                                                  _options->backoff, options);
  // Serves only as a mark for drainEvents to compare with the current connection. It is never
  // followed, so a late wake-up may carry the pointer of a connection that no longer exists.
  const RelayConnection* link = _connection.get();
  _connection->events().setWakeup([weak = Weak(_self), executor = &_mainThread, link] {
    executor->async([weak, link] {
      if (auto self = weak.lock()) (*self)->drainEvents(link);
    });
  });
  setStatus(Status::connecting);
  // The disconnect above closed the outbox. Until it is open again, send answers noOutbox and
  // sendAside returns without a word.
  _outbox->open();
  _connection->start();
  _pairing->refreshDevices();
}

// Works with or without a connection, since connect, resetPairing and the destructor call it in
// either state. Desktop and chat are stopped while the outbox is still open. The status is left
// alone; each caller sets the one that fits.
void RelayBridge::disconnect() {
  _desktop->linkDown(stopReason);
  _chat->stop();
  // A retry left over from a refused link would otherwise call start on the connection that
  // replaces it.
  _reauthorize.cancel();
  _outbox->close();
  if (_connection) {
    _connection->stop();
    // Joins the link's thread; its queued events are never read.
    _connection.reset();
  }
}

void RelayBridge::drainEvents(const RelayConnection* connection) {
  // A wake-up of a connection that was replaced meanwhile; a new one at the same address drains
  // its own queue, which is harmless.
  while (_connection && _connection.get() == connection) {
    // One wake-up empties the queue, so a later one may find nothing and just return. The loop
    // looks at the connection again before each event, because handling one may lead to the
    // connection being dropped.
    auto event = _connection->events().tryPop();
    if (!event) return;
    handleRelayEvent(*event);
  }
}

// An event carries either a frame or a state, so the state is read only once the frame is ruled
// out.
void RelayBridge::handleRelayEvent(const RelayEvent& event) {
  if (const auto* frame = event.frame()) {
    handleRelayFrame(*frame);
    return;
  }
  switch (*event.state()) {
  case RelayConnectionState::connecting:
    setStatus(Status::connecting);
    break;
  case RelayConnectionState::connected:
    setStatus(Status::connected);
    // Every connect tells the relay the counts afresh.
    _lastActivityCounts.reset();
    publishActivity();
    break;
  case RelayConnectionState::disconnected:
    setStatus(Status::offline);
    // Who is online is unknown without a link; the next welcome frame fills the set again.
    setOnlineDevices({});
    _terminals->allDevicesGone();
    // Has to come before the channels are dropped: linkedDevices lists the open channels and would
    // then return nobody.
    for (const auto& device : linkedDevices()) _desktop->deviceGone(device);
    // Every phone handshakes again before anything more is sent to it.
    if (_channels) _channels->dropAllChannels();
    break;
  case RelayConnectionState::unauthorized:
    onUnauthorized();
    break;
  }
}

void RelayBridge::onUnauthorized() {
  // A proxy or captive portal may refuse the upgrade too; only the relay's own REST answer
  // about this pair ends the pairing.
  _pairing->checkPair([this](bool refused) {
    if (refused) {
      resetPairing();
      setError("This computer's pairing expired on the relay. Show a new pairing code to pair "
               "again.");
      return;
    }
    setStatus(Status::offline);
    setError("The relay refused the connection. Trying again in a minute.");
    // The connection object is kept after a refusal and started again as it is. The check for it
    // covers a link taken down in the meantime.
    _reauthorize = _mainThread.asyncAfter(_options->reauthorizeDelay, [weak = Weak(_self)] {
      auto again = weak.lock();
      if (again && (*again)->_connection) (*again)->_connection->start();
    });
  });
}

void RelayBridge::handleRelayFrame(const RelayInbound& frame) {
  if (const auto* welcome = frame.get<RelayInbound::Welcome>()) {
    // A welcome gives the whole picture, so this set replaces the old one instead of being merged
    // into it. Peers that are not phones, or are offline, are left out.
    std::set<std::string> online;
    for (const auto& peer : welcome->peers)
      if (peer.role == RelayRole::device && peer.online) online.insert(peer.id);
    setOnlineDevices(std::move(online));
  } else if (const auto* msg = frame.get<RelayInbound::Msg>()) {
    receiveFrame(
        std::string_view(reinterpret_cast<const char*>(msg->payload.data()), msg->payload.size()),
        msg->from);
  } else if (const auto* presence = frame.get<RelayInbound::Presence>()) {
    const RelayPeer& peer = presence->peer;
    if (peer.role == RelayRole::desktop) return;
    // Changed as a copy, because setOnlineDevices compares it with the current set to tell whether
    // listeners need to hear of it.
    auto online = _onlineDevices;
    if (peer.online) {
      online.insert(peer.id);
      setOnlineDevices(std::move(online));
    } else {
      online.erase(peer.id);
      setOnlineDevices(std::move(online));
      // A phone that went offline loses its channel, so sending to it gives noChannel until a new
      // one is opened. The parts are told afterwards and release what they held for it.
      if (_channels) _channels->dropChannel(peer.id);
      deviceGone(peer.id);
    }
    _pairing->refreshDevices();
  } else if (const auto* error = frame.get<RelayInbound::Error>()) {
    logRelay(pellmoor::log::Level::error, "relay error " + error->code + ": " + error->message);
  }
}

// ----- Sending -----------------------------------------------------------------------------------

RelayBridge::SendOutcome RelayBridge::send(const Message& message, std::optional<Uuid> sessionId,
                                           const std::string& deviceId) {
  if (!_channels) return SendOutcome::noChannel;
  const auto channel = _channels->channels().find(deviceId);
  if (channel == _channels->channels().end()) {
    logRelay(pellmoor::log::Level::error, "seal failed for device: noChannel");
    return SendOutcome::noChannel;
  }
  auto json = EnvelopeCodec::encodeReused(
      _options->envelopeId ? _options->envelopeId() : Uuid::random(), sessionId, message);
  if (!json) {
    logRelay(pellmoor::log::Level::error, "seal failed for device: " + json.error().describe());
    return SendOutcome::sealFailed;
  }
  auto tooLarge = [&](std::size_t size) {
    logRelay(pellmoor::log::Level::error, "dropped " + std::string(message.type()) + ": " +
                                              std::to_string(size) +
                                              " bytes sealed is over the relay limit");
    return SendOutcome::tooLarge;
  };
  // Sized before sealing, so a message refused for its size costs no counter.
  const std::size_t least = unescapedFrameSize(json->size(), channel->second.sendCounter() + 1);
  if (least > maxSealedBytes) return tooLarge(least);
  auto sealed = _channels->sealReused(asBytes(*json), deviceId);
  if (!sealed) {
    logRelay(pellmoor::log::Level::error, "seal failed for device: " + describe(sealed.error()));
    return SendOutcome::sealFailed;
  }
  // Each slash in the base64 costs one more byte: a frame estimated 10 bytes under the limit but
  // holding 12 slashes is caught only here.
  if (sealed->frame.size() > maxSealedBytes) return tooLarge(sealed->frame.size());
  // Committed only once the size is accepted, so a frame refused above leaves the channel's
  // counter where it was. An outbox that turns out to be closed below does not undo it.
  _channels->commitSend(deviceId, sealed->counter);
  Bytes payload(sealed->frame.begin(), sealed->frame.end());
  if (!enqueue(RelayOutbound::Msg{deviceId, std::move(payload)})) return SendOutcome::noOutbox;
  return SendOutcome::queued;
}

void RelayBridge::sendAside(std::shared_ptr<const Message> message, std::optional<Uuid> sessionId,
                            const std::string& deviceId) {
  // Failures here have no outcome to return: a closed outbox or missing channels end the call
  // silently, the later ones are logged.
  if (!_channels || !_outbox->isOpen()) return;
  // Taken on the main thread, so that the worker seals with what was reserved here and never
  // touches the shared channels.
  auto channel = _channels->reserveSend(deviceId);
  if (!channel) {
    logRelay(pellmoor::log::Level::error, "seal failed for device: " + describe(channel.error()));
    return;
  }
  // Phones watching the same output share one message; each worker writes and seals its phone's
  // frame in memory it keeps from frame to frame, and only the frame that leaves is copied.
  auto make = [id = _options->envelopeId ? _options->envelopeId() : Uuid::random(), sessionId,
               message = std::move(message), channel = std::move(*channel),
               deviceId]() mutable -> std::optional<RelayOutbound> {
    auto json = EnvelopeCodec::encodeReused(id, sessionId, *message);
    if (!json) {
      logRelay(pellmoor::log::Level::error, "seal failed for device: " + json.error().describe());
      return std::nullopt;
    }
    // One buffer per worker thread, so phones sealed side by side do not write over each other.
    thread_local Bytes ciphertext;
    auto counter = channel.sealInto(asBytes(*json), ciphertext);
    if (!counter) {
      const auto reason =
          std::visit([](auto e) { return std::string(describe(e)); }, counter.error());
      logRelay(pellmoor::log::Level::error, "seal failed for device: " + reason);
      return std::nullopt;
    }
    const std::string_view frame = SealedFrame::encodeBox(*counter, ciphertext);
    // Unlike send, this path makes no estimate beforehand; an oversized frame is found after
    // sealing, logged and dropped.
    if (frame.size() > maxSealedBytes) {
      logRelay(pellmoor::log::Level::error, "dropped " + std::string(message->type()) + ": " +
                                                std::to_string(frame.size()) +
                                                " bytes sealed is over the relay limit");
      return std::nullopt;
    }
    return RelayOutbound::Msg{deviceId, Bytes(frame.begin(), frame.end())};
  };
  std::function<void(const RelayOutbound&)> observe;
  // Handed to the outbox instead of being called here, as the frame does not exist until a worker
  // has made it.
  if (_options->outboxObserver) observe = _options->outboxObserver;
  _outbox->enqueueMade(deviceId, std::move(make), std::move(observe));
}

// Returns the ids as a copy, so a caller may drop channels while walking the list.
std::vector<std::string> RelayBridge::linkedDevices() const {
  std::vector<std::string> devices;
  if (!_channels) return devices;
  devices.reserve(_channels->channels().size());
  for (const auto& [device, channel] : _channels->channels()) devices.push_back(device);
  return devices;
}

int RelayBridge::outboxDepth() const {
  return _outbox->depth();
}

bool RelayBridge::isCongested() const {
  return _outbox->isCongested();
}

void RelayBridge::broadcast(const Message& message, std::optional<Uuid> sessionId) {
  // Each phone has its own channel, so the message is encoded and sealed once per phone. Outcomes
  // are ignored: one phone's failure does not keep the message from the next.
  for (const auto& device : linkedDevices()) send(message, sessionId, device);
}

bool RelayBridge::enqueue(RelayOutbound frame) {
  // A closed outbox is checked first, so the observer is not shown frames that had no chance to
  // leave.
  if (_outbox->isOpen() && _options->outboxObserver) _options->outboxObserver(frame);
  return _outbox->enqueue(std::move(frame));
}

void RelayBridge::logRejected(const std::string& deviceId, const std::string& reason) {
  // A phone (or anyone on the relay) can send garbage fast; the log gets one line a second.
  auto& entry = _rejectLogs[deviceId];
  const auto at = _mainThread.now();
  // The first rejection is written whatever the clock reads. If 40 more follow within a second and
  // another comes at 1.2 s, that one is written with "40 more"; the count waits until such a later
  // frame arrives.
  if (entry.seen && at - entry.last < std::chrono::seconds(1)) {
    ++entry.suppressed;
    return;
  }
  std::string line = "rejected frame from device: " + reason;
  if (entry.suppressed > 0)
    line += " (" + std::to_string(entry.suppressed) + " more since the last line)";
  entry.last = at;
  entry.seen = true;
  entry.suppressed = 0;
  logRelay(pellmoor::log::Level::error, line);
}

} // namespace tavrin
