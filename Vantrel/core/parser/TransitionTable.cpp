// Builds the parser's transition table at compile time from the rows of the grammar.
#include "Vantrel/core/parser/TransitionTable.hpp"

namespace vantrel {
namespace {

using S = ParserState;
using A = ParserAction;

// Scratch table that the grammar rows are written into. A later row overwrites an earlier one for
// the same state and byte, so wide ranges come first and their exceptions after them.
struct TableBuilder {
  std::array<std::uint8_t, TransitionTable::size> t{};

  // Fills an inclusive byte range with one packed entry: clear (11) leading to escape (1) becomes
  // 0xB1. Both enums must stay below 16 to fit their nibbles.
  constexpr void set(S state, int from, int to, A action, S next) {
    // Stops at 0xA0 because indexOf folds every higher byte into that column.
    for (int b = from; b <= to && b <= 0xA0; ++b)
      t[TransitionTable::indexOf(state, static_cast<std::uint8_t>(b))] =
          static_cast<std::uint8_t>((static_cast<int>(action) << 4) | static_cast<int>(next));
  }
  constexpr void set(S state, int byte, A action, S next) { set(state, byte, byte, action, next); }

  // C0 controls that are executed (or, in DCS headers, ignored): CAN is in the set, EM is not.
  constexpr void executeSet(S state, A action, S next) {
    set(state, 0x00, 0x18, action, next);
    set(state, 0x1C, 0x1F, action, next);
  }

  // Rows every state but the program-status escape shares: C1 introducers and the ESC.
  constexpr void anywhere(S state) {
    set(state, 0x19, A::error, S::ground);
    set(state, 0x1A, A::execute, S::ground);
    set(state, 0x1B, A::clear, S::escape);
    set(state, 0x80, 0x8F, A::execute, S::ground);
    set(state, 0x90, A::clear, S::dcsEntry);
    set(state, 0x91, 0x97, A::execute, S::ground);
    set(state, 0x98, A::ignore, S::sosPmApcString);
    set(state, 0x99, 0x9A, A::execute, S::ground);
    set(state, 0x9B, A::clear, S::csiEntry);
    set(state, 0x9C, A::ignore, S::ground);
    set(state, 0x9D, A::stringStart, S::oscString);
    set(state, 0x9E, A::ignore, S::sosPmApcString);
    set(state, 0x9F, A::stringStart, S::apcString);
    set(state, 0xA0, A::error, S::ground);
  }

  // Rows for a string whose payload is gathered byte by byte. It writes the shared rows first and
  // then replaces several: 0x9C and 0xA0 become payload here instead of ending or failing the
  // string. The other C1 rows stay as anywhere set them.
  constexpr void stringState(S self) {
    anywhere(self);
    set(self, 0x00, 0x06, A::ignore, self);
    set(self, 0x08, 0x17, A::ignore, self);
    set(self, 0x1C, 0x1F, A::ignore, self);
    // These four bytes are absent from the ignored ranges above because they end the string. For
    // ESC this replaces the shared step to escape, so the table's next state is ground.
    for (int b : {0x07, 0x18, 0x1A, 0x1B}) set(self, b, A::stringEnd, S::ground);
    set(self, 0x19, A::error, S::ground);
    set(self, 0x20, 0x7F, A::put, self);
    set(self, 0x9C, A::put, self);
    set(self, 0xA0, A::put, self);
  }
};

// Works in three layers: an error default for every entry, the shared rows, then each state's own
// rows. Moving a state's rows ahead of the shared ones would let the latter overwrite exceptions
// such as the ESC row of dcsPassthrough.
constexpr std::array<std::uint8_t, TransitionTable::size> buildTable() {
  TableBuilder b;
  // Every entry not listed is error -> ground.
  for (auto& e : b.t) e = static_cast<std::uint8_t>(static_cast<int>(A::error) << 4);

  // Stops one short of the count to leave out strictOscEscape, the last state, so that state must
  // keep the highest value.
  for (int s = 0; s < parserStateCount - 1; ++s) b.anywhere(static_cast<S>(s));

  b.executeSet(S::ground, A::execute, S::ground);
  b.set(S::ground, 0x20, 0x7E, A::print, S::ground);
  b.set(S::ground, 0x7F, A::error, S::ground);

  // A control inside an escape sequence is executed without leaving the state, so ESC, LF, '['
  // still opens a CSI.
  b.executeSet(S::escape, A::execute, S::escape);
  b.set(S::escape, 0x20, 0x2F, A::collect, S::escapeIntermediate);
  // Covers the introducers P, X, ^, [, ] and _ as well, so the rows that redirect them must follow
  // this one.
  b.set(S::escape, 0x30, 0x7E, A::escDispatch, S::ground);
  b.set(S::escape, 'P', A::clear, S::dcsEntry);
  b.set(S::escape, 'X', A::ignore, S::sosPmApcString);
  b.set(S::escape, '^', A::ignore, S::sosPmApcString);
  b.set(S::escape, '[', A::clear, S::csiEntry);
  b.set(S::escape, ']', A::stringStart, S::oscString);
  b.set(S::escape, '_', A::stringStart, S::apcString);
  b.set(S::escape, 0x7F, A::ignore, S::escape);

  b.executeSet(S::escapeIntermediate, A::execute, S::escapeIntermediate);
  b.set(S::escapeIntermediate, 0x20, 0x2F, A::collect, S::escapeIntermediate);
  // No introducers are carved out here: after an intermediate, '[' is an ordinary final byte and
  // is dispatched.
  b.set(S::escapeIntermediate, 0x30, 0x7E, A::escDispatch, S::ground);
  b.set(S::escapeIntermediate, 0x7F, A::ignore, S::escapeIntermediate);

  b.executeSet(S::csiEntry, A::execute, S::csiEntry);
  b.set(S::csiEntry, 0x20, 0x2F, A::collect, S::csiIntermediate);
  b.set(S::csiEntry, 0x30, 0x39, A::param, S::csiParam);
  b.set(S::csiEntry, ';', A::param, S::csiParam);
  // A colon is an error only as the first byte; once in csiParam it is accepted as a parameter
  // byte.
  b.set(S::csiEntry, ':', A::error, S::ground);
  // A private prefix is collected and leads straight to csiParam. For CSI ? 2 5 h, '?' is
  // collected, '2' and '5' are parameters and 'h' dispatches.
  b.set(S::csiEntry, 0x3C, 0x3F, A::collect, S::csiParam);
  b.set(S::csiEntry, 0x40, 0x7E, A::csiDispatch, S::ground);
  b.set(S::csiEntry, 0x7F, A::ignore, S::csiEntry);

  b.executeSet(S::csiParam, A::execute, S::csiParam);
  b.set(S::csiParam, 0x20, 0x2F, A::collect, S::csiIntermediate);
  b.set(S::csiParam, 0x30, 0x3B, A::param, S::csiParam);
  // A prefix character is valid only right after the introducer, so one found here spoils the
  // whole sequence.
  b.set(S::csiParam, 0x3C, 0x3F, A::ignore, S::csiIgnore);
  b.set(S::csiParam, 0x40, 0x7E, A::csiDispatch, S::ground);
  b.set(S::csiParam, 0x7F, A::ignore, S::csiParam);

  b.executeSet(S::csiIntermediate, A::execute, S::csiIntermediate);
  b.set(S::csiIntermediate, 0x20, 0x2F, A::collect, S::csiIntermediate);
  // Parameters may not follow an intermediate; the rest is swallowed up to the final byte.
  b.set(S::csiIntermediate, 0x30, 0x3F, A::ignore, S::csiIgnore);
  b.set(S::csiIntermediate, 0x40, 0x7E, A::csiDispatch, S::ground);
  b.set(S::csiIntermediate, 0x7F, A::ignore, S::csiIntermediate);

  b.executeSet(S::csiIgnore, A::execute, S::csiIgnore);
  b.set(S::csiIgnore, 0x20, 0x3F, A::ignore, S::csiIgnore);
  b.set(S::csiIgnore, 0x7F, A::ignore, S::csiIgnore);
  // The final byte ends the ignored sequence without a dispatch, so the text after it is handled
  // as usual.
  b.set(S::csiIgnore, 0x40, 0x7E, A::ignore, S::ground);

  b.executeSet(S::sosPmApcString, A::ignore, S::sosPmApcString);
  // Leaves out 0x1B, whose shared row starts a new escape; together with 0x9C that is how the
  // swallowed string normally ends.
  b.set(S::sosPmApcString, 0x1C, 0x7F, A::ignore, S::sosPmApcString);

  b.stringState(S::oscString);
  b.stringState(S::apcString);

  b.executeSet(S::dcsEntry, A::ignore, S::dcsEntry);
  b.set(S::dcsEntry, 0x20, 0x2F, A::collect, S::dcsIntermediate);
  b.set(S::dcsEntry, 0x30, 0x39, A::param, S::dcsParam);
  b.set(S::dcsEntry, ';', A::param, S::dcsParam);
  // Unlike in csiEntry, a leading colon raises no error: the string is skipped, since returning to
  // ground would print its body.
  b.set(S::dcsEntry, ':', A::ignore, S::dcsIgnore);
  b.set(S::dcsEntry, 0x3C, 0x3F, A::collect, S::dcsParam);
  // The final byte of the header installs the handler and what follows is data. For DCS $ q, '$'
  // is collected, then 'q' hooks from dcsIntermediate.
  b.set(S::dcsEntry, 0x40, 0x7E, A::dcsHook, S::dcsPassthrough);
  b.set(S::dcsEntry, 0x7F, A::ignore, S::dcsEntry);

  b.executeSet(S::dcsParam, A::ignore, S::dcsParam);
  b.set(S::dcsParam, 0x20, 0x2F, A::collect, S::dcsIntermediate);
  b.set(S::dcsParam, 0x30, 0x39, A::param, S::dcsParam);
  b.set(S::dcsParam, ';', A::param, S::dcsParam);
  b.set(S::dcsParam, ':', A::ignore, S::dcsIgnore);
  b.set(S::dcsParam, 0x3C, 0x3F, A::ignore, S::dcsIgnore);
  b.set(S::dcsParam, 0x40, 0x7E, A::dcsHook, S::dcsPassthrough);
  b.set(S::dcsParam, 0x7F, A::ignore, S::dcsParam);

  b.executeSet(S::dcsIgnore, A::ignore, S::dcsIgnore);
  // Letters do not end this state, unlike csiIgnore, because a DCS body may contain any of them.
  b.set(S::dcsIgnore, 0x1C, 0x7F, A::ignore, S::dcsIgnore);

  b.executeSet(S::dcsIntermediate, A::ignore, S::dcsIntermediate);
  b.set(S::dcsIntermediate, 0x20, 0x2F, A::collect, S::dcsIntermediate);
  b.set(S::dcsIntermediate, 0x30, 0x3F, A::ignore, S::dcsIgnore);
  b.set(S::dcsIntermediate, 0x40, 0x7E, A::dcsHook, S::dcsPassthrough);
  b.set(S::dcsIntermediate, 0x7F, A::ignore, S::dcsIntermediate);

  // Controls are payload here, handed to the DCS handler rather than executed.
  b.executeSet(S::dcsPassthrough, A::dcsPut, S::dcsPassthrough);
  b.set(S::dcsPassthrough, 0x1C, 0x7E, A::dcsPut, S::dcsPassthrough);
  // This and the 0x9C row replace the shared ones so that the handler is unhooked when its string
  // ends.
  b.set(S::dcsPassthrough, 0x1B, A::dcsUnhook, S::ground);
  b.set(S::dcsPassthrough, 0x9C, A::dcsUnhook, S::ground);
  b.set(S::dcsPassthrough, 0x7F, A::ignore, S::dcsPassthrough);

  // Every byte gets the same entry, 0xA0 (escDispatch, then ground), so the table does not tell a
  // terminator from any other byte.
  b.set(S::strictOscEscape, 0x00, 0xA0, A::escDispatch, S::ground);
  return b.t;
}

// Being constexpr, the table exists before any code runs, and the assertions below can read it.
constexpr TransitionTable sharedTable{buildTable()};

// Spot checks of rows that are easy to get wrong.
static_assert(sharedTable.entry(S::ground, 0x19) == 0x10);
// The parser takes this row inline.
static_assert(TransitionTable::actionOf(sharedTable.entry(S::ground, 0x1B)) == A::clear &&
              TransitionTable::nextStateOf(sharedTable.entry(S::ground, 0x1B)) == S::escape);
// Guards the order inside stringState, since the shared row for 0x9C would end the string.
static_assert(TransitionTable::actionOf(sharedTable.entry(S::oscString, 0x9C)) == A::put);
static_assert(TransitionTable::actionOf(sharedTable.entry(S::csiEntry, ':')) == A::error);
static_assert(TransitionTable::nextStateOf(sharedTable.entry(S::escape, '[')) == S::csiEntry);

} // namespace

// The reference stays valid for the whole process, and as the table is constant, threads can read
// it without a lock.
const TransitionTable& TransitionTable::shared() {
  return sharedTable;
}

} // namespace vantrel
