// PhonePairing: this computer's pairing with the relay and its phones. It keeps the relay
// address, the stored pairing (RemoteIdentity, in the secret store), the pairing code with its
// window, the relay's list of paired phones and the phones that wait for the user's Allow or
// Deny; it revokes phones and unpairs, and makes every REST call to the relay. It sees the rest
// of the bridge only through PairingLink: the live channels, taking a pair into use, ending the
// pairing's link, a phone's handshake, a phone gone, and the error and alert the user is shown.
//
// Threads: main thread only. REST answers complete on the client's I/O threads and come back
// through the main-thread executor, guarded by a weak handle, so a part that is gone hears
// nothing. Writes and removals of the stored pairing run on a keyring thread of their own, in
// order, because the service may hold them behind its own password prompt for as long as the
// user takes; their outcome comes back the same way. Destroying the part never waits on that
// prompt: what is still waiting is cancelled (the prompt goes), a pair the relay made for a
// pairing that did not finish is deleted there, and a keyring call that does not return from its
// cancel is left to the process's exit. Observed properties announce on their Signal only on a
// change.
#pragma once

#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/relay/DeviceChannels.hpp"
#include "Tavrin/relay/KeyringThread.hpp"
#include "Tavrin/relay/RemoteIdentity.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {
class RelayAPI;
struct RelayDevice;
} // namespace ossel

namespace tavrin {

struct RelayBridgeOptions;

// A phone whose first handshake waits for the user's Allow or Deny.
struct PendingDevice {
  std::string deviceId;
  std::string name; // "A new device" until the relay names it
  std::string code; // the key's fingerprint, as the phone shows it
  bool operator==(const PendingDevice&) const = default;
};

// What the pairing may ask of the bridge. The bridge is the one implementation.
class PairingLink {
public:
  virtual ~PairingLink() = default;

  // The per-phone channels of the pairing in use; null while there is none.
  virtual DeviceChannels* pairedChannels() = 0;
  // Takes a new pair into use: the channels and the relay link are rebuilt for it.
  virtual void connect(const RemoteIdentity& identity) = 0;
  // Forgets the pairing: the link goes down, the channels and every phone's state go, and this
  // part forgets its own state (forget()).
  virtual void resetPairing() = 0;
  // The user allowed a waiting phone: its acknowledgement goes out and its channel opens.
  virtual void completeHandshake(const std::string& ack,
                                 const std::optional<ossel::Bytes>& approvedKey,
                                 const std::string& deviceId) = 0;
  // A revoked phone: every part forgets it.
  virtual void deviceGone(const std::string& deviceId) = 0;
  // The failure the user is shown (and logged), and withdrawing it.
  virtual void setError(std::string text) = 0;
  virtual void clearError() = 0;
  // Brings the main window forward and posts a desktop notification.
  virtual void alertUser(const std::string& title, const std::string& body) = 0;
};

class PhonePairing {
public:
  static constexpr std::string_view newDeviceName = "A new device";
  static constexpr std::string_view relayURLKey = "relayURL";
  static constexpr std::chrono::seconds pairingWindowLength{600};
  // At the end, how long keyring calls already under way get before they are cancelled: ample
  // for one that needs no prompt.
  static constexpr std::chrono::milliseconds keyringGrace{500};
  // At the end, how long a cancelled keyring call gets to return before its thread is left
  // behind; counted from the cancel.
  static constexpr std::chrono::milliseconds keyringCancelled{500};
  // At the end, the longest wait for the relay to delete a pair of an unfinished pairing.
  static constexpr std::chrono::seconds abandonTimeout{2};

  // `options` (its TLS, clock and computer name) outlives the part.
  PhonePairing(PairingLink& link, RemoteIdentityStore store, Settings& defaults,
               vantrel::Executor& mainThread, const RelayBridgeOptions& options);
  ~PhonePairing();
  PhonePairing(const PhonePairing&) = delete;
  PhonePairing& operator=(const PhonePairing&) = delete;

  // ----- Observed state ------------------------------------------------------------------------
  // The devices' records are in Ossel/transport/RelayAPI.hpp.
  const std::optional<std::string>& pairingQR() const { return _pairingQR; }
  const std::optional<std::string>& pairingExpiresAt() const { return _pairingExpiresAt; }
  const std::vector<ossel::RelayDevice>& devices() const { return _devices; }
  const std::vector<PendingDevice>& pendingDevices() const { return _pendingDevices; }
  // A keyring read, write or removal is under way (it may be waiting for the keyring's prompt).
  bool isWaitingForKeyring() const { return _keyringCalls > 0; }
  // Each announces a change once, on the main thread.
  Signal<> pairingQRChanged;
  Signal<> pairingExpiresAtChanged;
  Signal<> devicesChanged;
  Signal<> pendingDevicesChanged;
  Signal<> keyringWaitChanged;
  using LoadResult = ossel::Result<std::optional<RemoteIdentity>, ossel::SecretStoreError>;
  // Reads the stored pairing on the keyring thread; `then` gets it on the main thread.
  void loadStored(std::function<void(const LoadResult&)> then);
  // Removes the stored item on the keyring thread.
  void removeStored();

  // Set by the part's own steps; public so a test can stage what the sheets show.
  void setPairingQR(std::optional<std::string> text);
  void setPairingExpiresAt(std::optional<std::string> text);
  void setDevices(std::vector<ossel::RelayDevice> devices);
  void setPendingDevices(std::vector<PendingDevice> devices);

  // ----- The stored pairing --------------------------------------------------------------------
  const std::optional<RemoteIdentity>& identity() const { return _identity; }
  const RemoteIdentityStore& store() const { return _store; }
  // The pairing the link took into use.
  void setIdentity(const RemoteIdentity& identity) { _identity = identity; }
  // The relay's name of a paired phone, made safe to show; none for an unlisted id.
  std::optional<std::string> deviceName(const std::string& deviceId) const;

  // ----- Pairing -------------------------------------------------------------------------------
  void setRelayURL(std::string_view text);
  static std::string usableRelayURL(const std::optional<std::string>& stored);
  // `done` runs once the request has ended, whatever its outcome, while the part lives.
  void beginPairing(std::function<void()> done = {});
  void refreshDevices(std::function<void()> done = {});
  void revokeDevice(const std::string& deviceId, std::function<void()> done = {});
  void unpair();
  // The pairing sheet closed: the code is withdrawn and no new phone may join.
  void closePairingWindow();
  // The pairing's own side of resetPairing: the stored item, the identity, the code and the
  // lists go.
  void forget();
  // The relay refused this computer's token on connect: asks the relay about the pair, takes in
  // the device list it gives, and tells `answered` whether the relay no longer knows the pair
  // (401, 403). Nothing runs once the pairing changed meanwhile.
  void checkPair(std::function<void(bool refused)> answered);

  // ----- Approval ------------------------------------------------------------------------------
  // A new phone's handshake needs the user's approval.
  void requestApproval(const std::string& deviceId);
  void allowDevice(const std::string& deviceId);
  void denyDevice(const std::string& deviceId);
  // An approved phone's channel opened: the code is withdrawn and the pairing saved.
  void phoneJoined();

private:
  using Weak = std::weak_ptr<PhonePairing*>;
  struct UnfinishedPairs;

  // Runs `task` on the main thread while this part lives.
  void post(std::function<void(PhonePairing&)> task);
  std::shared_ptr<ossel::RelayAPI> api(const std::string& base);
  void saveIdentity();
  // Deletes a pair the relay made for a pairing that then failed here (best effort, logged).
  void abandonPair(const RemoteIdentity& identity);
  // At the end: cancels the keyring calls that still wait once the grace has passed; the time
  // of the cancel, if one was needed.
  std::optional<KeyringThread::Clock::time_point> cancelKeyringCalls();
  // Deletes on the relay the pairs no pairing took into use (or stored), within abandonTimeout.
  void deleteUnfinishedPairs();
  // Saves the new identity, then shows its code; `end` runs once that is over either way.
  void finishPairing(RemoteIdentity base, const std::string& code, std::string expiresAt,
                     std::function<void()> end);
  using KeyringResult = ossel::Result<std::monostate, ossel::SecretStoreError>;
  void pairingSaved(const RemoteIdentity& identity, const std::string& code, std::string expiresAt,
                    const KeyringResult& saved);
  // Runs `call` with the store on the keyring thread and `then` with its result on the main
  // thread, while the part lives.
  template <class Result>
  void onKeyring(std::function<Result(const RemoteIdentityStore&)> call,
                 std::function<void(PhonePairing&, const Result&)> then);
  std::string shownComputerName() const;
  void refreshPendingName(const std::string& deviceId);
  std::chrono::system_clock::time_point now() const;

  PairingLink& _link;
  RemoteIdentityStore _store;
  Settings& _defaults;
  vantrel::Executor& _mainThread;
  const RelayBridgeOptions& _options;

  std::optional<std::string> _pairingQR;
  std::optional<std::string> _pairingExpiresAt;
  std::vector<ossel::RelayDevice> _devices;
  std::vector<PendingDevice> _pendingDevices;
  std::optional<RemoteIdentity> _identity;
  std::map<std::string, std::shared_ptr<ossel::RelayAPI>> _apis;

  int _keyringCalls = 0;
  std::shared_ptr<ossel::SecretStoreCancel> _keyringCancel;
  // Pairs the relay made that are not taken into use yet; shared with the REST and keyring
  // threads, which note them as they happen.
  std::shared_ptr<UnfinishedPairs> _unfinished;
  std::shared_ptr<PhonePairing*> _self;
  // Never joined: see KeyringThread.
  std::unique_ptr<KeyringThread> _keyring;
};

} // namespace tavrin
