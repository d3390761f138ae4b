// The escape-sequence parser: turns the bytes a terminal receives from its child into printable
// runs, control bytes and complete ESC, CSI, OSC, DCS and APC sequences, which it hands to a
// ParserHandler. It knows grammar only; the handler gives the events their meaning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/parser/DcsHandler.hpp"
#include "Vantrel/core/parser/ParserHandler.hpp"
#include "Vantrel/core/parser/ParserState.hpp"
#include "Vantrel/core/parser/TransitionTable.hpp"

namespace vantrel {

class EscapeSequenceParser {
public:
  using OscHandler = std::function<void(std::span<const std::uint8_t> payload)>;
  using DcsHandlerFactory = std::function<std::unique_ptr<DcsHandler>(
      std::span<const std::uint8_t> collect, std::uint8_t final, CsiParameters parameters)>;

  // Kitty graphics payloads are chunked well below this; anything larger is hostile.
  static constexpr std::int64_t maximumApcBytes = 65 * 1024 * 1024;
  // A program-status report fits one reply; its OSC is never larger than this.
  static constexpr std::int64_t maximumProgramStatusBytes = 4092;
  // Buffers keep their capacity between sequences unless it grew past this.
  static constexpr std::size_t retainedBufferCapacity = 1024 * 1024;

  // A negative limit is taken as 0 (every non-empty OSC is dropped).
  explicit EscapeSequenceParser(std::int64_t maximumOscBytes);
  ~EscapeSequenceParser();
  EscapeSequenceParser(const EscapeSequenceParser&) = delete;
  EscapeSequenceParser& operator=(const EscapeSequenceParser&) = delete;

  // Feeds bytes, read in place. The caller holds the terminal lock. A handler may call parse
  // again (nested) or reset; a reset made during a call wins over what that call reaches.
  void parse(std::span<const std::uint8_t> bytes, ParserHandler& handler);

  // Back to the initial state with empty accumulators (RIS); empties the reading buffer.
  void reset(ParserHandler& handler);

  // The colon mask of the last CSI with final 'm', published just before its dispatch: bit k set
  // means parameter k + 1 is a sub-parameter of parameter k.
  std::uint64_t colonMask() const { return _parsColonMask; }

  ParserState currentState() const { return _currentState; }
  std::int64_t maximumOscBytes() const { return _maximumOscBytes; }
  std::int64_t parseDepth() const { return _parseDepth; }

  // Host OSC handlers, consulted by the terminal's OSC routing before its built-in handlers.
  void registerOscHandler(std::int64_t code, OscHandler handler);
  const OscHandler* oscHandler(std::int64_t code) const;

  // Host hook consulted before the terminal's built-in DCS handlers; it may return null.
  void setDcsHandlerFactory(DcsHandlerFactory factory) { _dcsHandlerFactory = std::move(factory); }

  const ParserState initialState = ParserState::ground;

private:
  DcsHandlerFactory _dcsHandlerFactory;

  // Everything a sequence accumulates; moved into a working copy for the length of a call.
  struct Accumulators {
    std::vector<std::uint8_t> osc;
    bool oscLimitExceeded = false;
    bool oscIgnoredPrefixBytes = false;
    std::vector<std::uint8_t> apc;
    bool apcLimitExceeded = false;
    CsiParameterStorage pars;
    std::uint64_t colonMask = 0;
    std::vector<std::uint8_t> collect;
    bool parameterLimitExceeded = false;
    std::unique_ptr<DcsHandler> activeDcsHandler;
  };
  struct Pass;

  void continueStringAcrossCalls(Pass& pass);
  void runLoop(Pass& pass);
  void ignoreOscControl(Pass& pass, std::uint8_t c);
  void handleError(Pass& pass, std::uint8_t c, ParserState next);
  void oscRun(Pass& pass);
  void apcRun(Pass& pass);
  void stringEnd(Pass& pass, std::uint8_t c);
  void checkProgramStatusEscape(Pass& pass, std::uint8_t c);
  void dcsHook(Pass& pass, std::uint8_t c);
  void dcsUnhook(Pass& pass, std::uint8_t c);
  bool tryCsiFastPath(Pass& pass);
  void resetSequence(Pass& pass);
  void appendOsc(Accumulators& acc, const std::uint8_t* bytes, std::size_t length) const;
  void finishOsc(Pass& pass, std::uint8_t terminator);

  std::unordered_map<std::int64_t, OscHandler> _oscHandlers;
  ParserState _currentState = ParserState::ground;
  Accumulators _acc;
  std::uint64_t _parsColonMask = 0;
  const std::int64_t _maximumOscBytes;
  bool _didResetDuringParse = false;
  std::int64_t _resetSerial = 0;
  std::int64_t _parseDepth = 0;
  const TransitionTable& _table;
};

// True when, looking back at most three bytes, the buffer ends inside a UTF-8 sequence (a lead
// byte 0xC2-0xF4 followed by fewer continuation bytes than it announces).
bool endsInIncompleteUtf8(std::span<const std::uint8_t> bytes);

}  // namespace vantrel
