// The escape-sequence parser: turns the bytes a terminal receives from its child into printable
// runs, control bytes and complete ESC, CSI, OSC, DCS and APC sequences, which it hands to a
// ParserHandler. It knows grammar only; the handler gives the events their meaning.
#pragma once

#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/core/parser/DcsHandler.hpp"
#include "Vantrel/core/parser/ParserHandler.hpp"
#include "Vantrel/core/parser/ParserState.hpp"
#include "Vantrel/core/parser/TransitionTable.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel {

// One OSC number the handler wants framed strictly, for a report it must receive whole or not
// at all. Its payload must begin with the number and ';' exactly; it has its own size limit
// and past it is never dispatched; C0 bytes inside it are text, but one dropped before the
// number was complete refuses it; ESC ends it only as ESC \.
struct StrictOscRule {
  std::int64_t code = -1; // none
  std::int64_t maximumBytes = 0;
};

class EscapeSequenceParser {
public:
  using OscHandler = std::function<void(std::span<const std::uint8_t> payload)>;
  // A host hook consulted before the handler's own DCS handlers; it may return null.
  using DcsHandlerFactory = std::function<std::unique_ptr<DcsHandler>(
      std::span<const std::uint8_t> collect, std::uint8_t final, CsiParameters parameters)>;

  // Kitty graphics payloads are chunked well below this; anything larger is hostile.
  static constexpr std::int64_t maximumApcBytes = 65 * 1024 * 1024;
  // Buffers keep their capacity between sequences unless it grew past this.
  static constexpr std::size_t retainedBufferCapacity = 1024 * 1024;

  // A negative limit is taken as 0 (every non-empty OSC is dropped). The strict OSC and the DCS
  // factory are fixed for the parser's life.
  explicit EscapeSequenceParser(std::int64_t maximumOscBytes, StrictOscRule strictOsc = {},
                                DcsHandlerFactory dcsHandlerFactory = {});
  ~EscapeSequenceParser();
  EscapeSequenceParser(const EscapeSequenceParser&) = delete;
  EscapeSequenceParser& operator=(const EscapeSequenceParser&) = delete;

  // Feeds bytes, read in place. The caller holds the terminal lock. A handler may call parse
  // again (nested) or reset; a reset made during a call wins over what that call reaches.
  void parse(std::span<const std::uint8_t> bytes, ParserHandler& handler);
  // The same for a handler of a known type, whose final overrides are then called directly.
  // Defined in EscapeSequenceParserLoop.hpp and instantiated beside the handler's type.
  template <class Handler> void parseDirect(std::span<const std::uint8_t> bytes, Handler& handler);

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

  const ParserState initialState = ParserState::ground;

private:
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint8_t ESC = 0x1B;

  const DcsHandlerFactory _dcsHandlerFactory;
  const StrictOscRule _strictOsc;
  // The strict OSC's number and ';' (empty when there is none).
  const std::string _strictPrefix;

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
  template <class Handler> void runLoop(Pass& pass, Handler& handler);
  void ignoreOscControl(Pass& pass, std::uint8_t c);
  void handleError(Pass& pass, std::uint8_t c, ParserState next);
  void oscRun(Pass& pass);
  void apcRun(Pass& pass);
  void stringEnd(Pass& pass, std::uint8_t c);
  void checkStrictOscEscape(Pass& pass, std::uint8_t c);
  void dcsHook(Pass& pass, std::uint8_t c);
  void dcsUnhook(Pass& pass, std::uint8_t c);
  // What tryCsiFastPath returns for a sequence it dispatched itself (no final is below 0x40).
  static constexpr std::uint8_t pairDispatched = 1;
  template <class Handler> std::uint8_t tryCsiFastPath(Pass& pass, Handler& handler);
  template <class Handler> std::size_t takeTrueColourPair(Handler& handler, const std::uint8_t* p);
  template <class Handler> void dispatchCsi(Pass& pass, Handler& handler, std::uint8_t final);
  template <class Handler>
  void resetSequence(Pass& pass, Handler& handler, bool stringsClean = false);
  bool beginsWithStrictPrefix(const std::vector<std::uint8_t>& buffer, const std::uint8_t* more,
                              std::size_t moreLength) const;
  bool isStrictOsc(const std::vector<std::uint8_t>& buffer) const {
    return beginsWithStrictPrefix(buffer, nullptr, 0);
  }
  void keepStrictOscTail(std::vector<std::uint8_t>& buffer, const std::uint8_t* more,
                         std::size_t moreLength) const;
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

} // namespace vantrel
