// What tests reach below the terminal's host face: the core and the helpers the control
// functions share. Hosts cannot name these; tests write TerminalTestAccess(terminal).core().
#pragma once

#include "Vantrel/control/Terminal.hpp"

#include <utility>

namespace vantrel {

// Holds a reference to a terminal and hands out its internals, so that a test changes the live
// object and not a copy. The accessors return references to its state, while the other methods
// pass their arguments on to the terminal's own helpers. Every access is made from inside this
// struct, so C++ checks access rights against it and not against the calling test. It owns
// nothing: the terminal must outlive it and any reference taken through it.
struct TerminalTestAccess {
  explicit TerminalTestAccess(Terminal& terminal) : terminal(terminal) {}
  // Drops const so that a test holding a const terminal can call the non-const helpers too.
  // Changing the terminal this way is undefined behaviour if the object itself was defined const.
  explicit TerminalTestAccess(const Terminal& terminal)
      : terminal(const_cast<Terminal&>(terminal)) {}

  Terminal& terminal;

  TerminalCore& core() { return terminal._core; }
  // Dereferenced without a check, so the pointer must be set by the time of the call.
  TerminalControlFunctions& controlFunctions() { return *terminal._controlFunctions; }
  Terminal::ReportedOnlyState& reportedOnly() { return terminal.reportedOnly; }
  PayloadState& payloads() { return terminal.payloads; }

  std::optional<SemanticContent> semanticContent(Position at) {
    return terminal.semanticContent(at);
  }

  static void encodeMouseUtf(std::vector<std::uint8_t>& data, std::int64_t ch) {
    Terminal::encodeMouseUtf(data, ch);
  }
  static CharData makeCharData(const Attribute& attribute, std::int32_t code, std::int8_t size) {
    return Terminal::makeCharData(attribute, code, size);
  }

// Each forwards to the terminal's helper of the same name, whatever its overloads.
#define VANTREL_TEST_FORWARD(name)                                                                 \
  template <typename... Arguments> decltype(auto) name(Arguments&&... arguments) {                 \
    return terminal.name(std::forward<Arguments>(arguments)...);                                   \
  }
  // `decltype(auto)` keeps a helper's reference return a reference. Arguments are deduced, so a
  // bare braced list won't compile here; name its type.
  VANTREL_TEST_FORWARD(activeHyperlink)
  VANTREL_TEST_FORWARD(activeSemanticPromptOrigin)
  VANTREL_TEST_FORWARD(encodeButton)
  VANTREL_TEST_FORWARD(firstNonWhitespaceColumn)
  VANTREL_TEST_FORWARD(garbageCollectPayload)
  VANTREL_TEST_FORWARD(hideCursor)
  VANTREL_TEST_FORWARD(hostInputModes)
  VANTREL_TEST_FORWARD(hostPointerModes)
  VANTREL_TEST_FORWARD(implicitLineSegmentText)
  VANTREL_TEST_FORWARD(link)
  VANTREL_TEST_FORWARD(linkCharacterAt)
  VANTREL_TEST_FORWARD(makePayload)
  VANTREL_TEST_FORWARD(notePendingUserInput)
  VANTREL_TEST_FORWARD(payloadCode)
  VANTREL_TEST_FORWARD(programStatus)
  VANTREL_TEST_FORWARD(programStatusRecords)
  VANTREL_TEST_FORWARD(resetSemanticPromptState)
  VANTREL_TEST_FORWARD(resetToInitialState)
  VANTREL_TEST_FORWARD(scanUserInputForSubmission)
  VANTREL_TEST_FORWARD(handleSemanticPromptClick)
  VANTREL_TEST_FORWARD(semanticPromptMarks)
  VANTREL_TEST_FORWARD(semanticRow)
  VANTREL_TEST_FORWARD(semanticRowKind)
  VANTREL_TEST_FORWARD(sendEvent)
  VANTREL_TEST_FORWARD(sendHostMouse)
  VANTREL_TEST_FORWARD(sendMotion)
  VANTREL_TEST_FORWARD(setIconTitle)
  VANTREL_TEST_FORWARD(setTitle)
  VANTREL_TEST_FORWARD(showCursor)
#undef VANTREL_TEST_FORWARD
};

} // namespace vantrel
