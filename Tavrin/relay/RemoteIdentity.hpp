// RemoteIdentity: everything this computer remembers of its pairing (relay address, pair id and
// token, its X25519 key, the open pairing window, the pinned and revoked phone keys), kept as one
// JSON item in the secret store through RemoteIdentityStore.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/PairingQR.hpp"
#include "Ossel/transport/SecretStore.hpp"
#include "Ossel/transport/Url.hpp"
#include "Tavrin/relay/DeviceChannels.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct RemoteIdentity {
  ossel::Url relay;
  std::string pairId;
  std::string desktopToken; // a bearer secret: never logged or shown
  ossel::SecretBytes desktopPrivateKey;
  std::optional<PairingWindow> pairingWindow;
  std::map<std::string, ossel::Bytes> pinnedDevices;
  std::vector<ossel::Bytes> revokedKeys;

  // The pairing payload for a code and window; fails when the stored key is no X25519 key.
  // Without a name the payload names this computer by computerName().
  ossel::Result<ossel::PairingQR, std::string>
  pairingQR(std::string_view code, const PairingWindow& window,
            std::optional<std::string> name = std::nullopt) const;

  bool operator==(const RemoteIdentity&) const = default;
};
constexpr std::string_view wireRecordName(ossel::WireTag<RemoteIdentity>) {
  return "RemoteIdentity";
}
void writeWire(ossel::WireWriter& w, const RemoteIdentity& identity);
RemoteIdentity readWire(ossel::WireReader& r, ossel::WireTag<RemoteIdentity>);

constexpr std::string_view wireRecordName(ossel::WireTag<PairingWindow>) {
  return "PairingWindow";
}
// "expiresAt" is a number of seconds since 2001-01-01 UTC, the form stored pairings use.
void writeWire(ossel::WireWriter& w, const PairingWindow& window);
PairingWindow readWire(ossel::WireReader& r, ossel::WireTag<PairingWindow>);

// The secret-store item of the pairing.
struct RemoteIdentityStore {
  static constexpr std::string_view service = "org.pellmoor.relay";
  static constexpr std::string_view testService = "org.pellmoor.relay.tests";
  static constexpr std::string_view account = "remote-identity";

  ossel::SecretStore secretStore;
  std::string key;

  // The application's store; under the test harness its own service, so a real pairing is
  // never touched.
  static RemoteIdentityStore standard(bool testing) {
    return {ossel::SecretStore(std::string(testing ? testService : service)), std::string(account)};
  }

  ossel::Result<std::optional<RemoteIdentity>, ossel::SecretStoreError> load() const {
    return secretStore.read<RemoteIdentity>(key);
  }
  ossel::Result<std::monostate, ossel::SecretStoreError>
  save(const RemoteIdentity& identity) const {
    return secretStore.write(identity, key);
  }
  ossel::Result<std::monostate, ossel::SecretStoreError> remove() const {
    return secretStore.remove(key);
  }
};

// The name a phone is shown for this computer: PRETTY_HOSTNAME of /etc/machine-info, else the
// host name, else "Computer".
std::string computerName(const std::string& machineInfoPath = "/etc/machine-info");

} // namespace tavrin
