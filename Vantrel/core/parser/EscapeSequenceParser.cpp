// The parser's main loop, its actions and its fast paths (printable runs, CSI digits, whole
// CSI sequences inside one buffer, bulk OSC and APC payloads).
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"

#include "Vantrel/core/parser/ByteScanners.hpp"
#include "Vantrel/core/parser/EscapeSequenceParserLoop.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace vantrel {
namespace {

using parser_detail::emptyBuffer;
using parser_detail::findControl;
using parser_detail::scanBlockBytes;

constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
constexpr std::uint8_t ST = 0x9C;
// Bytes checked one by one before the block scan: most sequences lie this close together, and a
// block scan costs more than a few compares to set up.
constexpr std::size_t scalarProbeBytes = 8;
// An over-limit strict OSC keeps this many of its last bytes: the longest UTF-8 sequence, enough
// for the continuation test at the next byte.
constexpr std::size_t keptTailBytes = 4;

inline std::size_t findControlOr(const std::uint8_t* d, std::size_t n, std::size_t k,
                                 std::uint8_t byte) {
  const std::size_t probeEnd = std::min(k + scalarProbeBytes, n);
  for (; k < probeEnd; ++k)
    if (d[k] < 0x20 || d[k] == byte) return k;
  if (n - k >= scanBlockBytes) k = scanControlOrByte(d, n, k, byte);
  for (; k < n; ++k)
    if (d[k] < 0x20 || d[k] == byte) return k;
  return n;
}

// Appends to a string bounded by `limit`, growing it so that it never holds much more than the
// limit: doubling up to half the limit, then straight to the limit, so a reallocation never
// holds more than one and a half times it.
void appendWithin(std::vector<std::uint8_t>& buffer, const std::uint8_t* bytes, std::size_t length,
                  std::size_t limit) {
  const std::size_t needed = buffer.size() + length;
  if (needed > buffer.capacity()) {
    std::size_t grown = std::max(needed, buffer.capacity() * 2);
    if (grown > limit / 2) grown = std::max(needed, limit);
    buffer.reserve(grown);
  }
  buffer.insert(buffer.end(), bytes, bytes + length);
}

// Frees a string that passed its limit, keeping its first `kept` bytes.
void dropAllBut(std::vector<std::uint8_t>& buffer, std::size_t kept) {
  std::vector<std::uint8_t> head(
      buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(kept, buffer.size())));
  buffer.swap(head);
}

} // namespace

bool endsInIncompleteUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t continuations = 0;
  std::size_t k = bytes.size();
  while (k > 0 && continuations < 3 && (bytes[k - 1] & 0xC0) == 0x80) {
    ++continuations;
    --k;
  }
  if (k == 0) return false;
  const std::uint8_t lead = bytes[k - 1];
  std::size_t announced;
  if (lead >= 0xC2 && lead <= 0xDF) {
    announced = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    announced = 2;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    announced = 3;
  } else {
    return false;
  }
  return continuations < announced;
}

EscapeSequenceParser::EscapeSequenceParser(std::int64_t maximumOscBytes, StrictOscRule strictOsc,
                                           DcsHandlerFactory dcsHandlerFactory)
    : _dcsHandlerFactory(std::move(dcsHandlerFactory)), _strictOsc(strictOsc),
      _strictPrefix(strictOsc.code >= 0 ? std::to_string(strictOsc.code) + ";" : std::string()),
      _maximumOscBytes(std::max<std::int64_t>(0, maximumOscBytes)),
      _table(TransitionTable::shared()) {}

// Whether `buffer` followed by `more` begins with the strict OSC's number and ';'.
bool EscapeSequenceParser::beginsWithStrictPrefix(const std::vector<std::uint8_t>& buffer,
                                                  const std::uint8_t* more,
                                                  std::size_t moreLength) const {
  if (_strictPrefix.empty()) return false;
  for (std::size_t k = 0; k < _strictPrefix.size(); ++k) {
    std::uint8_t b;
    if (k < buffer.size()) {
      b = buffer[k];
    } else if (k - buffer.size() < moreLength) {
      b = more[k - buffer.size()];
    } else {
      return false;
    }
    if (b != static_cast<std::uint8_t>(_strictPrefix[k])) return false;
  }
  return true;
}

// An over-limit strict OSC keeps its prefix and its last bytes, enough for the UTF-8
// continuation and prefix tests, never to be dispatched.
void EscapeSequenceParser::keepStrictOscTail(std::vector<std::uint8_t>& buffer,
                                             const std::uint8_t* more,
                                             std::size_t moreLength) const {
  std::uint8_t last[keptTailBytes];
  std::size_t count = 0;
  const std::size_t fromMore = std::min(keptTailBytes, moreLength);
  const std::size_t fromBuffer = std::min(keptTailBytes - fromMore, buffer.size());
  for (std::size_t k = buffer.size() - fromBuffer; k < buffer.size(); ++k)
    last[count++] = buffer[k];
  for (std::size_t k = moreLength - fromMore; k < moreLength; ++k) last[count++] = more[k];
  buffer.assign(_strictPrefix.begin(), _strictPrefix.end());
  buffer.insert(buffer.end(), last, last + count);
}

EscapeSequenceParser::~EscapeSequenceParser() = default;

void EscapeSequenceParser::registerOscHandler(std::int64_t code, OscHandler handler) {
  _oscHandlers[code] = std::move(handler);
}

const EscapeSequenceParser::OscHandler* EscapeSequenceParser::oscHandler(std::int64_t code) const {
  const auto it = _oscHandlers.find(code);
  return it == _oscHandlers.end() ? nullptr : &it->second;
}

template void EscapeSequenceParser::parseDirect<ParserHandler>(std::span<const std::uint8_t>,
                                                               ParserHandler&);

void EscapeSequenceParser::parse(std::span<const std::uint8_t> bytes, ParserHandler& handler) {
  parseDirect(bytes, handler);
}

void EscapeSequenceParser::reset(ParserHandler& handler) {
  if (_parseDepth > 0) {
    _didResetDuringParse = true;
    ++_resetSerial;
  }
  _currentState = initialState;
  _acc = Accumulators{};
  _parsColonMask = 0;
  handler.emptyReadingBuffer();
}

// Continuation bytes of a character split between two calls would otherwise be taken for C1
// controls at the start of the next call.
void EscapeSequenceParser::continueStringAcrossCalls(Pass& pass) {
  const auto isContinuationCandidate = [&](std::uint8_t b) {
    return b >= 0x80 && b <= 0x9F && b != ST;
  };
  Accumulators& acc = pass.acc;
  if (pass.state == ParserState::apcString) {
    while (pass.i < pass.n && isContinuationCandidate(pass.data[pass.i]) &&
           (acc.apcLimitExceeded || endsInIncompleteUtf8(acc.apc))) {
      if (!acc.apcLimitExceeded) {
        if (static_cast<std::int64_t>(acc.apc.size()) < maximumApcBytes) {
          acc.apc.push_back(pass.data[pass.i]);
        } else {
          acc.apcLimitExceeded = true;
          dropAllBut(acc.apc, 0);
        }
      }
      ++pass.i;
    }
  } else if (pass.state == ParserState::oscString) {
    while (pass.i < pass.n && isContinuationCandidate(pass.data[pass.i])) {
      const std::uint8_t* b = pass.data + pass.i;
      if (acc.oscLimitExceeded) {
        if (isStrictOsc(acc.osc)) keepStrictOscTail(acc.osc, b, 1);
      } else if (endsInIncompleteUtf8(acc.osc)) {
        appendOsc(acc, b, 1);
      } else {
        break;
      }
      ++pass.i;
    }
  }
}

// A C0 byte inside an OSC: kept in a strict OSC's payload (its text may carry them), dropped
// elsewhere, and remembered so a payload that only later reads as the strict OSC is refused.
void EscapeSequenceParser::ignoreOscControl(Pass& pass, std::uint8_t c) {
  Accumulators& acc = pass.acc;
  if (isStrictOsc(acc.osc)) {
    appendOsc(acc, &c, 1);
  } else {
    acc.oscIgnoredPrefixBytes = true;
  }
}

void EscapeSequenceParser::handleError(Pass& pass, std::uint8_t c, ParserState next) {
  if (c >= 0xA0) {
    switch (pass.state) {
    case ParserState::ground:
      if (pass.printStart == none) pass.printStart = pass.i;
      return;
    case ParserState::csiIgnore:
    case ParserState::dcsIgnore:
      return;
    case ParserState::dcsPassthrough:
      if (pass.dcsStart == none) pass.dcsStart = pass.i;
      return;
    default:
      break;
    }
  }
  ParsingState record;
  record.position = static_cast<std::int64_t>(pass.i);
  record.code = c;
  record.currentState = pass.state;
  record.print = pass.printStart == none ? -1 : static_cast<std::int64_t>(pass.printStart);
  record.dcs = pass.dcsStart == none ? -1 : static_cast<std::int64_t>(pass.dcsStart);
  record.osc = pass.acc.osc;
  record.apc = pass.acc.apc;
  record.collect = pass.acc.collect;
  pass.handler.error(record);
  // A stray EM stays inside the text around it; it starts a run when none is pending, so that
  // it is text whether or not a call boundary falls just before it.
  if (pass.state == ParserState::ground && pass.printStart == none) pass.printStart = pass.i;
  pass.state = next;
}

void EscapeSequenceParser::appendOsc(Accumulators& acc, const std::uint8_t* bytes,
                                     std::size_t length) const {
  if (length == 0) return;
  const bool strict = beginsWithStrictPrefix(acc.osc, bytes, length);
  if (acc.oscLimitExceeded) {
    if (strict) keepStrictOscTail(acc.osc, bytes, length);
    return;
  }
  const std::size_t limit = static_cast<std::size_t>(
      strict ? std::min(_maximumOscBytes, _strictOsc.maximumBytes) : _maximumOscBytes);
  if (acc.osc.size() + length <= limit) {
    appendWithin(acc.osc, bytes, length, limit);
    return;
  }
  acc.oscLimitExceeded = true;
  if (strict) {
    keepStrictOscTail(acc.osc, bytes, length);
  } else {
    // Never dispatched: only the bytes that tell it is not the strict OSC stay.
    dropAllBut(acc.osc, _strictPrefix.size());
  }
}

void EscapeSequenceParser::oscRun(Pass& pass) {
  const std::uint8_t* const d = pass.data;
  const std::size_t n = pass.n;
  Accumulators& acc = pass.acc;
  for (;;) {
    if (acc.oscLimitExceeded && !isStrictOsc(acc.osc)) {
      // Nothing more of this payload is kept; only a C0 byte can end it.
      pass.i = findControl(d, n, pass.i);
      return;
    }
    const std::size_t stop = findControlOr(d, n, pass.i, ST);
    appendOsc(acc, d + pass.i, stop - pass.i);
    pass.i = stop;
    if (stop == n || d[stop] != ST) return; // at a C0 byte (main loop) or the end of input
    // Once a payload passed its limit only a C0 byte ends it, whether the limit was passed
    // before this run or just now; otherwise where the input was split would decide.
    if (acc.oscLimitExceeded && !isStrictOsc(acc.osc)) continue;

    if (endsInIncompleteUtf8(acc.osc)) {
      // 0x9C continues a character here, it is not the terminator.
      appendOsc(acc, d + stop, 1);
      pass.i = stop + 1;
      if (pass.i == n) return;
      continue;
    }
    finishOsc(pass, ST);
    resetSequence(pass, pass.handler);
    pass.state = ParserState::ground;
    pass.i = stop + 1;
    return;
  }
}

void EscapeSequenceParser::apcRun(Pass& pass) {
  Accumulators& acc = pass.acc;
  const std::size_t stop = findControl(pass.data, pass.n, pass.i);
  if (!acc.apcLimitExceeded) {
    const std::size_t room = static_cast<std::size_t>(maximumApcBytes) - acc.apc.size();
    const std::size_t length = stop - pass.i;
    if (length <= room) {
      appendWithin(acc.apc, pass.data + pass.i, length, maximumApcBytes);
    } else {
      acc.apcLimitExceeded = true;
      dropAllBut(acc.apc, 0);
    }
  }
  pass.i = stop;
}

// BEL, CAN, SUB or ESC inside an OSC or APC string.
void EscapeSequenceParser::stringEnd(Pass& pass, std::uint8_t c) {
  Accumulators& acc = pass.acc;
  if (pass.state == ParserState::apcString) {
    if (!acc.apcLimitExceeded && !acc.apc.empty() && c != CAN && c != SUB) {
      pass.handler.apcDispatch(acc.apc[0], std::span<const std::uint8_t>(acc.apc).subspan(1));
    }
  } else if (c == CAN || c == SUB) {
    // Cancelled: the OSC is discarded.
  } else if (c == ESC && !acc.oscIgnoredPrefixBytes && !acc.oscLimitExceeded &&
             isStrictOsc(acc.osc)) {
    // Only ESC \ completes a strict OSC; any other ESC sequence discards it.
    pass.state = ParserState::strictOscEscape;
    ++pass.i;
    return;
  } else {
    finishOsc(pass, c);
  }
  resetSequence(pass, pass.handler);
  pass.state = c == ESC ? ParserState::escape : ParserState::ground;
  ++pass.i;
}

void EscapeSequenceParser::checkStrictOscEscape(Pass& pass, std::uint8_t c) {
  Accumulators& acc = pass.acc;
  if (c == '\\') {
    finishOsc(pass, ESC);
    emptyBuffer(acc.osc, acc.oscLimitExceeded);
    pass.state = ParserState::ground;
    ++pass.i;
    return;
  }
  // The ESC began an ordinary escape sequence: start it as any ESC does, then take this byte
  // again in the escape state.
  resetSequence(pass, pass.handler);
  pass.state = ParserState::escape;
}

void EscapeSequenceParser::finishOsc(Pass& pass, std::uint8_t terminator) {
  const Accumulators& acc = pass.acc;
  if (acc.oscLimitExceeded || acc.osc.empty()) return;
  const std::span<const std::uint8_t> buffer(acc.osc);
  const auto semicolon = std::find(buffer.begin(), buffer.end(), std::uint8_t{';'});
  const std::size_t numberLength = static_cast<std::size_t>(semicolon - buffer.begin());
  if (numberLength == 0) return;
  std::int64_t code = 0;
  for (std::size_t k = 0; k < numberLength; ++k) {
    const std::uint8_t b = buffer[k];
    if (b < '0' || b > '9') return;
    const int digit = b - '0';
    if (code > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return;
    code = code * 10 + digit;
  }
  if (code == _strictOsc.code &&
      (acc.oscIgnoredPrefixBytes ||
       buffer.size() > static_cast<std::size_t>(_strictOsc.maximumBytes) ||
       !isStrictOsc(acc.osc))) {
    return;
  }
  const std::span<const std::uint8_t> payload = semicolon == buffer.end()
                                                    ? std::span<const std::uint8_t>()
                                                    : buffer.subspan(numberLength + 1);
  pass.handler.oscDispatch(code, payload, terminator);
}

void EscapeSequenceParser::dcsHook(Pass& pass, std::uint8_t c) {
  Accumulators& acc = pass.acc;
  acc.activeDcsHandler.reset();
  if (acc.parameterLimitExceeded) return;
  const CsiParameters parameters(acc.pars);
  std::unique_ptr<DcsHandler> handler;
  if (_dcsHandlerFactory) handler = _dcsHandlerFactory(acc.collect, c, parameters);
  if (!handler) handler = pass.handler.dcsHook(acc.collect, c, parameters);
  if (!handler) return;
  acc.activeDcsHandler = std::move(handler);
  acc.activeDcsHandler->hook(acc.collect, parameters, c);
}

void EscapeSequenceParser::dcsUnhook(Pass& pass, std::uint8_t c) {
  Accumulators& acc = pass.acc;
  if (acc.activeDcsHandler) {
    // Keep the handler alive through its own calls even if they feed the terminal again.
    std::unique_ptr<DcsHandler> handler = std::move(acc.activeDcsHandler);
    if (pass.dcsStart != none && pass.i > pass.dcsStart) {
      handler->put({pass.data + pass.dcsStart, pass.i - pass.dcsStart});
    }
    handler->unhook();
  }
  resetSequence(pass, pass.handler);
  pass.state = c == ESC ? ParserState::escape : ParserState::ground;
  ++pass.i;
}

namespace {

// How many of the eight bytes (in memory order) are ASCII digits before the first that is not;
// 8 when all are.
int leadingDigitCount(std::uint64_t word) {
  constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
  constexpr std::uint64_t zeros = 0x3030303030303030ull;
  // A byte is a digit when it and the byte plus 6 both lie in 0x30-0x3F. A carry out of a byte
  // above 0xF9 only disturbs bytes after that non-digit.
  const std::uint64_t notDigit =
      ((word & high) ^ zeros) | (((word + 0x0606060606060606ull) & high) ^ zeros);
  if (notDigit == 0) return 8;
  return std::countr_zero(notDigit) / 8;
}

// The value of the first `length` (1-7) bytes of the word, all digits.
std::uint64_t digitsValue(std::uint64_t word, int length) {
  // The digits moved to the top bytes read as the same number with leading zeros. Bytes past
  // them may borrow in the subtraction, but only from bytes further on, which the shift drops.
  std::uint64_t v = (word - 0x3030303030303030ull) << (8 * (8 - length));
  v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// The value of one or two digits at the start of the word, without a branch on which.
std::uint64_t oneOrTwoDigitsValue(std::uint64_t word, std::uint64_t length) {
  const std::uint64_t two = length >> 1;
  return (word & 0x0F) * (1 + 9 * two) + (((word >> 8) & 0x0F) & (0 - two));
}

// The same for one to three digits, a colour value: moved up to end in the third byte, they
// read as hundreds, tens and ones. A shift rather than a branch on the length, which random
// colours would mispredict.
std::uint64_t shortDigitsValue(std::uint64_t word, int length) {
  const std::uint64_t digits = word << (8 * (3 - length));
  return ((digits & 0x0F) * 10 + ((digits >> 8) & 0x0F)) * 10 + ((digits >> 16) & 0x0F);
}

} // namespace

// Parses ESC [ ... final lying wholly in this call without walking the table, leaving the
// parameters in the accumulators and the position past the final, which it returns. Returns 0
// (the table then does the same work) when the sequence is cut off, malformed or has too many
// parameters.
std::uint8_t EscapeSequenceParser::tryCsiFastPath(Pass& pass) {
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
  // was not taken whole; `ended` tells that its last value ended the sequence.
  bool ended = false;
  const auto takeColour = [&]() -> bool {
    if (!(std::endian::native == std::endian::little && n - j > 5 &&
          count + 4 < CsiParameterStorage::maximumCount && (d[j] == '3' || d[j] == '4') &&
          d[j + 1] == '8' && d[j + 2] == ';' && (d[j + 3] == '5' || d[j + 3] == '2') &&
          d[j + 4] == ';'))
      return false;
    acc.pars.storage[static_cast<std::size_t>(count - 1)] = (d[j] - '0') * 10 + 8;
    acc.pars.storage[static_cast<std::size_t>(count)] = d[j + 3] - '0';
    const std::int64_t last = count + (d[j + 3] == '5' ? 2 : 4);
    count += 2;
    j += 5;
    while (n - j >= 8) {
      std::uint64_t word;
      std::memcpy(&word, d + j, sizeof word);
      const int length = leadingDigitCount(word);
      if (length == 0 || length > 3) return false;
      const std::size_t end = j + static_cast<std::size_t>(length);
      const std::uint8_t next = d[end];
      if (next != ';' && (count != last || next != 'm')) return false;
      acc.pars.storage[static_cast<std::size_t>(count - 1)] =
          static_cast<std::int64_t>(shortDigitsValue(word, length));
      j = end + 1;
      if (next == 'm') {
        finish('m', j);
        ended = true;
        return false;
      }
      ++count;
      if (count > last) return true;
    }
    return false;
  };
  while (takeColour()) {
  }
  if (ended) return 'm';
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
      } while (takeColour());
      if (ended) return 'm';
    } else {
      const auto first = static_cast<std::uint64_t>(leadingDigitCount(word));
      if (first - 1 < 2 && ((word >> (8 * first)) & 0xFF) == ';') {
        // The bytes shifted in are zeros, which end the second number like any other non-digit.
        const std::uint64_t rest = word >> (8 * (first + 1));
        const auto second = static_cast<std::uint64_t>(leadingDigitCount(rest));
        const auto final = static_cast<std::uint8_t>(rest >> (8 * second));
        if (second - 1 < 2 && static_cast<std::uint8_t>(final - 0x40) <= 0x3E) {
          acc.pars.storage[0] = static_cast<std::int64_t>(oneOrTwoDigitsValue(word, first));
          acc.pars.storage[1] = static_cast<std::int64_t>(oneOrTwoDigitsValue(rest, second));
          count = 2;
          return finish(final, j + first + second + 2);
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
      length = static_cast<std::size_t>(leadingDigitCount(word));
      // Rows, columns and most codes have one or two digits: those skip the multiply chain,
      // without a branch on which of the two (a row of one digit, a column of two).
      if (length - 1 < 2) {
        value = oneOrTwoDigitsValue(word, length);
      } else if (length < 8 && length > 0) {
        value = digitsValue(word, static_cast<int>(length));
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

} // namespace vantrel
