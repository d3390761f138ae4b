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

// Two characters for every 12 bits, in memory order.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      chars[static_cast<std::size_t>(2 * i)] = kAlphabet[i >> 6];
      chars[static_cast<std::size_t>(2 * i + 1)] = kAlphabet[i & 63];
    }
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

inline void putGroup(std::uint32_t v, char* o) {
  std::memcpy(o, &kPairs.chars[(v >> 12) * 2], 2);
  std::memcpy(o + 2, &kPairs.chars[(v & 0xFFF) * 2], 2);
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

// Whether any byte of `w` is `c` (a SWAR test: no loop over the bytes).
template <class Word> bool hasByte(Word w, unsigned char c) {
  constexpr Word ones = ~Word(0) / 0xFF;
  const Word x = w ^ (ones * c);
  return ((x - ones) & ~x & (ones * 0x80)) != 0;
}

char* escapeSlashes(const char* from, std::size_t count, char* o) {
  for (std::size_t k = 0; k < count; ++k) {
    if (from[k] == '/') *o++ = '\\';
    *o++ = from[k];
  }
  return o;
}

// Six bytes to eight characters while at least eight bytes can be read; returns the bytes done.
// With `escaped`, a "/" among them is written as "\/".
template <bool escaped>
std::size_t encodeWide(const std::uint8_t* data, std::size_t size, char*& o) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 6) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w = __builtin_bswap64(w);
    const auto a = static_cast<std::uint32_t>(w >> 40);
    const auto b = static_cast<std::uint32_t>(w >> 16) & 0xFFFFFF;
    char group[8];
    putGroup(a, group);
    putGroup(b, group + 4);
    std::uint64_t chars;
    std::memcpy(&chars, group, 8);
    if (escaped && hasByte(chars, '/')) {
      o = escapeSlashes(group, 8, o);
    } else {
      std::memcpy(o, group, 8);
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

} // namespace

char* base64EncodeTo(const std::uint8_t* data, std::size_t size, char* o) {
  std::size_t i = encodeWide<false>(data, size, o);
  for (; i + 3 <= size; i += 3, o += 4)
    putGroup(std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2], o);
  return encodeTail(data + i, size - i, o);
}

char* base64EncodeEscapedTo(const std::uint8_t* data, std::size_t size, char* o) {
  std::size_t i = encodeWide<true>(data, size, o);
  for (; i + 3 <= size; i += 3) {
    char group[4];
    putGroup(std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2], group);
    o = escapeSlashes(group, 4, o);
  }
  char group[4];
  const char* end = encodeTail(data + i, size - i, group);
  return escapeSlashes(group, static_cast<std::size_t>(end - group), o);
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out(base64Length(size), '\0');
  base64EncodeTo(data, size, out.data());
  return out;
}

bool base64DecodeInto(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(text.size() / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last has four alphabet characters; a stray "=" there fails the table.
  const std::size_t whole = text.size() - 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v = kShifted.at[0][in[i]] | kShifted.at[1][in[i + 1]] |
                            kShifted.at[2][in[i + 2]] | kShifted.at[3][in[i + 3]];
    if (v & 0x80000000u) return false;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  return decodeLast(in + whole, pad, o);
}

bool base64DecodeEscapedInto(std::string_view text, Bytes& out) {
  const auto escapes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
  if (escapes == 0) return base64DecodeInto(text, out);
  const std::size_t length = text.size() - escapes; // characters once unescaped
  if (length % 4 != 0) return false;
  // "=" is never escaped, so the padding ends the text as it ends the unescaped characters.
  std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(length / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  // The next four characters, escapes undone; a group without a backslash is taken whole.
  unsigned char group[4];
  auto gather = [&] {
    std::uint32_t w;
    if (end - in >= 4 && (std::memcpy(&w, in, 4), !hasByte(w, '\\'))) {
      std::memcpy(group, in, 4);
      in += 4;
      return true;
    }
    for (auto& c : group) {
      if (in == end) return false;
      if (*in == '\\') {
        if (end - in < 2 || in[1] != '/') return false;
        ++in;
      }
      c = *in++;
    }
    return true;
  };
  for (std::size_t g = 1; g < length / 4; ++g) {
    if (!gather()) return false;
    const std::uint32_t v = kShifted.at[0][group[0]] | kShifted.at[1][group[1]] |
                            kShifted.at[2][group[2]] | kShifted.at[3][group[3]];
    if (v & 0x80000000u) return false;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  return gather() && in == end && decodeLast(group, pad, o);
}

std::optional<Bytes> base64Decode(std::string_view text) {
  Bytes out;
  if (!base64DecodeInto(text, out)) return std::nullopt;
  return out;
}

} // namespace ossel
