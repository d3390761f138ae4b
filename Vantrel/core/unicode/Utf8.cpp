// Whole-text UTF-8 checks and encoding.
#include "Vantrel/core/unicode/Utf8.hpp"

namespace vantrel::UnicodeUtil {

namespace {

// Calls fn for every scalar; false as soon as a sequence is malformed or cut off.
template <typename Fn> bool forEachScalar(std::string_view text, Fn&& fn) {
  // Unsigned bytes keep lead bytes from 0x80 up in the range 128 to 255; where char is signed they
  // would compare as negative.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const int length = utf8SequenceLength(bytes[i]);
    // This check must come before the decode, which reads length bytes without knowing where the
    // text ends. A text ending in E2 82 has a length of 3 with 2 bytes left, so it fails here.
    if (length == 0 || static_cast<std::size_t>(length) > text.size() - i) return false;
    const auto scalar = decodeUtf8Sequence(bytes + i, length);
    if (!scalar) return false;
    fn(*scalar);
    i += static_cast<std::size_t>(length);
  }
  return true;
}

} // namespace

bool isValidUtf8(std::string_view text) noexcept {
  return forEachScalar(text, [](char32_t) {});
}

// An empty text passes, as it does in isValidUtf8.
bool isAscii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so the byte count is an upper bound and push_back does not
  // reallocate.
  out.reserve(text.size());
  // Scalars decoded before the malformed part are already in out; they are discarded with it.
  if (!forEachScalar(text, [&](char32_t s) { out.push_back(s); })) return std::nullopt;
  return out;
}

void appendUtf8(std::string& out, char32_t scalar) {
  if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = 0xFFFD;
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    // U+20AC gives E2 here, then 82 from the middle six bits and AC from the low six.
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

} // namespace vantrel::UnicodeUtil
