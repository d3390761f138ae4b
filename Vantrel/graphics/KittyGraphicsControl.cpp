/*
 * Turns the control data of one command into a table with one slot per letter, and converts slots
 * back into typed values. Parsing cuts the payload off at the first semicolon, then walks the
 * comma-separated pieces and stores each value as a number or a letter. Keys that were not sent
 * stay absent, and defaults are applied only on reading. The payload is a view into the caller's
 * bytes, so those must outlive the result.
 */
#include "Vantrel/graphics/KittyGraphicsControl.hpp"

#include <limits>

namespace vantrel {

namespace {

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Only these keys may be negative.
bool signedKey(char key) {
  return key == 'H' || key == 'V' || key == 'z';
}

// Decimal with an optional sign; signed keys fit 32-bit signed, the rest 32-bit unsigned
// ("-0" still reads as 0).
std::optional<std::int64_t> parseNumber(char key, std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0'); // at most 11 characters: no 64-bit overflow
  }
  if (negative) value = -value;
  // The bounds are inclusive: z=-2147483648 and i=4294967295 pass, i=4294967296 does not.
  if (signedKey(key)) {
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
  } else if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

// Upper case takes slots 0 to 25 and lower case 26 to 51. The key must be an ASCII letter, or the
// index leaves the table.
int KittyGraphicsControl::index(char key) {
  return key >= 'a' ? 26 + (key - 'a') : key - 'A';
}

std::optional<KittyGraphicsControl::Parsed> KittyGraphicsControl::parse(std::string_view bytes) {
  Parsed parsed;
  std::string_view keys = bytes;
  if (std::size_t semicolon = bytes.find(';'); semicolon != std::string_view::npos) {
    keys = bytes.substr(0, semicolon);
    parsed.payload = bytes.substr(semicolon + 1);
  }
  while (!keys.empty()) {
    std::size_t comma = keys.find(',');
    std::string_view piece = keys.substr(0, comma);
    keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
    std::size_t equals = piece.find('=');
    // Pieces without a one-letter key are skipped rather than failing the command. An empty piece
    // has no "=", so piece[0] is never read on it.
    if (equals != 1 || !isLetter(piece[0])) continue;
    std::string_view text = piece.substr(2);
    // Eleven characters is the length of "-2147483648"; longer or empty values drop just this
    // piece.
    if (text.empty() || text.size() > 11) continue;
    Value& value = parsed.control._values[static_cast<std::size_t>(index(piece[0]))];
    if (text.size() == 1 && !isDigit(text[0])) {
      value = {static_cast<unsigned char>(text[0]), Kind::letter};
      continue;
    }
    std::optional<std::int64_t> number = parseNumber(piece[0], text);
    // A malformed number, by contrast, rejects the whole command.
    if (!number) return std::nullopt;
    value = {*number, Kind::number};
  }
  return parsed;
}

std::int64_t KittyGraphicsControl::number(char key, std::int64_t fallback) const {
  const Value& value = slot(key);
  return value.kind == Kind::absent ? fallback : value.value;
}

char KittyGraphicsControl::character(char key, char fallback) const {
  return optionalCharacter(key).value_or(fallback);
}

// A numeric value below 256 is read as a character code, so d=97 equals d=a.
std::optional<char> KittyGraphicsControl::optionalCharacter(char key) const {
  const Value& value = slot(key);
  if (value.kind == Kind::absent) return std::nullopt;
  if (value.kind == Kind::number && value.value >= 256) return std::nullopt;
  return static_cast<char>(static_cast<unsigned char>(value.value));
}

// Zero and absent both mean no identifier. The cast loses nothing, as parsing bounds unsigned keys
// to 32 bits.
std::optional<std::uint32_t> KittyGraphicsControl::identifier(char key) const {
  std::int64_t value = number(key, 0);
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

int KittyGraphicsControl::suppressResponses() const {
  std::int64_t value = number('q', 0);
  return value == 0 ? 0 : value == 1 ? 1 : 2;
}

// Never lowers the level; an equal or smaller one leaves the slot alone.
void KittyGraphicsControl::raiseQuietLevel(int level) {
  if (level > suppressResponses())
    _values[static_cast<std::size_t>(index('q'))] = {level, Kind::number};
}

std::optional<std::int64_t> KittyGraphicsControl::expectedPixelByteCount() const {
  std::int64_t bytesPerPixel = 0;
  switch (format()) {
  case 0:
  case 32:
    bytesPerPixel = 4;
    break;
  case 24:
    bytesPerPixel = 3;
    break;
  default:
    return std::nullopt;
  }
  std::int64_t w = width(), h = height();
  // Bounding both sides first keeps the product small: at most 10000 × 10000 × 4 = 400,000,000
  // bytes. A 100 × 50 image in format 24 gives 15,000.
  if (w < 1 || w > 10000 || h < 1 || h > 10000) return std::nullopt;
  return w * h * bytesPerPixel;
}

} // namespace vantrel
