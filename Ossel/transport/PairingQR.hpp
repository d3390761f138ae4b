// PairingQR: everything a phone needs to pair with this computer, shown as a QR code whose text is
// this payload's JSON: the relay address, the pair id and one-time code, this computer's public
// key, the pairing secret and a cleaned display name. decode is the phone's check of a scanned
// text.
#pragma once

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/Url.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

struct PairingError {
  enum class Kind : std::uint8_t {
    unsupportedVersion, // "v" is not 1 (the version read is kept)
    malformed,          // not a payload, or an empty pair id or code
    insecureRelay,      // the relay fails isSecureRelay
    invalidKey,         // the key is not a raw X25519 public key
    invalidSecret,      // the secret is not 32 bytes
  };
  Kind kind = Kind::malformed;
  std::int64_t version = 0; // for unsupportedVersion

  static PairingError unsupported(std::int64_t v) { return {Kind::unsupportedVersion, v}; }
  static PairingError of(Kind k) { return {k, 0}; }
  std::string describe() const;
  bool operator==(const PairingError&) const = default;
};

class PairingQR {
public:
  static constexpr std::int64_t currentVersion = 1;
  static constexpr std::size_t nameLimit = 64;

  PairingQR(Url relay, std::string pairId, std::string code, Bytes desktopKey, SecretBytes secret,
            std::optional<std::string_view> name);

  // The QR text: the payload's compact JSON.
  std::string encoded() const;
  // The phone's side: one validated payload or the first rule it breaks.
  static Result<PairingQR, PairingError> decode(std::string_view text);

  // Lines joined with one space, spaces and tabs trimmed, at most 64 characters; none if empty.
  static std::optional<std::string> sanitizedName(std::string_view name);
  // https with a host, or http to "localhost" or "127.0.0.1" exactly.
  static bool isSecureRelay(const Url& url);

  std::int64_t v() const { return _v; }
  const Url& relay() const { return _relay; }
  const std::string& pairId() const { return _pairId; }
  const std::string& code() const { return _code; }
  const Bytes& desktopKey() const { return _desktopKey; }
  const SecretBytes& secret() const { return _secret; }
  const std::optional<std::string>& name() const { return _name; }

  bool operator==(const PairingQR&) const = default;

private:
  PairingQR() = default;

  std::int64_t _v = currentVersion;
  Url _relay;
  std::string _pairId;
  std::string _code;
  Bytes _desktopKey;
  SecretBytes _secret;
  std::optional<std::string> _name;
};

} // namespace ossel
