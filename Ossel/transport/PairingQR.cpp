/*
 * Turns a pairing payload into JSON text and back. Both directions go through PairingWire, a plain
 * struct that mirrors the JSON, so PairingQR itself needs no wire code. Decoding fills a PairingQR
 * only after every check has passed, and reports the first one that fails.
 */
#include "Ossel/transport/PairingQR.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/SealedFrame.hpp"
#include "Ossel/transport/Utf8Scalars.hpp"

#include <algorithm>
#include <cctype>

namespace ossel {

namespace {

struct PairingWire {
  std::int64_t v = 0;
  std::string relay;
  std::string pairId;
  std::string code;
  Bytes desktopKey;
  Bytes secret;
  std::optional<std::string> name;
};
// The quoted names are the format both devices share. The desktopKey member travels as "macKey",
// so renaming the member is harmless while renaming the string breaks pairing with the other side.
constexpr auto wireFields(WireTag<PairingWire>) {
  return std::tuple{wireField("v", &PairingWire::v),
                    wireField("relay", &PairingWire::relay),
                    wireField("pairId", &PairingWire::pairId),
                    wireField("code", &PairingWire::code),
                    wireField("macKey", &PairingWire::desktopKey),
                    wireField("secret", &PairingWire::secret),
                    wireField("name", &PairingWire::name)};
}
constexpr std::string_view wireRecordName(WireTag<PairingWire>) {
  return "PairingQR";
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

} // namespace

std::string PairingError::describe() const {
  switch (kind) {
  case Kind::unsupportedVersion:
    return "unsupportedVersion(" + std::to_string(version) + ")";
  case Kind::malformed:
    return "malformed";
  case Kind::insecureRelay:
    return "insecureRelay";
  case Kind::invalidKey:
    return "invalidKey";
  case Kind::invalidSecret:
    return "invalidSecret";
  }
  return "unknown";
}

// Cleans the name but takes the other parts as given; the relay, key and secret rules are applied
// in decode.
PairingQR::PairingQR(Url relay, std::string pairId, std::string code, Bytes desktopKey,
                     SecretBytes secret, std::optional<std::string_view> name)
    : _relay(std::move(relay)), _pairId(std::move(pairId)), _code(std::move(code)),
      _desktopKey(std::move(desktopKey)), _secret(std::move(secret)),
      _name(name ? sanitizedName(*name) : std::nullopt) {}

// The text holds the pairing secret and the one-time code in readable form, so it must be handled
// as a secret itself.
std::string PairingQR::encoded() const {
  PairingWire wire{_v, _relay.text(), _pairId, _code, _desktopKey, _secret.copyOut(), _name};
  return std::move(wire::encode(wire).value());
}

Result<PairingQR, PairingError> PairingQR::decode(std::string_view text) {
  auto read = wire::decode<PairingWire>(text);
  if (!read) return failure(PairingError::of(PairingError::Kind::malformed));
  auto relay = Url::parse(read->relay);
  if (!relay) return failure(PairingError::of(PairingError::Kind::malformed));
  // Tested after the relay has parsed: a payload with v 2 gives unsupportedVersion(2) if its relay
  // is a valid URL, but malformed if it is not.
  if (read->v != currentVersion) return failure(PairingError::unsupported(read->v));
  if (!isSecureRelay(*relay)) return failure(PairingError::of(PairingError::Kind::insecureRelay));
  if (read->desktopKey.size() != crypto::keySize)
    return failure(PairingError::of(PairingError::Kind::invalidKey));
  if (read->secret.size() != PairingSecret::length)
    return failure(PairingError::of(PairingError::Kind::invalidSecret));
  // Last of the checks, so a payload with both a short key and an empty code is reported as
  // invalidKey.
  if (read->pairId.empty() || read->code.empty())
    return failure(PairingError::of(PairingError::Kind::malformed));
  PairingQR qr;
  qr._v = read->v;
  qr._relay = std::move(*relay);
  qr._pairId = std::move(read->pairId);
  qr._code = std::move(read->code);
  qr._desktopKey = std::move(read->desktopKey);
  qr._secret = SecretBytes(std::move(read->secret));
  qr._name = std::move(read->name);
  return qr;
}

std::optional<std::string> PairingQR::sanitizedName(std::string_view name) {
  const std::string joined = utf8::joinWords(text::repairUtf8(name), isLineBreak);
  std::string_view trimmed = text::trimWhitespace(joined);
  // A name of nothing but blanks and line breaks becomes none rather than an empty string.
  if (trimmed.empty()) return std::nullopt;
  return text::truncated(trimmed, nameLimit);
}

bool PairingQR::isSecureRelay(const Url& url) {
  if (!url.scheme()) return false;
  // Schemes are compared in lower case, so "HTTPS" passes like "https".
  std::string scheme = lowered(*url.scheme());
  std::string host = url.host().value_or("");
  if (scheme == "https") return !host.empty();
  if (scheme == "http") return host == "localhost" || host == "127.0.0.1";
  return false;
}

} // namespace ossel
