// RemoteIdentity: its stored JSON form, the pairing payload, and this computer's name.
#include "Tavrin/relay/RemoteIdentity.hpp"

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/transport/ReferenceDate.hpp"

#include <cmath>
#include <fstream>
#include <unistd.h>

namespace tavrin {

using namespace ossel;

namespace {

// Stored dates keep whole microseconds, so a window read back equals the one written.
std::chrono::system_clock::time_point toMicroseconds(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past for times before the epoch too, where duration_cast would round
  // towards it.
  return std::chrono::floor<std::chrono::microseconds>(t);
}

} // namespace

void writeWire(WireWriter& w, const PairingWindow& window) {
  w.put("secret", window.secret.copyOut());
  w.put("expiresAt", ReferenceDate::secondsSince(window.expiresAt));
}

// The returned window is meaningful only while r.ok() holds; after a failure it is partly filled.
PairingWindow readWire(WireReader& r, WireTag<PairingWindow>) {
  PairingWindow window;
  Bytes secret = r.required<Bytes>("secret");
  window.secret = SecretBytes(std::move(secret));
  const double seconds = r.required<double>("expiresAt");
  if (!r.ok()) return window;
  auto date = ReferenceDate::fromSeconds(seconds);
  if (!date) {
    r.fail(WireErrorCode::outOfRange);
    return window;
  }
  // A stored 12.345678 may come back as 12.345677999, which floor alone would turn into 12.345677.
  // Half a microsecond added first gives 12.345678499 and so 12.345678, while an exact value stays
  // as it is.
  window.expiresAt =
      toMicroseconds(*date + std::chrono::nanoseconds(500)); // undo the double's rounding down
  return window;
}

// The names written here must match those readWire asks for; renaming one that is required makes
// stored identities unreadable.
void writeWire(WireWriter& w, const RemoteIdentity& identity) {
  w.put("relay", identity.relay.text());
  w.put("pairId", identity.pairId);
  w.put("macToken", identity.desktopToken);
  w.put("macPrivateKey", identity.desktopPrivateKey.copyOut());
  w.put("pairingWindow", identity.pairingWindow);
  Json pinned = Json::object();
  for (const auto& [device, key] : identity.pinnedDevices) pinned[device] = base64Encode(key);
  w.putRaw("pinnedDevices", pinned);
  w.put("revokedKeys", identity.revokedKeys);
}

RemoteIdentity readWire(WireReader& r, WireTag<RemoteIdentity>) {
  RemoteIdentity identity;
  const std::string relay = r.required<std::string>("relay");
  identity.pairId = r.required<std::string>("pairId");
  identity.desktopToken = r.required<std::string>("macToken");
  identity.desktopPrivateKey = SecretBytes(r.required<Bytes>("macPrivateKey"));
  identity.pairingWindow = r.optional<PairingWindow>("pairingWindow");
  const Json pinned = r.required<Json>("pinnedDevices");
  identity.revokedKeys = r.required<std::vector<Bytes>>("revokedKeys");
  // The fields are read first and checked together, so the steps below work only on values that
  // were present and of the right type.
  if (!r.ok()) return identity;
  auto url = Url::parse(relay);
  if (!url) {
    r.fail(WireErrorCode::invalidValue);
    return identity;
  }
  identity.relay = *url;
  // Must come before the loop: items() on an array would give its indexes as device names.
  if (!pinned.is_object()) {
    r.fail(WireErrorCode::wrongType);
    return identity;
  }
  for (const auto& [device, value] : pinned.items()) {
    auto key = value.is_string() ? base64Decode(value.get<std::string>()) : std::nullopt;
    // One unreadable key fails the whole identity instead of quietly dropping that phone.
    if (!key) {
      r.fail(WireErrorCode::invalidValue);
      return identity;
    }
    identity.pinnedDevices.emplace(device, std::move(*key));
  }
  return identity;
}

Result<PairingQR, std::string> RemoteIdentity::pairingQR(std::string_view code,
                                                         const PairingWindow& window,
                                                         std::optional<std::string> shown) const {
  // The public key is derived from the stored private key each time, so the two can't disagree.
  auto key = PrivateKey::fromRaw(desktopPrivateKey.view());
  if (!key) return failure(std::string("invalidKey"));
  // Only an absent name falls back to the computer's; an empty one is used as given.
  const std::string name = shown ? std::move(*shown) : computerName();
  return PairingQR(relay, pairId, std::string(code), key->publicKey(), window.secret, name);
}

// A file that can't be opened yields no lines, so the search goes straight on to the host name.
std::string computerName(const std::string& machineInfoPath) {
  std::ifstream info(machineInfoPath);
  for (std::string line; std::getline(info, line);) {
    constexpr std::string_view prefix = "PRETTY_HOSTNAME=";
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    // The file is shell-quoted: one pair of quotes and backslash escapes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Drops the backslash and takes the next character as it is, so two backslashes give one. A
      // single backslash at the very end is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    // An empty value doesn't end the search; a later line or the host name can still supply one.
    if (!unescaped.empty()) return unescaped;
  }
  char host[256] = {};
  // The buffer is zeroed and its last byte held back, so a name cut to fit still ends in a NUL.
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "Computer";
}

} // namespace tavrin
