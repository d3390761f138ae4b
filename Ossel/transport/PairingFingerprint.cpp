/*
 * Formats a hash prefix of a public key as two groups of four hex digits, and filters a phone's
 * name one Unicode scalar at a time.
 */
#include "Ossel/transport/PairingFingerprint.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/transport/Utf8Scalars.hpp"

#include <cstdio>
#include <unicode/uchar.h>

namespace ossel::PairingFingerprint {

namespace {

bool isNewline(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

std::string code(ByteView publicKey) {
  auto digest = crypto::sha256(publicKey);
  // Eight digits and the ending nul that snprintf writes.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", digest[0], digest[1], digest[2], digest[3]);
  return std::string(hex, 4) + "-" + std::string(hex + 4, 4);
}

std::optional<std::string> displayName(std::string_view name) {
  std::string repaired = text::repairUtf8(name);
  std::string kept;
  utf8::forEachScalar(repaired, [&](char32_t c) {
    // Comes before the control character test, which would drop a line feed and turn "a\nb" into
    // "ab" instead of "a b".
    if (isNewline(c)) {
      kept += ' ';
      return;
    }
    auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return;
    utf8::append(kept, c);
  });
  std::string_view trimmed = text::trimWhitespace(kept);
  // A name made only of dropped characters and blanks counts as no name.
  if (trimmed.empty()) return std::nullopt;
  return text::truncated(trimmed, nameLimit);
}

} // namespace ossel::PairingFingerprint
