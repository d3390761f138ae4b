// The parser's hot path, a template over the handler type: instantiated once for the generic
// ParserHandler (virtual calls) and once for each handler whose event overrides are final, so
// that its calls are direct and may be inlined. Include only where an instantiation is made.
#pragma once

#include "Vantrel/core/parser/ByteScanners.hpp"
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"

#include <cstdint>
#include <utility>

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
  Accumulators acc;

  // Through the typed handler: a final print is called directly.
  template <class Handler> void flushPrint(Handler& typedHandler) {
    if (printStart != none) {
      typedHandler.print({data + printStart, i - printStart});
      printStart = none;
    }
  }
};

// The accumulators of a new sequence: empty strings, one parameter of value 0, no collect, no
// pending DCS data, and no partial UTF-8 character left in the print path.
template <class Handler>
[[gnu::always_inline]] inline void EscapeSequenceParser::resetSequence(Pass& pass,
                                                                       Handler& handler) {
  Accumulators& acc = pass.acc;
  // Most sequences follow ones that used no string: an empty buffer is never over the size it
  // may keep, so it is left as it is.
  if (!acc.osc.empty() || acc.oscLimitExceeded)
    parser_detail::emptyBuffer(acc.osc, acc.oscLimitExceeded);
  acc.oscLimitExceeded = false;
  acc.oscIgnoredPrefixBytes = false;
  if (!acc.apc.empty() || acc.apcLimitExceeded)
    parser_detail::emptyBuffer(acc.apc, acc.apcLimitExceeded);
  acc.apcLimitExceeded = false;
  acc.pars.reset();
  acc.colonMask = 0;
  acc.collect.clear();
  acc.parameterLimitExceeded = false;
  pass.dcsStart = none;
  handler.emptyReadingBuffer();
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
      resetSequence(pass, handler);
      pass.state = ParserState::escape;
      if (const std::uint8_t final = tryCsiFastPath(pass)) {
        dispatchCsi(pass, handler, final);
        pass.state = ParserState::ground;
      } else {
        ++pass.i;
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
        if (const std::uint8_t final = tryCsiFastPath(pass)) {
          dispatchCsi(pass, pass.handler, final);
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
