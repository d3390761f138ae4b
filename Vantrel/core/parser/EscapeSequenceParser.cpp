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

} // namespace vantrel
