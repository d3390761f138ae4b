// Strict base64 coding of byte strings, a pair of characters or a whole group per table look-up.
#include "Ossel/protocol/Base64Buffers.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace ossel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Two characters for every 12 bits, the first in the low byte (as they lie in memory).
static_assert(std::endian::native == std::endian::little);
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i)
      pairs[static_cast<std::size_t>(i)] =
          static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                     static_cast<unsigned char>(kAlphabet[i & 63]) << 8);
  }
};
constexpr PairTable kPairs;

// Each character's sextet already in its place of the three bytes; a character outside the
// alphabet sets the top bit, so one test covers a group of four.
struct ShiftedTables {
  std::array<std::uint32_t, 256> at[4]{};
  constexpr ShiftedTables() {
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 256; ++c) {
        const auto d = kDecode[static_cast<std::size_t>(c)];
        at[k][static_cast<std::size_t>(c)] =
            d < 0 ? 0x80000000u : static_cast<std::uint32_t>(d) << (18 - 6 * k);
      }
  }
};
constexpr ShiftedTables kShifted;

// The four characters of three bytes `v` (in its low 24 bits), in memory order.
inline std::uint32_t groupChars(std::uint32_t v) {
  return std::uint32_t(kPairs.pairs[v >> 12]) | std::uint32_t(kPairs.pairs[v & 0xFFF]) << 16;
}

inline void putGroup(std::uint32_t v, char* o) {
  const std::uint32_t chars = groupChars(v);
  std::memcpy(o, &chars, 4);
}

// The last one or two bytes with their padding.
char* encodeTail(const std::uint8_t* data, std::size_t rest, char* o) {
  if (rest == 0) return o;
  std::uint32_t v = std::uint32_t(data[0]) << 16;
  if (rest == 2) v |= std::uint32_t(data[1]) << 8;
  o[0] = kAlphabet[v >> 18 & 63];
  o[1] = kAlphabet[v >> 12 & 63];
  o[2] = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  o[3] = '=';
  return o + 4;
}

// 0x80 in each byte of `w` that is `c`, nothing elsewhere (no false hits from borrows).
inline std::uint64_t bytesEqual(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t ones = ~std::uint64_t(0) / 0xFF, low7 = ones * 0x7F;
  const std::uint64_t x = w ^ (ones * c);
  return ~(((x & low7) + low7) | x) & (ones * 0x80);
}

// The characters of `chars` in memory order with "/" written as "\/".
template <class Word> char* escapeSlashes(Word chars, char* o) {
  for (std::size_t k = 0; k < sizeof(Word); ++k) {
    const char c = static_cast<char>(chars >> (8 * k));
    *o = '\\';
    o += c == '/';
    *o++ = c;
  }
  return o;
}

// For every 12 bits, their two characters as the JSON text spells them ("/" as "\/"), two to
// four bytes in memory order, and how many: a slash costs no branch, and one word in eight has
// one.
struct EscapedPairTable {
  std::array<std::uint32_t, 4096> chars{};
  std::array<std::uint8_t, 4096> length{};
  constexpr EscapedPairTable() {
    for (int i = 0; i < 4096; ++i) {
      std::uint32_t v = 0;
      int n = 0;
      for (const char c : {kAlphabet[i >> 6], kAlphabet[i & 63]}) {
        if (c == '/') v |= std::uint32_t('\\') << (8 * n++);
        v |= std::uint32_t(static_cast<unsigned char>(c)) << (8 * n++);
      }
      chars[static_cast<std::size_t>(i)] = v;
      length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr EscapedPairTable kEscapedPairs;

inline char* putEscapedPair(std::uint64_t bits, char* o) {
  const std::uint32_t chars = kEscapedPairs.chars[bits];
  std::memcpy(o, &chars, 4);
  return o + kEscapedPairs.length[bits];
}

// Six bytes to eight characters while at least eight bytes can be read; returns the bytes done.
// With `escaped`, a "/" among them is written as "\/", and up to two bytes past the end written
// are scribbled over.
template <bool escaped>
std::size_t encodeWide(const std::uint8_t* data, std::size_t size, char*& o) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 6) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w = __builtin_bswap64(w); // the six bytes from bit 63 down
    if (escaped) {
      o = putEscapedPair(w >> 52, o);
      o = putEscapedPair((w >> 40) & 0xFFF, o);
      o = putEscapedPair((w >> 28) & 0xFFF, o);
      o = putEscapedPair((w >> 16) & 0xFFF, o);
    } else {
      const std::uint64_t chars = std::uint64_t(kPairs.pairs[w >> 52]) |
                                  std::uint64_t(kPairs.pairs[(w >> 40) & 0xFFF]) << 16 |
                                  std::uint64_t(kPairs.pairs[(w >> 28) & 0xFFF]) << 32 |
                                  std::uint64_t(kPairs.pairs[(w >> 16) & 0xFFF]) << 48;
      std::memcpy(o, &chars, 8);
      o += 8;
    }
  }
  return i;
}

// The last group of four characters with its padding into the last one to three bytes.
bool decodeLast(const unsigned char* in, std::size_t pad, std::uint8_t* o) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    if (k >= 4 - pad) {
      v <<= 6;
      continue;
    }
    auto d = kDecode[in[k]];
    if (d < 0) return false; // also rejects "=" before the padding
    v = v << 6 | static_cast<std::uint32_t>(d);
  }
  // Bits below the last whole byte must be zero, so every byte string has one spelling.
  if (pad == 2 && (v & 0xFFFF) != 0) return false;
  if (pad == 1 && (v & 0xFF) != 0) return false;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  return true;
}

// How many "=" end a non-empty text ("=" is never escaped).
std::size_t padding(std::string_view text) {
  if (text.back() != '=') return 0;
  return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

// Base64 text into `out`. Eight characters go at a time through the tables while they are all of
// the alphabet; the table stops them at "=" too, and the group there is gathered one character
// at a time.
bool decodeText(std::string_view text, Bytes& out) {
  if (text.empty()) {
    out.clear();
    return true;
  }
  if (text.size() % 4 != 0) return false;
  const std::size_t pad = padding(text);
  out.resize(text.size() / 4 * 3); // at least the bytes; trimmed at the end
  std::uint8_t* o = out.data();
  const std::uint8_t* const oEnd = o + out.size();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  const auto& t = kShifted.at;
  while (true) {
    for (; end - in >= 8 && oEnd - o >= 8; in += 8, o += 6) {
      std::uint64_t w;
      std::memcpy(&w, in, 8);
      const std::uint32_t a =
          t[0][w & 0xFF] | t[1][(w >> 8) & 0xFF] | t[2][(w >> 16) & 0xFF] | t[3][(w >> 24) & 0xFF];
      const std::uint32_t b =
          t[0][(w >> 32) & 0xFF] | t[1][(w >> 40) & 0xFF] | t[2][(w >> 48) & 0xFF] | t[3][w >> 56];
      if ((a | b) & 0x80000000u) break;
      const std::uint64_t bytes =
          __builtin_bswap64(std::uint64_t(a) << 40 | std::uint64_t(b) << 16);
      std::memcpy(o, &bytes, 8); // the last two bytes are written over next
    }
    if (in == end) break;
    if (end - in == 4) {
      // The last group, the only one that may hold "=".
      if (!decodeLast(in, pad, o)) return false;
      o += 3 - pad;
      break;
    }
    const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
    if (v & 0x80000000u) return false;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
    in += 4;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

// JSON string text whose only escape is "\/" without the backslashes, at `o` (which needs room
// for all of `text`); the end, or none for a backslash before anything but "/". Eight characters
// at a time: the backslash of a word that has one is squeezed out with masks, since in base64
// one word in eight has one and a branch on it would be guessed wrong as often.
std::optional<char*> unescapeSlashes(std::string_view text, char* o) {
  const char* in = text.data();
  const char* const end = in + text.size();
  std::uint64_t bad = 0;
  for (; end - in >= 9; in += 8) {
    std::uint64_t w, next;
    std::memcpy(&w, in, 8);
    std::memcpy(&next, in + 1, 8);
    const std::uint64_t backslashes = bytesEqual(w, '\\');
    bad |= backslashes & ~bytesEqual(next, '/');
    if (backslashes & (backslashes - 1)) { // two or more: rare
      for (int k = 0; k < 8; ++k)
        if (in[k] != '\\') *o++ = in[k];
      continue;
    }
    const std::uint64_t before = (backslashes >> 7) - 1; // all bytes when there is none
    const std::uint64_t squeezed = (w & before) | ((w >> 8) & ~before);
    std::memcpy(o, &squeezed, 8);
    o += 8 - (backslashes != 0);
  }
  for (; in < end; ++in) {
    if (*in == '\\') {
      if (end - in < 2 || in[1] != '/') return std::nullopt;
      continue;
    }
    *o++ = *in;
  }
  if (bad) return std::nullopt;
  return o;
}

} // namespace

char* base64EncodeTo(const std::uint8_t* data, std::size_t size, char* o) {
  std::size_t i = encodeWide<false>(data, size, o);
  for (; i + 3 <= size; i += 3, o += 4)
    putGroup(std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2], o);
  return encodeTail(data + i, size - i, o);
}

char* base64EncodeEscapedTo(const std::uint8_t* data, std::size_t size, char* o) {
  std::size_t i = encodeWide<true>(data, size, o);
  for (; i + 3 <= size; i += 3)
    o = escapeSlashes(
        groupChars(std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2]),
        o);
  char tail[4];
  if (encodeTail(data + i, size - i, tail) == tail) return o;
  std::uint32_t chars;
  std::memcpy(&chars, tail, 4);
  return escapeSlashes(chars, o);
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out(base64Length(size), '\0');
  base64EncodeTo(data, size, out.data());
  return out;
}

bool base64DecodeInto(std::string_view text, Bytes& out) {
  return decodeText(text, out);
}

bool base64DecodeEscapedInto(std::string_view text, Bytes& out) {
  // Undone into memory of this thread's first: the decoder then never stops for an escape.
  thread_local ScratchBuffer scratch;
  char* const start = scratch.reserve(text.size());
  const auto end = unescapeSlashes(text, start);
  return end && decodeText({start, static_cast<std::size_t>(*end - start)}, out);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  if (!base64DecodeInto(text, out)) return std::nullopt;
  return out;
}

} // namespace ossel
