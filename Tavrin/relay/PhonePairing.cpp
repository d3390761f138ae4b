// PhonePairing: the relay address, pairing codes and the pairing window, the device list,
// revoking and unpairing, the stored identity and approving new phones.
#include "Tavrin/relay/PhonePairing.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/transport/PairingFingerprint.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/relay/TrimmedText.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrin {

using namespace ossel;

namespace {

// True only when the relay itself answered with one of these statuses. A failure of another type,
// or one without a server answer such as a lost connection, gives false, so it is not taken for a
// verdict on the pair.
bool isStatus(const RelayAPIFailure& failure, std::initializer_list<int> statuses) {
  const auto* error = std::get_if<RelayAPIError>(&failure);
  const auto* server = error ? error->server() : nullptr;
  return server && std::find(statuses.begin(), statuses.end(), server->status) != statuses.end();
}

// The outcome of deleting on the relay the pair of a pairing that did not finish (`whose`: "a
// failed pairing").
void logPairDeleted(const RelayAPIResult<RelayAPIEmpty>& result, const std::string& pairId,
                    const char* whose) {
  const std::string pairing = std::string("the pair of ") + whose + " on the relay";
  if (result)
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::info, "deleted " + pairing,
                         {{"pair", pairId, true}});
  else
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::warning,
                         "could not delete " + pairing + ": " + describe(result.error()),
                         {{"pair", pairId, true}});
}

} // namespace

// Pairs the relay has created but this computer has not yet taken into use. Relay answers add
// them, the keyring thread marks them stored and the main thread removes them, hence the mutex.
// Callbacks share ownership, so an entry can still be noted while the part is being destroyed, and
// the destructor deletes on the relay what is left unstored.
struct PhonePairing::UnfinishedPairs {
  struct Pair {
    Url relay;
    std::string desktopToken;
    bool stored = false; // the keyring holds a pairing with it, which the next start takes up
  };
  std::mutex mutex;
  std::map<std::string, Pair> pairs; // by pair id

  void add(const Url& relay, const std::string& pairId, const std::string& token) {
    std::lock_guard lock(mutex);
    pairs.insert_or_assign(pairId, Pair{relay, token, false});
  }
  void markStored(const std::string& pairId) {
    std::lock_guard lock(mutex);
    // The entry is missing when the pair was not created in this run, as when a known pair just
    // gets a new code; there is then nothing to mark.
    if (auto found = pairs.find(pairId); found != pairs.end()) found->second.stored = true;
  }
  void remove(const std::string& pairId) {
    std::lock_guard lock(mutex);
    pairs.erase(pairId);
  }
};

PhonePairing::PhonePairing(PairingLink& link, RemoteIdentityStore store, Settings& defaults,
                           vantrel::Executor& mainThread, const RelayBridgeOptions& options)
    : _link(link), _store(std::move(store)), _defaults(defaults), _mainThread(mainThread),
      _options(options), _keyringCancel(std::make_shared<SecretStoreCancel>()),
      _unfinished(std::make_shared<UnfinishedPairs>()),
      _self(std::make_shared<PhonePairing*>(this)),
      _keyring(std::make_unique<KeyringThread>("pellmoor-keyring")) {
  // onKeyring hands a copy of _store to each call, so the cancel is set here, before the first
  // copy is made.
  _store.secretStore.setCancel(_keyringCancel);
}

// The order matters. Resetting _self turns late results into no-ops, the keyring gets its grace
// period, and the relay calls are drained. Only then is the list of unfinished pairs complete
// enough to delete, and the keyring thread is let go last.
PhonePairing::~PhonePairing() {
  _self.reset();
  const auto cancelled = cancelKeyringCalls();
  // A createPair answered while this waits still adds its pair to _unfinished, so this must come
  // before deleteUnfinishedPairs.
  _apis.clear(); // waits for calls in flight; their results find the part gone
  // Before anything waits on the keyring thread, which a cancelled call may hold for good.
  deleteUnfinishedPairs();
  const auto now = KeyringThread::Clock::now();
  // The allowance runs from the moment of cancelling, so time spent deleting pairs counts towards
  // it. With a cancel at second 0, an allowance of 2 and now at 3, the deadline is 3, not 2.
  // Without a cancel the thread was already idle, so no extra time is given.
  if (!_keyring->release(cancelled ? std::max(now, *cancelled + keyringCancelled) : now))
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::warning,
                         "a cancelled keyring call did not return; its thread is left behind");
}

// Returns none when the keyring fell idle within the grace period, otherwise the time at which the
// waiting calls were cancelled.
std::optional<KeyringThread::Clock::time_point> PhonePairing::cancelKeyringCalls() {
  if (_keyring->waitIdle(KeyringThread::Clock::now() + keyringGrace)) return std::nullopt;
  pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::info,
                       "cancelling the keyring calls that still wait");
  _keyringCancel->cancel();
  return KeyringThread::Clock::now();
}

void PhonePairing::deleteUnfinishedPairs() {
  std::map<std::string, UnfinishedPairs::Pair> pairs;
  {
    std::lock_guard lock(_unfinished->mutex);
    // Taken out under the lock and worked on outside it, so the relay calls below do not hold the
    // mutex.
    pairs = std::move(_unfinished->pairs);
  }
  // A stored pair is left on the relay, because deleting it would break the pairing the next start
  // loads from the keyring.
  std::erase_if(pairs, [](const auto& entry) { return entry.second.stored; });
  if (pairs.empty()) return;
  std::map<std::string, std::unique_ptr<RelayAPI>> clients;
  for (const auto& [pairId, pair] : pairs) {
    // One client per relay address, shared by the pairs on it. These are new clients because _apis
    // is already cleared and because abandonTimeout bounds how long shutdown can wait.
    auto& client = clients[pair.relay.text()];
    if (!client) {
      RelayAPIOptions options;
      options.tls = _options.tls;
      options.timeout = abandonTimeout;
      client = std::make_unique<RelayAPI>(pair.relay.text(), options);
    }
    client->deletePair(pairId, pair.desktopToken,
                       [id = pairId](const RelayAPIResult<RelayAPIEmpty>& result) {
                         logPairDeleted(result, id, "an unfinished pairing");
                       });
  }
  clients.clear(); // waits for the answers, each within the time-out
}

// Runs call on the keyring thread with a copy of the store, then brings its result to the main
// thread, where then gets the live part. Because then is dropped once the part is gone, work that
// must happen regardless belongs in call, as markStored does in finishPairing.
template <class Result>
void PhonePairing::onKeyring(std::function<Result(const RemoteIdentityStore&)> call,
                             std::function<void(PhonePairing&, const Result&)> then) {
  // Observers hear only of the change between idle and waiting. Two overlapping calls take the
  // count through 1, 2, 1, 0 and notify twice, on the first step and the last.
  if (_keyringCalls++ == 0) keyringWaitChanged.notify();
  _keyring->async([weak = Weak(_self), store = _store, call = std::move(call),
                   then = std::move(then), &mainThread = _mainThread]() -> std::function<void()> {
    Result result = call(store);
    // Runs only while the part has not let the thread go, so the executor is still there.
    return [weak, then, result = std::move(result), &mainThread] {
      mainThread.async([weak, then, result] {
        auto self = weak.lock();
        if (!self) return;
        PhonePairing& pairing = **self;
        // Lowered before then runs, so a follow-up sees the count without the call that just
        // ended.
        if (--pairing._keyringCalls == 0) pairing.keyringWaitChanged.notify();
        then(pairing, result);
      });
    };
  });
}

void PhonePairing::loadStored(std::function<void(const LoadResult&)> then) {
  onKeyring<LoadResult>(
      [](const RemoteIdentityStore& store) { return store.load(); },
      [then = std::move(then)](PhonePairing&, const LoadResult& loaded) { then(loaded); });
}

void PhonePairing::removeStored() {
  // A failed removal is not reported; the call still counts as a keyring wait.
  onKeyring<KeyringResult>([](const RemoteIdentityStore& store) { return store.remove(); },
                           [](PhonePairing&, const KeyringResult&) {});
}

void PhonePairing::post(std::function<void(PhonePairing&)> task) {
  // Relay callbacks use this to reach the main thread, where the members may be changed. A part
  // destroyed before the task's turn means the task is skipped, along with any completion it
  // carries.
  _mainThread.async([weak = Weak(_self), task = std::move(task)] {
    if (auto self = weak.lock()) task(**self);
  });
}

std::shared_ptr<RelayAPI> PhonePairing::api(const std::string& base) {
  // Clients are created on first use and kept by address until the destructor, so repeated
  // requests to one relay share a client.
  auto& slot = _apis[base];
  if (!slot) {
    RelayAPIOptions options;
    options.tls = _options.tls;
    slot = std::make_shared<RelayAPI>(base, options);
  }
  return slot;
}

std::chrono::system_clock::time_point PhonePairing::now() const {
  return _options.clock ? _options.clock() : std::chrono::system_clock::now();
}

std::optional<std::string> PhonePairing::deviceName(const std::string& deviceId) const {
  const auto found = std::ranges::find_if(
      _devices, [&](const RelayDevice& device) { return device.deviceId == deviceId; });
  if (found == _devices.end()) return std::nullopt;
  // The name comes from the phone through the relay.
  return PairingFingerprint::displayName(found->deviceName);
}

// ----- Observed properties -----------------------------------------------------------------------

void PhonePairing::setPairingQR(std::optional<std::string> text) {
  // An equal value is not announced, and a new one is stored before the notification, so an
  // observer reading the property sees the new value. The other setters below follow the same
  // rule.
  if (_pairingQR == text) return;
  _pairingQR = std::move(text);
  pairingQRChanged.notify();
}

void PhonePairing::setPairingExpiresAt(std::optional<std::string> text) {
  if (_pairingExpiresAt == text) return;
  _pairingExpiresAt = std::move(text);
  pairingExpiresAtChanged.notify();
}

void PhonePairing::setDevices(std::vector<RelayDevice> devices) {
  if (_devices == devices) return;
  _devices = std::move(devices);
  devicesChanged.notify();
}

void PhonePairing::setPendingDevices(std::vector<PendingDevice> devices) {
  if (_pendingDevices == devices) return;
  _pendingDevices = std::move(devices);
  pendingDevicesChanged.notify();
}

// ----- Relay address -----------------------------------------------------------------------------

void PhonePairing::setRelayURL(std::string_view text) {
  // Only trimmed and stored here; the address is checked when pairing begins, and a pairing in use
  // stays with its own relay.
  _defaults.setString(relayURLKey, trimmed(text));
}

std::string PhonePairing::usableRelayURL(const std::optional<std::string>& stored) {
  // A setting that was never stored becomes an empty address, which beginPairing turns into a
  // request to enter one.
  return stored.value_or(std::string());
}

// ----- Pairing -----------------------------------------------------------------------------------

void PhonePairing::beginPairing(std::function<void()> done) {
  // Shared by both requests, so whichever answer ends the attempt runs it once.
  auto finished = std::make_shared<std::function<void()>>(std::move(done));
  auto end = [finished] {
    // The function is emptied before it runs, so a second call does nothing, and a caller that
    // passed no completion is handled by the same test.
    if (auto run = std::exchange(*finished, {})) run();
  };
  _link.clearError();
  const std::string address = usableRelayURL(_defaults.string(relayURLKey));
  if (address.empty()) {
    _link.setError("Enter your relay's address first (https://…).");
    end();
    return;
  }
  auto url = Url::parse(address);
  const bool local =
      url && url->host() && (*url->host() == "localhost" || *url->host() == "127.0.0.1");
  // The token and pairing code travel over this address, so plain http is refused except to this
  // computer: http to localhost passes, http to another host does not.
  if (!url || !url->host() || url->host()->empty() || (!local && url->scheme() != "https")) {
    _link.setError("Relay URL must be https:// (http only for localhost).");
    end();
    return;
  }
  auto client = api(url->text());
  // Kept as a callable because there are two ways in: directly when there is no pair on this
  // relay, or after the relay has refused a code for the pair stored here.
  auto createPair = [weak = Weak(_self), client, url = *url, end, name = shownComputerName(),
                     unfinished = _unfinished] {
    client->createPair(name, [weak, url, end, unfinished](RelayAPIResult<CreatedPair> created) {
      // Noted at once: the part may end before the main thread hears of the pair.
      if (created) unfinished->add(url, created->pairId, created->desktopToken);
      auto self = weak.lock();
      if (!self) return;
      (*self)->post([url, end, created = std::move(created)](PhonePairing& pairing) {
        if (!created) {
          pairing._link.setError(describe(created.error()));
          end();
          return;
        }
        // Holds the new pair's credentials and a fresh private key. The pairing window is still
        // unset; finishPairing fills it in.
        RemoteIdentity base;
        base.relay = url;
        base.pairId = created->pairId;
        base.desktopToken = created->desktopToken;
        base.desktopPrivateKey = PrivateKey::generate().raw();
        pairing.finishPairing(std::move(base), created->pairingCode, created->pairingCodeExpiresAt,
                              end);
      });
    });
  };
  // With a pair on this same relay, only a new code is requested. The stored identity is carried
  // on, so its key and the phones it already pinned stay valid.
  if (_identity && _identity->relay == *url) {
    const RemoteIdentity stored = *_identity;
    client->newPairingCode(
        stored.pairId, stored.desktopToken,
        [weak = Weak(_self), stored, createPair, end](RelayAPIResult<PairingCode> code) {
          auto self = weak.lock();
          if (!self) return;
          (*self)->post([stored, createPair, end, code = std::move(code)](PhonePairing& pairing) {
            if (code) {
              pairing.finishPairing(stored, code->pairingCode, code->pairingCodeExpiresAt, end);
            } else if (isStatus(code.error(), {401, 403, 404})) {
              // The relay no longer knows the pair: make a new one.
              createPair();
            } else {
              // Another failure, such as a 500 or no connection, says nothing about the pair, so
              // it is kept and the error shown.
              pairing._link.setError(describe(code.error()));
              end();
            }
          });
        });
    return;
  }
  createPair();
}

std::string PhonePairing::shownComputerName() const {
  return _options.computerName ? *_options.computerName : computerName();
}

void PhonePairing::finishPairing(RemoteIdentity base, const std::string& code,
                                 std::string expiresAt, std::function<void()> end) {
  const auto at = now();
  const auto limit = at + pairingWindowLength;
  // The window closes at the relay's expiry or at pairingWindowLength from now, whichever is
  // earlier. If the length were 5 minutes, a code valid for 10 would be cut to 5 and one valid for
  // 2 would keep 2. A date that cannot be read gives the full length.
  auto expiry = parseWireDate(expiresAt).value_or(limit);
  PairingWindow window{PairingSecret::generate(),
                       std::chrono::floor<std::chrono::microseconds>(std::min(expiry, limit))};
  RemoteIdentity identity = std::move(base);
  identity.pairingWindow = window;
  onKeyring<KeyringResult>(
      [identity, unfinished = _unfinished](const RemoteIdentityStore& store) {
        auto saved = store.save(identity);
        // Marked on the keyring thread right after the write, because the main-thread half is
        // skipped when the part ends first. Without the mark, the destructor would delete a pair
        // the keyring already holds.
        if (saved) unfinished->markStored(identity.pairId);
        return saved;
      },
      [identity, code, expiresAt = std::move(expiresAt),
       end = std::move(end)](PhonePairing& pairing, const KeyringResult& saved) {
        // Taken into use below, or deleted on the relay when the keyring refused it.
        pairing._unfinished->remove(identity.pairId);
        pairing.pairingSaved(identity, code, expiresAt, saved);
        if (end) end();
      });
}

void PhonePairing::pairingSaved(const RemoteIdentity& identity, const std::string& code,
                                std::string expiresAt, const KeyringResult& saved) {
  // Safe to dereference: finishPairing sets the window before it saves.
  const PairingWindow window = *identity.pairingWindow;
  // Decides both outcomes below. A new pair is connected, or abandoned if the write failed; a
  // known pair is updated in place without a new connection, and a failed write leaves it on the
  // relay for the phones that use it.
  const bool newPair = !_identity || _identity->pairId != identity.pairId;
  if (!saved) {
    _link.setError(saved.error().sentence());
    // A pair only the relay knows of would stay there for good.
    if (newPair) abandonPair(identity);
    return;
  }
  if (newPair) {
    _link.connect(identity);
  } else {
    _identity = identity;
    if (auto* channels = _link.pairedChannels()) channels->setPairingWindow(window);
  }
  // The code is shown last, after the identity is stored and in use, so a phone cannot scan a code
  // for a pairing that was not kept.
  auto qr = identity.pairingQR(code, window, shownComputerName());
  if (!qr) {
    _link.setError(qr.error());
    return;
  }
  setPairingQR(qr->encoded());
  setPairingExpiresAt(std::move(expiresAt));
}

void PhonePairing::abandonPair(const RemoteIdentity& identity) {
  const std::string pairId = identity.pairId;
  api(identity.relay.text())
      ->deletePair(pairId, identity.desktopToken,
                   [pairId](const RelayAPIResult<RelayAPIEmpty>& result) {
                     // The callback uses nothing of the part, so it needs no weak pointer; the
                     // result is only logged.
                     logPairDeleted(result, pairId, "a failed pairing");
                   });
}

void PhonePairing::closePairingWindow() {
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  // Must precede saveIdentity, which reads the window back from the channels; the other way round
  // the open window would be stored again.
  if (auto* channels = _link.pairedChannels()) channels->setPairingWindow(std::nullopt);
  saveIdentity();
}

void PhonePairing::refreshDevices(std::function<void()> done) {
  // With no pairing, done still runs, at once. Otherwise it runs after the relay's answer, whether
  // that was a list or an error.
  if (!_identity) {
    if (done) done();
    return;
  }
  const std::string pairId = _identity->pairId;
  api(_identity->relay.text())
      ->devices(pairId, _identity->desktopToken,
                [weak = Weak(_self), pairId,
                 done = std::move(done)](RelayAPIResult<std::vector<RelayDevice>> list) mutable {
                  auto self = weak.lock();
                  if (!self) return;
                  (*self)->post([pairId, list = std::move(list),
                                 done = std::move(done)](PhonePairing& pairing) {
                    // A list of a pairing that ended meanwhile is not shown.
                    if (pairing._identity && pairing._identity->pairId == pairId) {
                      if (list)
                        pairing.setDevices(*list);
                      else
                        pairing._link.setError(describe(list.error()));
                    }
                    if (done) done();
                  });
                });
}

void PhonePairing::checkPair(std::function<void(bool refused)> answered) {
  // Without a pairing there is nothing to check, and answered is not called. The same holds when
  // the pairing has changed by the time the relay replies.
  if (!_identity) return;
  // A proxy or captive portal may refuse the upgrade too; only the relay's own REST answer
  // about this pair ends the pairing.
  const RemoteIdentity identity = *_identity;
  api(identity.relay.text())
      ->devices(identity.pairId, identity.desktopToken,
                [weak = Weak(_self), pairId = identity.pairId,
                 answered = std::move(answered)](RelayAPIResult<std::vector<RelayDevice>> result) {
                  auto self = weak.lock();
                  if (!self) return;
                  (*self)->post(
                      [pairId, answered, result = std::move(result)](PhonePairing& pairing) {
                        if (!pairing._identity || pairing._identity->pairId != pairId) return;
                        // A 401 or 403 counts as refused; a 503 or a lost connection does not, so
                        // an outage does not look like an ended pairing. An accepted answer also
                        // carries the device list, which is used straight away.
                        const bool refused = !result && isStatus(result.error(), {401, 403});
                        if (!refused && result) pairing.setDevices(*result);
                        answered(refused);
                      });
                });
}

void PhonePairing::revokeDevice(const std::string& deviceId, std::function<void()> done) {
  if (!_identity) {
    if (done) done();
    return;
  }
  api(_identity->relay.text())
      ->revoke(_identity->pairId, deviceId, _identity->desktopToken,
               [weak = Weak(_self), deviceId,
                done = std::move(done)](RelayAPIResult<RelayAPIEmpty> result) mutable {
                 auto self = weak.lock();
                 if (!self) return;
                 (*self)->post([deviceId, result = std::move(result),
                                done = std::move(done)](PhonePairing& pairing) mutable {
                   // The relay is asked first. If it fails, the phone stays in the channels and
                   // lists here, so both sides still agree and the user can try again.
                   if (!result) {
                     pairing._link.setError(describe(result.error()));
                     if (done) done();
                     return;
                   }
                   // The channels forget the phone before saveIdentity copies their pinned and
                   // revoked lists into the stored identity. done is passed on to refreshDevices,
                   // so it runs once the new device list has been answered.
                   if (auto* channels = pairing._link.pairedChannels()) channels->revoke(deviceId);
                   auto pending = pairing._pendingDevices;
                   std::erase_if(pending, [&](const auto& p) { return p.deviceId == deviceId; });
                   pairing.setPendingDevices(std::move(pending));
                   pairing._link.deviceGone(deviceId);
                   pairing.saveIdentity();
                   pairing.refreshDevices(std::move(done));
                 });
               });
}

// The channels hold the current window, pinned phones and revoked keys; this copies them into the
// identity and writes it. Call it after changing the channels, not before. Without a pairing or
// channels it does nothing.
void PhonePairing::saveIdentity() {
  const DeviceChannels* channels = _link.pairedChannels();
  if (!_identity || !channels) return;
  RemoteIdentity updated = *_identity;
  updated.pairingWindow = channels->pairingWindow();
  updated.pinnedDevices = channels->pinned();
  updated.revokedKeys.assign(channels->revoked().begin(), channels->revoked().end());
  // No change means no keyring write, so callers need not work out whether one is due.
  if (updated == *_identity) return;
  // The pairing in use is the updated one at once; only a failed write takes it back, so the
  // next change tries the write again.
  const RemoteIdentity previous = std::exchange(*_identity, updated);
  onKeyring<KeyringResult>(
      [updated](const RemoteIdentityStore& store) { return store.save(updated); },
      [updated, previous](PhonePairing& pairing, const KeyringResult& saved) {
        if (saved) return;
        pairing._link.setError(saved.error().sentence());
        // Undone only if no later change came in between. When the write of B over A fails but the
        // identity has since become C, C stays.
        if (pairing._identity == updated) pairing._identity = previous;
      });
}

void PhonePairing::unpair() {
  // The relay's answer is ignored, and resetPairing runs without waiting for it.
  if (_identity) {
    // The relay may be unreachable; the local pairing ends regardless.
    api(_identity->relay.text())
        ->deletePair(_identity->pairId, _identity->desktopToken,
                     [](const RelayAPIResult<RelayAPIEmpty>&) {});
  }
  _link.resetPairing();
}

void PhonePairing::forget() {
  removeStored();
  // With the identity gone, a device list still on its way finds no matching pairing and is
  // dropped, so it cannot refill the lists cleared below.
  _identity.reset();
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  setDevices({});
  setPendingDevices({});
}

// ----- Approval ----------------------------------------------------------------------------------

void PhonePairing::requestApproval(const std::string& deviceId) {
  // A phone may repeat its handshake while the user decides; it is listed and announced once.
  for (const auto& p : _pendingDevices)
    if (p.deviceId == deviceId) return;
  DeviceChannels* channels = _link.pairedChannels();
  if (!channels) return;
  const auto handshake = channels->pending().find(deviceId);
  if (handshake == channels->pending().end()) return;
  // Derived from the public key of the waiting handshake, so comparing it with the code on the
  // phone ties the approval to that key.
  const std::string code = PairingFingerprint::code(handshake->second.publicKey);
  // Changed as a copy and given to the setter, which compares it with the present list and
  // notifies; editing the member directly would leave observers unaware.
  auto pending = _pendingDevices;
  pending.push_back({deviceId, std::string(newDeviceName), code});
  setPendingDevices(std::move(pending));
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  // The first request closes the window and takes down the code, so the shown code serves one
  // phone. Saving afterwards keeps the window closed after a restart too.
  channels->setPairingWindow(std::nullopt);
  saveIdentity();
  _link.alertUser("A new phone wants to pair",
                  "Check that your phone shows " + code + ", then allow it on this computer.");
  // The phone is listed under a placeholder at first, so the alert does not wait for the relay;
  // its own name is fetched on a later turn.
  post([deviceId](PhonePairing& pairing) { pairing.refreshPendingName(deviceId); });
}

void PhonePairing::refreshPendingName(const std::string& deviceId) {
  // The placeholder stays if the relay does not list the phone or its name cannot be shown. If the
  // user has already answered, no entry matches, the list is unchanged and the setter stays
  // silent.
  refreshDevices([weak = Weak(_self), deviceId] {
    auto self = weak.lock();
    if (!self) return;
    PhonePairing& pairing = **self;
    auto device = std::find_if(pairing._devices.begin(), pairing._devices.end(),
                               [&](const auto& d) { return d.deviceId == deviceId; });
    if (device == pairing._devices.end()) return;
    auto name = PairingFingerprint::displayName(device->deviceName);
    if (!name) return;
    auto pending = pairing._pendingDevices;
    for (auto& p : pending)
      if (p.deviceId == deviceId) p.name = *name;
    pairing.setPendingDevices(std::move(pending));
  });
}

void PhonePairing::allowDevice(const std::string& deviceId) {
  auto pending = _pendingDevices;
  std::erase_if(pending, [&](const auto& p) { return p.deviceId == deviceId; });
  // The request leaves the list before the approval is tried, so it is gone even when that fails
  // and the phone has to scan again.
  setPendingDevices(std::move(pending));
  DeviceChannels* channels = _link.pairedChannels();
  if (!channels) return;
  // The approval is made on a copy that replaces the channels only on success, so a failed one
  // leaves them as they were. The acknowledgement goes out after the replacement, when the
  // channels already know the phone.
  DeviceChannels working = *channels;
  auto approved = working.approve(deviceId);
  if (!approved) {
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::error,
                         "allow failed: " + describe(approved.error()));
    _link.setError("That phone is no longer waiting. Show the QR code again to pair it.");
    return;
  }
  *channels = std::move(working);
  _link.completeHandshake(approved->ack, approved->pinnedKey, deviceId);
}

void PhonePairing::denyDevice(const std::string& deviceId) {
  auto pending = _pendingDevices;
  std::erase_if(pending, [&](const auto& p) { return p.deviceId == deviceId; });
  setPendingDevices(std::move(pending));
  // Rejected here at once, without waiting for the relay. The posted revokeDevice then removes the
  // phone there and, if the relay agrees, revokes it in the channels as well.
  if (auto* channels = _link.pairedChannels()) channels->rejectPending(deviceId);
  saveIdentity();
  post([deviceId](PhonePairing& pairing) { pairing.revokeDevice(deviceId); });
}

void PhonePairing::phoneJoined() {
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  // Stores the phones the channels now have pinned, so the new one is still known after a restart;
  // the refresh then brings its entry in the relay's list.
  saveIdentity();
  refreshDevices();
}

} // namespace tavrin
