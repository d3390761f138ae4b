// The narrow sink through which the escape-sequence parser hands its events to the terminal,
// which maps them to operations (control dispatch, OSC routing, printing).
#pragma once

#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/parser/DcsHandler.hpp"
#include "Vantrel/core/parser/ParserState.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vantrel {

// What the parser knew when it met a byte no state can use. Built only on the error path; the
// spans point into the parser's working buffers and are valid only during the error call.
struct ParsingState {
  std::int64_t position = 0; // index of the offending byte in the span being parsed
  std::uint8_t code = 0;
  ParserState currentState = ParserState::ground;
  std::int64_t print = -1; // start of the pending print run, -1 for none
  std::int64_t dcs = -1;   // start of pending DCS data, -1 for none
  std::span<const std::uint8_t> osc;
  std::span<const std::uint8_t> apc;
  std::span<const std::uint8_t> collect;
  bool abort = false;
};

// Every call happens synchronously on the parse thread, inside EscapeSequenceParser::parse or
// ::reset, while the caller holds the terminal lock. Calls may feed the parser again (nested
// parse) or reset it. Spans are borrowed: valid only during the call.
//
// The parser makes at most one call per printable run or per sequence, never one per
// printable byte.
class ParserHandler {
public:
  virtual ~ParserHandler() = default;

  // A run of text from the ground state: every byte from 0x20 up (0x7F and 0x80-0xFF, C1 bytes
  // included: they are text in ground), plus any 0x19 inside the run. Undecoded UTF-8 that may
  // begin or end inside a character.
  virtual void print(std::span<const std::uint8_t> bytes) = 0;

  // A control byte whose action is execute: C0 controls (LF, VT and FF included: the terminal
  // sends those to its line feed), and C1 controls met inside a sequence or string.
  virtual void execute(std::uint8_t control) = 0;

  // ESC, the collected intermediates (0x20-0x2F), the final byte.
  virtual void escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) = 0;

  // A complete CSI within the limits. `collect` is the private prefix (if any) followed by the
  // intermediates. For final 'm' the parser's colonMask() holds this sequence's colon mask.
  virtual void csiDispatch(std::uint8_t final, CsiParameters parameters,
                           std::span<const std::uint8_t> collect) = 0;

  // `CSI 38;2;r;g;b;48;2;r;g;b m` with every value 0-255, without a private prefix or colons,
  // as 0xRRGGBB each: what true-colour output sends before nearly every cell, handed on without
  // its list. The same as csiDispatch with that list unless a handler takes it more directly.
  virtual void selectTrueColourPair(std::uint32_t foreground, std::uint32_t background) {
    const auto channel = [](std::uint32_t rgb, int shift) {
      return static_cast<std::int64_t>((rgb >> shift) & 0xFF);
    };
    const std::int64_t values[10] = {
        38, 2, channel(foreground, 16), channel(foreground, 8), channel(foreground, 0),
        48, 2, channel(background, 16), channel(background, 8), channel(background, 0)};
    csiDispatch('m', CsiParameters(values, 10), {});
  }

  // A complete OSC that passed the grammar's checks: a decimal number fitting 64 bits, within
  // the size limit, and for the strict OSC its own rules. `payload` is the bytes after the
  // first ';' (empty without one); `terminator` is 0x07, 0x1B (ESC \) or 0x9C.
  virtual void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                           std::uint8_t terminator) = 0;

  // The built-in DCS handler for a header, or null to swallow the string. Consulted only when
  // the parser's DCS handler factory is absent or declined. The parser installs the handler,
  // calls its hook and then feeds it put/unhook.
  virtual std::unique_ptr<DcsHandler> dcsHook(std::span<const std::uint8_t> collect,
                                              std::uint8_t final, CsiParameters parameters) = 0;

  // A complete APC within its limit: the first payload byte and the rest (possibly empty).
  virtual void apcDispatch(std::uint8_t code, std::span<const std::uint8_t> payload) = 0;

  // A byte no state can use. Parsing goes on in ground; the terminal prints its diagnostic
  // unless it is silent.
  virtual void error(const ParsingState& state) = 0;

  // The print path's pending partial UTF-8 sequence (the terminal's reading buffer) must be
  // dropped: a sequence started or a string ended, or the parser was reset.
  virtual void emptyReadingBuffer() = 0;
};

} // namespace vantrel
