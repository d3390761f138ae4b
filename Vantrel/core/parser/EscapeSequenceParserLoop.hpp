// The parser's hot path, a template over the handler type: instantiated once for the generic
// ParserHandler (virtual calls) and once for each handler whose event overrides are final, so
// that its calls are direct and may be inlined. Include only where an instantiation is made.
#pragma once

#include "Vantrel/core/parser/ByteScanners.hpp"
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel {
namespace parser_detail {

// The block scanners read 16 bytes at a time; a shorter rest is checked byte by byte.
constexpr std::size_t scanBlockBytes = 16;

// Index of the next byte below 0x20 at or after k, or n: the first byte alone (a sequence
// right after one letter), then blocks, then the tail. A byte-by-byte probe of text of
// unforeseen length mispredicts its exit on nearly every run; a block's test does not.
inline std::size_t findControl(const std::uint8_t* d, std::size_t n, std::size_t k) {
  if (k < n && d[k] < 0x20) return k;
  if (n - k >= scanBlockBytes) k = scanControlByte(d, n, k);
  for (; k < n; ++k)
    if (d[k] < 0x20) return k;
  return n;
}

// Big buffers (and those that passed their limit) are released, others keep their capacity.
inline void emptyBuffer(std::vector<std::uint8_t>& buffer, bool limitExceeded) {
  if (limitExceeded || buffer.capacity() > EscapeSequenceParser::retainedBufferCapacity) {
    std::vector<std::uint8_t>().swap(buffer);
  } else {
    buffer.clear();
  }
}

// Nonzero bits in each byte of the word (in memory order) that is not an ASCII digit, none in
// those that are. A byte is a digit when it and the byte plus 6 both lie in 0x30-0x3F. A carry
// out of a byte above 0xF9 only disturbs bytes after that non-digit.
inline std::uint64_t nonDigitBits(std::uint64_t word) {
  constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
  constexpr std::uint64_t zeros = 0x3030303030303030ull;
  return ((word & high) ^ zeros) | (((word + 0x0606060606060606ull) & high) ^ zeros);
}

// How many of the eight bytes (in memory order) are ASCII digits before the first that is not;
// 8 when all are.
inline int leadingDigitCount(std::uint64_t word) {
  const std::uint64_t notDigit = nonDigitBits(word);
  if (notDigit == 0) return 8;
  return std::countr_zero(notDigit) / 8;
}

// The value of the first `length` (1-7) bytes of the word, all digits.
inline std::uint64_t digitsValue(std::uint64_t word, int length) {
  // The digits moved to the top bytes read as the same number with leading zeros. Bytes past
  // them may borrow in the subtraction, but only from bytes further on, which the shift drops.
  std::uint64_t v = (word - 0x3030303030303030ull) << (8 * (8 - length));
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// The value of one or two digits at the start of the word, without a branch on which: moved
// up to end in the second byte, they read as tens and ones (a zero byte shifted in for one).
inline std::uint64_t oneOrTwoDigitsValue(std::uint64_t word, std::uint64_t length) {
  const std::uint64_t digits = word << (8 * (2 - length));
  return (digits & 0x0F) * 10 + ((digits >> 8) & 0x0F);
}

// The same for one to three digits, a colour value: moved up to end in the third byte, they
// read as hundreds, tens and ones. A shift rather than a branch on the length, which random
// colours would mispredict.
inline std::uint64_t shortDigitsValue(std::uint64_t word, int length) {
  const std::uint64_t digits = word << (8 * (3 - length));
  return ((digits & 0x0F) * 10 + ((digits >> 8) & 0x0F)) * 10 + ((digits >> 16) & 0x0F);
}

// The bytes `48;2;`, the first five of a word in memory order.
constexpr std::uint64_t trueBackgroundPrefix = 0x3B323B3834ull;
constexpr std::uint64_t prefixMask = 0xFFFFFFFFFFull;

// What a true-colour foreground and background's sequence may need readable from its first
// parameter: it is 34 bytes at most, and the loads of its values reach 38.
constexpr std::size_t trueColourPairReach = 40;

// One colour channel at p: one to three digits, at most 255, then `separator`. Adds it to the
// channels read so far and returns the bytes it took with its separator, or 0 when it is not
// one.
[[gnu::always_inline]] inline std::uint64_t
readChannel(const std::uint8_t* p, std::uint8_t separator, std::uint32_t& channels) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  // The high bit of each byte that is not a digit: a digit's byte xor 0x30 is at most 9, and
  // adding 0x76 sets the high bit of any byte from 10 up (those from 0x8A carry into the next
  // byte, which only disturbs bytes after the first non-digit, and have it set themselves).
  const std::uint64_t values = word ^ 0x3030303030303030ull;
  // The top bit stands for eight digits, so that the count has no case for none found.
  const std::uint64_t notDigit =
      (((values + 0x7676767676767676ull) | values) & 0x8080808080808080ull) | 1ull << 63;
  // The bit position of the separator's byte: 8, 16 or 24 for one to three digits.
  const std::uint64_t shift = static_cast<unsigned>(std::countr_zero(notDigit)) - 7u;
  if (shift - 8 > 16 || static_cast<std::uint8_t>(word >> shift) != separator) return 0;
  // The digits moved up to end in the third byte read as hundreds, tens and ones; one multiply
  // puts hundreds * 10 + tens in the second byte.
  const std::uint64_t digits = (values << (24 - shift)) & 0x0F0F0Fu;
  const std::uint64_t value = ((digits * 0xA01u) >> 8 & 0xFF) * 10 + (digits >> 16);
  if (value > 255) return 0;
  channels = channels << 8 | static_cast<std::uint32_t>(value);
  return (shift >> 3) + 1;
}

// Three channels r;g;b at p, the last followed by `separator`, with 16 bytes readable: their
// bytes, or 0. A word per channel: readRgb where there is no SSE2 (and the tests' reference).
[[gnu::always_inline]] inline std::uint64_t
readRgbByWords(const std::uint8_t* p, std::uint8_t separator, std::uint32_t& rgb) {
  const std::uint64_t red = readChannel(p, ';', rgb);
  if (red == 0) return 0;
  const std::uint64_t green = readChannel(p + red, ';', rgb);
  if (green == 0) return 0;
  const std::uint64_t blue = readChannel(p + red + green, separator, rgb);
  if (blue == 0) return 0;
  return red + green + blue;
}

#if defined(__SSE2__)
// The value of the one to three digits at p, the only bytes of a 32-bit word's `length` first
// ones that matter: moved up to end in the third byte they read as hundreds, tens and ones, and
// one multiply puts hundreds * 10 + tens in the second byte.
[[gnu::always_inline]] inline std::uint32_t shortValueAt(const std::uint8_t* p, unsigned length) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  const std::uint32_t digits = ((word ^ 0x30303030u) << (24 - 8 * length)) & 0x0F0F0Fu;
  return ((digits * 0xA01u) >> 8 & 0xFF) * 10 + (digits >> 16);
}

// Three channels r;g;b at p, the last followed by `separator`, with 16 bytes readable: their
// bytes, or 0. One test of 16 bytes finds the separators' places.
[[gnu::always_inline]] inline std::uint64_t readRgb(const std::uint8_t* p, std::uint8_t separator,
                                                    std::uint32_t& rgb) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
  // Past the 16 bytes, every place counts as a separator.
  std::uint32_t separators = ~static_cast<std::uint32_t>(_mm_movemask_epi8(isDigit));
  const auto first = static_cast<unsigned>(std::countr_zero(separators));
  separators &= separators - 1;
  const auto second = static_cast<unsigned>(std::countr_zero(separators));
  separators &= separators - 1;
  const auto third = static_cast<unsigned>(std::countr_zero(separators));
  const unsigned greenLength = second - first - 1;
  const unsigned blueLength = third - second - 1;
  if (first - 1 > 2 || greenLength - 1 > 2 || blueLength - 1 > 2 || p[first] != ';' ||
      p[second] != ';' || p[third] != separator)
    return 0;
  const std::uint32_t red = shortValueAt(p, first);
  const std::uint32_t green = shortValueAt(p + first + 1, greenLength);
  const std::uint32_t blue = shortValueAt(p + second + 1, blueLength);
  // Each is below 1000, so their union passes 255 only where one does.
  if ((red | green | blue) > 255) return 0;
  rgb = red << 16 | green << 8 | blue;
  return third + 1;
}
#else
[[gnu::always_inline]] inline std::uint64_t readRgb(const std::uint8_t* p, std::uint8_t separator,
                                                    std::uint32_t& rgb) {
  return readRgbByWords(p, separator, rgb);
}
#endif

// `38;2;r;g;b;48;2;r;g;bm` at p, what true-colour output sends before nearly every cell, with
// trueColourPairReach bytes readable and the first five already checked: the two colours as
// 0xRRGGBB and the bytes up to and with the final, or length 0 for any other form (a value over
// 255, of four digits or none, a colon, another final), which the general path then reads.
struct TrueColourPair {
  std::uint32_t foreground = 0;
  std::uint32_t background = 0;
  std::uint64_t length = 0;
};

inline TrueColourPair readTrueColourPair(const std::uint8_t* p) {
  TrueColourPair pair;
  std::uint64_t at = 5;
  const std::uint64_t foreground = readRgb(p + at, ';', pair.foreground);
  if (foreground == 0) return {};
  at += foreground;
  std::uint64_t word;
  std::memcpy(&word, p + at, sizeof word);
  if ((word & prefixMask) != trueBackgroundPrefix) return {};
  at += 5;
  const std::uint64_t background = readRgb(p + at, 'm', pair.background);
  if (background == 0) return {};
  pair.length = at + background;
  return pair;
}

} // namespace parser_detail

// The state of one parse call: input, position, working copies of the accumulators.
struct EscapeSequenceParser::Pass {
  Pass(const std::uint8_t* data, std::size_t n, ParserHandler& handler, ParserState state)
      : data(data), n(n), handler(handler), state(state) {}

  const std::uint8_t* data;
  std::size_t n;
  ParserHandler& handler;
  std::size_t i = 0;
  ParserState state;
  std::size_t printStart = none;
  std::size_t dcsStart = none;
  // Set while the last sequence was taken by the CSI fast path and only text followed: the
  // strings, the limits and the DCS state are still as the reset before it left them, since
  // that path touches none of them.
  bool stringsClean = false;
  Accumulators acc;

  // Through the typed handler: a final print is called directly.
  template <class Handler> [[gnu::always_inline]] void flushPrint(Handler& typedHandler) {
    if (printStart != none) {
      typedHandler.print({data + printStart, i - printStart});
      printStart = none;
    }
  }
};

// The accumulators of a new sequence: empty strings, one parameter of value 0, no collect, no
// pending DCS data, and no partial UTF-8 character left in the print path. With stringsClean
// (see Pass) only the collect and the reading buffer are cleared: the CSI fast path, which
// comes next, writes the parameters and their colon mask before it reads them, and where it
// declines, the table clears them again on `[` (or `P`), and no other sequence reads them.
template <class Handler>
[[gnu::always_inline]] inline void EscapeSequenceParser::resetSequence(Pass& pass, Handler& handler,
                                                                       bool stringsClean) {
  Accumulators& acc = pass.acc;
  if (!stringsClean) {
    // Most sequences follow ones that used no string: an empty buffer is never over the size
    // it may keep, so it is left as it is.
    if (!acc.osc.empty() || acc.oscLimitExceeded)
      parser_detail::emptyBuffer(acc.osc, acc.oscLimitExceeded);
    acc.oscLimitExceeded = false;
    acc.oscIgnoredPrefixBytes = false;
    if (!acc.apc.empty() || acc.apcLimitExceeded)
      parser_detail::emptyBuffer(acc.apc, acc.apcLimitExceeded);
    acc.apcLimitExceeded = false;
    acc.parameterLimitExceeded = false;
    pass.dcsStart = none;
    acc.pars.reset();
    acc.colonMask = 0;
  }
  acc.collect.clear();
  handler.emptyReadingBuffer();
}

// Parses ESC [ ... final lying wholly in this call without walking the table, leaving the
// parameters in the accumulators and the position past the final, which it returns. Returns 0
// (the table then does the same work) when the sequence is cut off, malformed or has too many
// parameters, and pairDispatched when it dispatched a pair of short numbers itself. Inline in
// the loop: a call and a frame per sequence cost more than its work.
template <class Handler>
[[gnu::always_inline]] inline std::uint8_t EscapeSequenceParser::tryCsiFastPath(Pass& pass,
                                                                                Handler& handler) {
  const std::uint8_t* const d = pass.data;
  const std::size_t n = pass.n;
  const std::size_t i = pass.i;
  if (i + 2 >= n || d[i + 1] != '[') return 0;
  std::size_t j = i + 2;
  if (d[j] == ':') return 0;

  // One pass that parses while it checks; the value being read, the count and the mask stay
  // in registers. The accumulators were just cleared, so a decline only has to undo the
  // collect and the first value.
  Accumulators& acc = pass.acc;
  if (d[j] >= '<' && d[j] <= '?') acc.collect.push_back(d[j++]);
  std::int64_t count = 1;
  std::uint64_t colonMask = 0;
  const auto finish = [&](std::uint8_t final, std::size_t end) {
    acc.pars.count = count;
    acc.colonMask = colonMask;
    pass.i = end;
    return final;
  };
  // Most SGRs of colourful output are extended colours (38;5;i 48;5;i 38;2;r;g;b 48;2;r;g;b),
  // often a foreground and a background in one sequence, sometimes after a few one-digit styles
  // (1;3;4;, taken below): each colour is taken whole, one load per value, and each style two
  // bytes at a time, instead of the loop's round per parameter. Whatever else follows is left to
  // the loop, from the first value not taken. takeColour is false when no colour starts at j or it
  // was not taken whole; `ended` is then what the fast path returns when the colour ended the
  // sequence ('m', or pairDispatched for a true-colour pair it dispatched).
  std::uint8_t ended = 0;
  // `atStart` tells the call for the first parameter, where a true-colour pair may begin.
  const auto takeColour = [&](auto atStart) -> bool {
    if (!(std::endian::native == std::endian::little && n - j > 5 &&
          count + 4 < CsiParameterStorage::maximumCount && (d[j] == '3' || d[j] == '4') &&
          d[j + 1] == '8' && d[j + 2] == ';' && d[j + 4] == ';'))
      return false;
    // How far the colour's last value lies from its code: an index, or the third channel.
    std::int64_t lastOffset = 2;
    if (d[j + 3] != '5') {
      if (d[j + 3] != '2') return false;
      lastOffset = 4;
      // A true-colour foreground and background alone is read whole and handed on from
      // registers: the list stored and read back, with its shape tested again, costs more.
      if constexpr (decltype(atStart)::value) {
        if (d[j] == '3' && d[j - 1] == '[' && n - j >= parser_detail::trueColourPairReach) {
          if (const std::size_t length = takeTrueColourPair(handler, d + j)) {
            pass.i = j + length;
            ended = pairDispatched;
            return false;
          }
        }
      }
    }
    acc.pars.storage[static_cast<std::size_t>(count - 1)] = (d[j] - '0') * 10 + 8;
    acc.pars.storage[static_cast<std::size_t>(count)] = d[j + 3] - '0';
    const std::int64_t last = count + lastOffset;
    count += 2;
    j += 5;
    while (n - j >= 8) {
      std::uint64_t word;
      std::memcpy(&word, d + j, sizeof word);
      const int length = parser_detail::leadingDigitCount(word);
      if (length == 0 || length > 3) return false;
      const std::size_t end = j + static_cast<std::size_t>(length);
      const std::uint8_t next = d[end];
      if (next != ';' && (count != last || next != 'm')) return false;
      acc.pars.storage[static_cast<std::size_t>(count - 1)] =
          static_cast<std::int64_t>(parser_detail::shortDigitsValue(word, length));
      j = end + 1;
      if (next == 'm') {
        ended = finish('m', j);
        return false;
      }
      ++count;
      if (count > last) return true;
    }
    return false;
  };
  if (takeColour(std::true_type{})) {
    while (takeColour(std::false_type{})) {
    }
  }
  if (ended) return ended;
  // Where no extended colour was taken: one-digit styles, each before a ';', then perhaps
  // colours; or a cursor position (and any other pair of one- or two-digit numbers before its
  // final), which lies in one load: both numbers and the final are read from it with no round
  // per parameter. One compare of the two separators' places tells the two apart: a branch on
  // each would mispredict on every one-digit row.
  const auto isDigit = [](std::uint8_t b) { return static_cast<std::uint8_t>(b - '0') <= 9; };
  if (std::endian::native == std::endian::little && count == 1 && n - j >= 8) {
    std::uint64_t word;
    std::memcpy(&word, d + j, sizeof word);
    // The loop below checks the digits; where they are not, it takes nothing and the general
    // loop reads the sequence.
    if ((word & 0xFF00FF00u) == 0x3B003B00u) {
      do {
        while (n - j > 2 && isDigit(d[j]) && d[j + 1] == ';' &&
               count + 1 < CsiParameterStorage::maximumCount) {
          acc.pars.storage[static_cast<std::size_t>(count - 1)] = d[j] - '0';
          ++count;
          j += 2;
        }
      } while (takeColour(std::false_type{}));
      if (ended) return ended;
    } else {
      // One digit test serves both numbers: no byte before the second is above 0xF9, so its
      // bits there are exact. Where they run out (all digits) the count passes 2 either way.
      const std::uint64_t notDigit = parser_detail::nonDigitBits(word);
      const auto first = static_cast<std::uint64_t>(std::countr_zero(notDigit) / 8);
      if (first - 1 < 2 && ((word >> (8 * first)) & 0xFF) == ';') {
        const std::uint64_t rest = word >> (8 * (first + 1));
        const auto second =
            static_cast<std::uint64_t>(std::countr_zero(notDigit >> (8 * (first + 1))) / 8);
        // A second number of eight digits would shift the word out whole: masked, as the
        // length test rejects it anyway.
        const auto final = static_cast<std::uint8_t>(rest >> ((8 * second) & 63));
        if (second - 1 < 2 && static_cast<std::uint8_t>(final - 0x40) <= 0x3E && j == i + 2) {
          // Dispatched from registers: a position stored to the accumulators only to be read
          // back by the dispatch costs more than reading it. Without a private prefix, so that
          // the dispatch knows its collect empty without looking.
          pass.i = j + first + second + 2;
          const std::int64_t values[2] = {
              static_cast<std::int64_t>(parser_detail::oneOrTwoDigitsValue(word, first)),
              static_cast<std::int64_t>(parser_detail::oneOrTwoDigitsValue(rest, second))};
          if (final == 'm') _parsColonMask = 0;
          handler.csiDispatch(final, CsiParameters(values, 2), {});
          return pairDispatched;
        }
      }
    }
  }
  // The rest, one parameter per round: its digits are read eight bytes at a time (a branch per
  // digit mispredicts on every number of unforeseen length), the byte after them decides
  // whether another follows, and the value goes straight into its slot.
  for (;;) {
    std::uint64_t value = 0;
    std::size_t length = 0;
    if (std::endian::native == std::endian::little && n - j >= 8) {
      std::uint64_t word;
      std::memcpy(&word, d + j, sizeof word);
      length = static_cast<std::size_t>(parser_detail::leadingDigitCount(word));
      // Rows, columns and most codes have one or two digits: those skip the multiply chain,
      // without a branch on which of the two (a row of one digit, a column of two).
      if (length - 1 < 2) {
        value = parser_detail::oneOrTwoDigitsValue(word, length);
      } else if (length < 8 && length > 0) {
        value = parser_detail::digitsValue(word, static_cast<int>(length));
      }
    }
    if (length == 8 || n - j < 8) {
      // A long run of digits (leading zeros, or a value past the limit) or the input's last
      // bytes: digit by digit, saturating.
      for (length = 0; j + length < n && static_cast<std::uint8_t>(d[j + length] - '0') <= 9;
           ++length)
        value = static_cast<std::uint64_t>(
            CsiParameterStorage::saturated(static_cast<std::int64_t>(value), d[j + length] - '0'));
    }
    j += length;
    if (j == n) break;
    acc.pars.storage[static_cast<std::size_t>(count - 1)] =
        value > CsiParameterStorage::maximumValue ? CsiParameterStorage::maximumValue
                                                  : static_cast<std::int64_t>(value);
    const std::uint8_t b = d[j];
    if (b != ';' && b != ':') break;
    if (count == CsiParameterStorage::maximumCount) break; // too many: the table decides
    if (b == ':') colonMask |= std::uint64_t{1} << (count - 1);
    ++count;
    ++j;
  }
  // Most sequences end right after their parameters.
  if (j < n && static_cast<std::uint8_t>(d[j] - 0x40) <= 0x3E) {
    return finish(d[j], j + 1);
  }
  for (; j < n && d[j] >= 0x20 && d[j] <= 0x2F; ++j) acc.collect.push_back(d[j]);
  if (j == n || d[j] < 0x40 || d[j] > 0x7E) {
    acc.collect.clear();
    acc.pars.storage[0] = 0;
    return 0;
  }
  return finish(d[j], j + 1);
}

// The true-colour foreground and background at p (see readTrueColourPair), dispatched: its
// length, or 0, with nothing done, for any other form. Out of the loop, whose registers its work
// would otherwise take from the rest.
template <class Handler>
[[gnu::noinline]] std::size_t EscapeSequenceParser::takeTrueColourPair(Handler& handler,
                                                                       const std::uint8_t* p) {
  const parser_detail::TrueColourPair pair = parser_detail::readTrueColourPair(p);
  if (pair.length == 0) return 0;
  _parsColonMask = 0;
  handler.selectTrueColourPair(pair.foreground, pair.background);
  return pair.length;
}

// A complete CSI within the limits, from the table or the fast path.
template <class Handler>
inline void EscapeSequenceParser::dispatchCsi(Pass& pass, Handler& handler, std::uint8_t final) {
  if (final == 'm') _parsColonMask = pass.acc.colonMask;
  handler.csiDispatch(final, CsiParameters(pass.acc.pars), pass.acc.collect);
}

template <class Handler>
void EscapeSequenceParser::parseDirect(std::span<const std::uint8_t> bytes, Handler& handler) {
  ++_parseDepth;
  const std::int64_t serialAtEntry = _resetSerial;

  // Work on copies so that appending never touches buffers a nested call or a reset may replace.
  Pass pass(bytes.data(), bytes.size(), handler, _currentState);
  pass.acc = std::exchange(_acc, Accumulators{});
  pass.acc.colonMask = std::exchange(_parsColonMask, 0);

  struct DepthGuard {
    std::int64_t& depth;
    ~DepthGuard() { --depth; }
  } depthGuard{_parseDepth};

  continueStringAcrossCalls(pass);
  runLoop(pass, handler);

  // Runs and DCS data never outlive a call.
  if (pass.state == ParserState::ground && pass.printStart != none) {
    handler.print({pass.data + pass.printStart, pass.n - pass.printStart});
  }
  if (pass.state == ParserState::dcsPassthrough && pass.dcsStart != none &&
      pass.acc.activeDcsHandler) {
    pass.acc.activeDcsHandler->put({pass.data + pass.dcsStart, pass.n - pass.dcsStart});
  }

  if (_didResetDuringParse && _resetSerial != serialAtEntry) {
    // The reset wins: drop what this call accumulated.
    if (_parseDepth == 1) _didResetDuringParse = false;
    return;
  }
  _parsColonMask = pass.acc.colonMask;
  _acc = std::move(pass.acc);
  _currentState = pass.state;
}

template <class Handler> void EscapeSequenceParser::runLoop(Pass& pass, Handler& handler) {
  const std::uint8_t* const d = pass.data;
  const std::size_t n = pass.n;
  Accumulators& acc = pass.acc;

  while (pass.i < n) {
    const std::uint8_t c = d[pass.i];

    // Text: every byte from 0x20 up, C1 and 0x7F included; only C0 ends a run.
    if (pass.state == ParserState::ground && c >= 0x20) {
      if (pass.printStart == none) pass.printStart = pass.i;
      pass.i = parser_detail::findControl(d, n, pass.i + 1);
      continue;
    }

    // ESC after text, the usual start of a sequence: its table row (clear, to escape) inline.
    if (pass.state == ParserState::ground && c == ESC) {
      pass.flushPrint(handler);
      for (;;) {
        resetSequence(pass, handler, std::exchange(pass.stringsClean, false));
        pass.state = ParserState::escape;
        const std::uint8_t final = tryCsiFastPath(pass, handler);
        if (!final) {
          ++pass.i;
          break;
        }
        if (final != pairDispatched) dispatchCsi(pass, handler, final);
        pass.state = ParserState::ground;
        pass.stringsClean = true;
        // One letter between two sequences (a cursor move or a colour change per cell): the
        // same one-byte run the loop would print, and the next sequence taken without its
        // rounds. (Read through the pass: a register held for the whole loop costs the text
        // path a reload per round.)
        const std::size_t k = pass.i;
        const std::uint8_t* const at = pass.data + k;
        if (pass.n - k < 2 || at[0] < 0x20 || at[1] != ESC) break;
        handler.print({at, 1});
        pass.i = k + 1;
      }
      continue;
    }

    // Parameter digits in a tight loop; the same as one param action per digit.
    if (pass.state == ParserState::csiParam && static_cast<std::uint8_t>(c - '0') <= 9) {
      std::size_t k = pass.i;
      while (k < n && static_cast<std::uint8_t>(d[k] - '0') <= 9) ++k;
      if (!acc.parameterLimitExceeded) {
        std::int64_t& last = acc.pars.storage[static_cast<std::size_t>(acc.pars.count - 1)];
        std::int64_t value = last;
        for (std::size_t m = pass.i; m < k; ++m)
          value = CsiParameterStorage::saturated(value, d[m] - '0');
        last = value;
      }
      pass.i = k;
      continue;
    }

    pass.stringsClean = false;
    const std::uint8_t entry = _table.entry(pass.state, c);
    const ParserAction action = TransitionTable::actionOf(entry);
    const ParserState next = TransitionTable::nextStateOf(entry);

    switch (action) {
    case ParserAction::ignore:
      if (pass.state == ParserState::oscString && c < 0x20) {
        ignoreOscControl(pass, c);
      } else if (pass.state == ParserState::dcsPassthrough && pass.dcsStart == none) {
        // DEL travels inside the data span; it starts one too, so that a DEL at the start of
        // a call is handled as one in the middle of it.
        pass.dcsStart = pass.i;
      }
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::error:
      handleError(pass, c, next);
      ++pass.i;
      break;

    case ParserAction::print:
      if (pass.printStart == none) pass.printStart = pass.i;
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::execute:
      pass.flushPrint(handler);
      handler.execute(c);
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::stringStart:
      pass.flushPrint(handler);
      if (next == ParserState::apcString) {
        parser_detail::emptyBuffer(acc.apc, acc.apcLimitExceeded);
        acc.apcLimitExceeded = false;
      } else {
        parser_detail::emptyBuffer(acc.osc, acc.oscLimitExceeded);
        acc.oscLimitExceeded = false;
        acc.oscIgnoredPrefixBytes = false;
      }
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::put:
      if (pass.state == ParserState::oscString) {
        oscRun(pass);
      } else {
        apcRun(pass);
      }
      break;

    case ParserAction::stringEnd:
      stringEnd(pass, c);
      break;

    case ParserAction::csiDispatch:
      // Through the generic handler: the sequences the fast path declined are rare, and one
      // inlined copy of the handler's dispatch is enough.
      if (!acc.parameterLimitExceeded) dispatchCsi(pass, pass.handler, c);
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::param:
      if (c == ';' || c == ':') {
        if (acc.pars.count == CsiParameterStorage::maximumCount) {
          acc.parameterLimitExceeded = true;
        } else if (!acc.parameterLimitExceeded) {
          if (c == ':') acc.colonMask |= std::uint64_t{1} << (acc.pars.count - 1);
          acc.pars.storage[static_cast<std::size_t>(acc.pars.count)] = 0;
          ++acc.pars.count;
        }
      } else if (!acc.parameterLimitExceeded) {
        acc.pars.addDigit(c - '0');
      }
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::collect:
      acc.collect.push_back(c);
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::escDispatch:
      if (pass.state == ParserState::strictOscEscape) {
        checkStrictOscEscape(pass, c);
      } else {
        handler.escDispatch(acc.collect, c);
        pass.state = next;
        ++pass.i;
      }
      break;

    case ParserAction::clear:
      pass.flushPrint(handler);
      resetSequence(pass, handler);
      pass.state = next;
      if (c == ESC) {
        if (const std::uint8_t final = tryCsiFastPath(pass, pass.handler)) {
          if (final != pairDispatched) dispatchCsi(pass, pass.handler, final);
          pass.state = ParserState::ground;
          break;
        }
      }
      ++pass.i;
      break;

    case ParserAction::dcsHook:
      dcsHook(pass, c);
      pass.state = next;
      ++pass.i;
      break;

    case ParserAction::dcsPut:
      if (pass.dcsStart == none) pass.dcsStart = pass.i;
      // The rest of the data in one sweep: everything but EM, SUB, ESC and C1 (DEL and bytes
      // from 0xA0 up stay inside the span, as the table has them).
      ++pass.i;
      while (pass.i < n) {
        const std::uint8_t b = d[pass.i];
        if ((b >= 0x19 && b <= 0x1B) || (b >= 0x80 && b <= 0x9F)) break;
        ++pass.i;
      }
      pass.state = next;
      break;

    case ParserAction::dcsUnhook:
      dcsUnhook(pass, c);
      break;

    default:
      ++pass.i;
      break;
    }
  }
}

} // namespace vantrel
