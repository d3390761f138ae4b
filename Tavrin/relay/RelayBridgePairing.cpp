// RelayBridge: the relay address, pairing codes and the pairing window, the device list,
// revoking and unpairing, the stored identity, approving new phones, and the account list.
#include "Log/Log.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/transport/PairingFingerprint.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Tavrin/relay/PhoneTerminals.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

namespace tavrin {

using namespace ossel;

namespace {

// Takes a pairing from the relay address to an approved phone, and ends it again. beginPairing
// gets a code from the relay and finishPairing stores the identity and shows the QR code; an
// unknown phone then waits in the channels until it is allowed or denied. The stored identity,
// _identity and _channels have to agree, so changes to the channels are followed by saveIdentity,
// which writes the store first and memory second. Answers from the relay come later, through a
// weak handle and post(), and may find a bridge whose state has moved on.
std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// True only when the server itself answered with one of the statuses. A failure without a server
// answer gives false, so a lost connection is never mistaken for a refusal: with 401, 403 and 404
// listed, a 404 matches, while a 500 or a timeout does not.
bool isStatus(const RelayAPIFailure& failure, std::initializer_list<int> statuses) {
  const auto* error = std::get_if<RelayAPIError>(&failure);
  const auto* server = error ? error->server() : nullptr;
  return server && std::find(statuses.begin(), statuses.end(), server->status) != statuses.end();
}

} // namespace

// ----- Relay address -----------------------------------------------------------------------------

void RelayBridge::setRelayURL(std::string_view text) {
  // Only surrounding blanks are removed here; whether the address can be used is checked when
  // pairing begins.
  _defaults.setString(relayURLKey, trimmed(text));
}

std::string RelayBridge::usableRelayURL(const std::optional<std::string>& stored) {
  // Nothing stored becomes an empty string, which beginPairing reports as a missing address.
  return stored.value_or(std::string());
}

// ----- Pairing -----------------------------------------------------------------------------------

void RelayBridge::beginPairing(std::function<void()> done) {
  // Shared by both requests, so whichever answer ends the attempt runs it once.
  auto finished = std::make_shared<std::function<void()>>(std::move(done));
  // The function is taken out before it runs, so another end(), even one made from inside it,
  // finds nothing to call. An empty done is fine too.
  auto end = [finished] {
    if (auto run = std::exchange(*finished, {})) run();
  };
  setLastError(std::nullopt);
  const std::string address = usableRelayURL(_defaults.string(relayURLKey));
  if (address.empty()) {
    setError("Enter your relay's address first (https://…).");
    end();
    return;
  }
  auto url = Url::parse(address);
  const bool local =
      url && url->host() && (*url->host() == "localhost" || *url->host() == "127.0.0.1");
  if (!url || !url->host() || url->host()->empty() || (!local && url->scheme() != "https")) {
    setError("Relay URL must be https:// (http only for localhost).");
    end();
    return;
  }
  auto client = api(url->text());
  // Kept as a function because it is needed in two places: directly when there is no pair for this
  // relay, and as the fallback when the relay refuses the stored one.
  auto createPair = [weak = Weak(_self), client, url = *url, end, name = shownComputerName()] {
    client->createPair(name, [weak, url, end](RelayAPIResult<CreatedPair> created) {
      auto self = weak.lock();
      if (!self) return;
      (*self)->post([url, end, created = std::move(created)](RelayBridge& bridge) {
        if (!created) {
          bridge.setError(describe(created.error()));
          end();
          return;
        }
        // The relay supplies the pair id, the token and the code. The private key is made here and
        // is not part of the request.
        RemoteIdentity base;
        base.relay = url;
        base.pairId = created->pairId;
        base.macToken = created->macToken;
        base.macPrivateKey = PrivateKey::generate().raw();
        bridge.finishPairing(url, std::move(base), created->pairingCode,
                             created->pairingCodeExpiresAt);
        end();
      });
    });
  };
  // With a pair already stored for this very address, only a new code is asked for, so the phones
  // pinned to the pair stay paired. A different address goes on to make a new pair.
  if (_identity && _identity->relay == *url) {
    const RemoteIdentity stored = *_identity;
    client->newPairingCode(stored.pairId, stored.macToken,
                           [weak = Weak(_self), stored, url = *url, createPair,
                            end](RelayAPIResult<PairingCode> code) {
                             auto self = weak.lock();
                             if (!self) return;
                             (*self)->post([stored, url, createPair, end,
                                            code = std::move(code)](RelayBridge& bridge) {
                               if (code) {
                                 bridge.finishPairing(url, stored, code->pairingCode,
                                                      code->pairingCodeExpiresAt);
                                 end();
                               } else if (isStatus(code.error(), {401, 403, 404})) {
                                 // The relay no longer knows the pair: make a new one.
                                 createPair();
                               } else {
                                 // Other failures, such as a 500 or no connection, say nothing
                                 // about the pair itself, so it is kept and the error shown.
                                 bridge.setError(describe(code.error()));
                                 end();
                               }
                             });
                           });
    return;
  }
  createPair();
}

std::string RelayBridge::shownComputerName() const {
  return _options->computerName ? *_options->computerName : computerName();
}

void RelayBridge::finishPairing(const Url& url, RemoteIdentity base, std::string code,
                                std::string expiresAt) {
  (void)url;
  const auto at = now();
  // The window closes at the relay's expiry or at this limit, whichever comes first. An expiry a
  // minute past the limit is cut back to it, one a minute earlier is kept, and one that can't be
  // parsed counts as the limit. Rounding down keeps the result from passing either bound.
  const auto limit = at + pairingWindowLength;
  auto expiry = parseWireDate(expiresAt).value_or(limit);
  PairingWindow window{PairingSecret::generate(),
                       std::chrono::floor<std::chrono::microseconds>(std::min(expiry, limit))};
  RemoteIdentity identity = std::move(base);
  identity.pairingWindow = window;
  const bool newPair = !_identity || _identity->pairId != identity.pairId;
  // Saving comes before _identity or the channels change, so a failed write leaves the running
  // pairing as it was.
  if (auto saved = _store.save(identity); !saved) {
    setError(saved.error().sentence());
    // A pair only the relay knows of would stay there for good.
    if (newPair) abandonPair(identity);
    return;
  }
  if (newPair) {
    // A new pair needs a link of its own. For a known pair the link stays up and only the window
    // is replaced, so connected phones are not cut off.
    connect(identity);
  } else {
    _identity = identity;
    if (_channels) _channels->setPairingWindow(window);
  }
  // Made last, when the channels already have the window's secret, so a phone that scans the code
  // at once finds it accepted.
  auto qr = identity.pairingQR(code, window, shownComputerName());
  if (!qr) {
    setError(qr.error());
    return;
  }
  setPairingQR(qr->encoded());
  setPairingExpiresAt(std::move(expiresAt));
}

void RelayBridge::abandonPair(const RemoteIdentity& identity) {
  // Copied because the answer arrives after the caller's identity may be gone. The callback only
  // writes to the log and holds no bridge, so it works even if the bridge has ended by then.
  const std::string pairId = identity.pairId;
  api(identity.relay.text())
      ->deletePair(pairId, identity.macToken, [pairId](RelayAPIResult<RelayAPIEmpty> result) {
        if (result)
          pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::info,
                               "deleted the pair of a failed pairing on the relay",
                               {{"pair", pairId, true}});
        else
          pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::warning,
                               "could not delete the pair of a failed pairing on the relay: " +
                                   describe(result.error()),
                               {{"pair", pairId, true}});
      });
}

void RelayBridge::closePairingWindow() {
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  // The window has to leave the channels before saveIdentity, which copies it from there; the
  // other way round, the stored identity would keep the open window.
  if (_channels) _channels->setPairingWindow(std::nullopt);
  saveIdentity();
}

// Replaces the device list with the relay's. In the posted step done runs after the list or the
// error has been set, so a caller can read the new devices in it, as refreshPendingName does.
void RelayBridge::refreshDevices(std::function<void()> done) {
  if (!_identity) {
    if (done) done();
    return;
  }
  const std::string pairId = _identity->pairId;
  api(_identity->relay.text())
      ->devices(pairId, _identity->macToken,
                [weak = Weak(_self), pairId,
                 done = std::move(done)](RelayAPIResult<std::vector<RelayDevice>> list) mutable {
                  auto self = weak.lock();
                  if (!self) return;
                  (*self)->post([pairId, list = std::move(list),
                                 done = std::move(done)](RelayBridge& bridge) {
                    // A list of a pairing that ended meanwhile is not shown.
                    if (bridge._identity && bridge._identity->pairId == pairId) {
                      if (list)
                        bridge.setDevices(*list);
                      else
                        bridge.setError(describe(list.error()));
                    }
                    if (done) done();
                  });
                });
}

// The relay is asked first, and the phone loses its place here only once the relay has agreed. On
// failure the local state stays as it was and the error is shown, so the user can try again.
void RelayBridge::revokeDevice(const std::string& deviceId, std::function<void()> done) {
  if (!_identity) {
    if (done) done();
    return;
  }
  api(_identity->relay.text())
      ->revoke(_identity->pairId, deviceId, _identity->macToken,
               [weak = Weak(_self), deviceId,
                done = std::move(done)](RelayAPIResult<RelayAPIEmpty> result) mutable {
                 auto self = weak.lock();
                 if (!self) return;
                 (*self)->post([deviceId, result = std::move(result),
                                done = std::move(done)](RelayBridge& bridge) {
                   if (!result) {
                     bridge.setError(describe(result.error()));
                     if (done) done();
                     return;
                   }
                   // The channels forget the phone before saveIdentity reads the pinned and
                   // revoked keys from them. done is handed on to refreshDevices, so it runs after
                   // the list has been fetched again.
                   if (bridge._channels) bridge._channels->revoke(deviceId);
                   auto pending = bridge._pendingDevices;
                   std::erase_if(pending, [&](const auto& p) { return p.deviceId == deviceId; });
                   bridge.setPendingDevices(std::move(pending));
                   bridge.deviceGone(deviceId);
                   bridge.saveIdentity();
                   bridge.refreshDevices(std::move(done));
                 });
               });
}

void RelayBridge::saveIdentity() {
  // Without channels there is nothing to copy from, and saving would lose the pinned phones.
  if (!_identity || !_channels) return;
  RemoteIdentity updated = *_identity;
  updated.pairingWindow = _channels->pairingWindow();
  updated.pinnedDevices = _channels->pinned();
  updated.revokedKeys.assign(_channels->revoked().begin(), _channels->revoked().end());
  // Callers save after any step that might have changed something; when nothing did, the store is
  // not written.
  if (updated == *_identity) return;
  if (auto saved = _store.save(updated); !saved) {
    setError(saved.error().sentence());
    return;
  }
  // Memory follows only after a successful write, so a failed save is tried again by the next
  // call, which still sees the difference.
  _identity = std::move(updated);
}

void RelayBridge::unpair() {
  // The request needs the pair id and token, so it is made before resetPairing clears them. Its
  // answer is ignored.
  if (_identity) {
    // The relay may be unreachable; the local pairing ends regardless.
    api(_identity->relay.text())
        ->deletePair(_identity->pairId, _identity->macToken, [](RelayAPIResult<RelayAPIEmpty>) {});
  }
  resetPairing();
}

void RelayBridge::resetPairing() {
  // The link goes down first, so no frames arrive while the identity and the channels behind them
  // are being cleared. What the window shows is emptied afterwards.
  disconnect();
  (void)_store.remove();
  _identity.reset();
  _channels.reset();
  // Every pane a phone sized takes its own view's size back.
  _terminals->allDevicesGone();
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  setDevices({});
  setPendingDevices({});
  setStatus(Status::notPaired);
}

// ----- Approval ----------------------------------------------------------------------------------

void RelayBridge::requestApproval(const std::string& deviceId) {
  // A phone may repeat its handshake while it waits; it is listed once, and the user is not
  // notified again.
  for (const auto& p : _pendingDevices)
    if (p.deviceId == deviceId) return;
  if (!_channels) return;
  // Approval rests on the handshake waiting in the channels. The code is derived from that
  // handshake's public key, so a match with the one on the phone's screen shows that both sides
  // mean the same key.
  const auto handshake = _channels->pending().find(deviceId);
  if (handshake == _channels->pending().end()) return;
  const std::string code = PairingFingerprint::code(handshake->second.publicKey);
  auto pending = _pendingDevices;
  pending.push_back({deviceId, std::string(newDeviceName), code});
  setPendingDevices(std::move(pending));
  // One waiting phone uses up the QR code: it is hidden and its window closed, so it can't bring
  // in a second phone. The waiting phone no longer needs the window, as approval works from its
  // kept handshake.
  setPairingQR(std::nullopt);
  setPairingExpiresAt(std::nullopt);
  _channels->setPairingWindow(std::nullopt);
  saveIdentity();
  // Raising may be refused (Wayland), so a notification says it too.
  if (raiseMainWindow) raiseMainWindow();
  if (postNotification)
    postNotification("A new phone wants to pair",
                     "Check that your phone shows " + code + ", then allow it on this computer.");
  // The real name has to come from the relay, so the request is shown under a general name first
  // and renamed when the list arrives.
  post([deviceId](RelayBridge& bridge) { bridge.refreshPendingName(deviceId); });
}

void RelayBridge::refreshPendingName(const std::string& deviceId) {
  refreshDevices([weak = Weak(_self), deviceId] {
    auto self = weak.lock();
    if (!self) return;
    RelayBridge& bridge = **self;
    auto device = std::find_if(bridge._devices.begin(), bridge._devices.end(),
                               [&](const auto& d) { return d.deviceId == deviceId; });
    // If the relay doesn't list the phone, or its name can't be shown, the general name stays. If
    // the user has answered meanwhile, no entry matches below and none is added.
    if (device == bridge._devices.end()) return;
    auto name = PairingFingerprint::displayName(device->deviceName);
    if (!name) return;
    auto pending = bridge._pendingDevices;
    for (auto& p : pending)
      if (p.deviceId == deviceId) p.name = *name;
    bridge.setPendingDevices(std::move(pending));
  });
}

void RelayBridge::allowDevice(const std::string& deviceId) {
  auto pending = _pendingDevices;
  // The request leaves the list whatever happens next, so it can't be answered twice.
  std::erase_if(pending, [&](const auto& p) { return p.deviceId == deviceId; });
  setPendingDevices(std::move(pending));
  if (!_channels) return;
  // Approves on a copy, which replaces the channels only on success; a failed approval leaves them
  // untouched.
  DeviceChannels working = *_channels;
  auto approved = working.approve(deviceId);
  if (!approved) {
    pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::error,
                         "allow failed: " + describe(approved.error()));
    setError("That phone is no longer waiting. Show the QR code again to pair it.");
    return;
  }
  _channels = std::move(working);
  // The handshake that was kept waiting is finished now, so the phone gets its ack without having
  // to start over.
  completeHandshake(approved->ack, approved->pinnedKey, deviceId);
}

void RelayBridge::denyDevice(const std::string& deviceId) {
  auto pending = _pendingDevices;
  std::erase_if(pending, [&](const auto& p) { return p.deviceId == deviceId; });
  setPendingDevices(std::move(pending));
  // The waiting handshake is rejected here at once and the result saved. Removing the phone from
  // the relay follows separately, so the refusal holds even when the relay can't be reached.
  if (_channels) _channels->rejectPending(deviceId);
  saveIdentity();
  post([deviceId](RelayBridge& bridge) { bridge.revokeDevice(deviceId); });
}

std::vector<ClaudeAccountSummary> RelayBridge::accountSummaries() const {
  std::vector<ClaudeAccountSummary> summaries;
  if (!accounts) return summaries;
  for (const auto& account : accounts()) {
    // Kept in a local because the summary is built from a view into it, which has to stay valid
    // during that call.
    auto email =
        ClaudeAccount::readEmail(std::filesystem::path(account.configDir) / ".claude.json");
    summaries.emplace_back(account.id, account.name,
                           email ? std::optional<std::string_view>(*email) : std::nullopt);
  }
  return summaries;
}

} // namespace tavrin
