// The control-function catalogue: which control byte, escape sequence and control sequence
// means which operation of the Terminal. Each table is constexpr data, one reviewed row per
// function with its mnemonic, so a new sequence is one new row.
#pragma once

#include "Vantrel/core/parser/CsiParameters.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel {

class Terminal;

namespace TerminalDispatch {

using ControlOperation = void (Terminal::*)();
using EscOperation = void (Terminal::*)();
using CsiOperation = void (Terminal::*)(const CsiParameters&, std::span<const std::uint8_t>);

// How a row compares the collected prefix and intermediate bytes. Rows of one final byte are
// tried in table order; the first whose test holds is taken.
enum class CollectTest : std::uint8_t {
  any,               // the operation runs whatever was collected (or makes its own distinctions)
  empty,             // no bytes at all
  exactly,           // exactly the row's one byte
  nonEmpty,          // one or more bytes
  emptyMarginModeOn, // empty, while left/right margin mode is on
  emptyMarginModeOff,
};

struct ControlRow {
  std::uint8_t byte;
  ControlOperation operation;
  std::string_view mnemonic;
};

struct EscRow {
  std::uint8_t intermediate; // 0: no intermediate
  std::uint8_t final;
  EscOperation operation;
  std::string_view mnemonic;
};

struct CsiRow {
  std::uint8_t final;
  CollectTest test;
  std::uint8_t collectByte; // for CollectTest::exactly
  CsiOperation operation;   // nullptr: recognised, does nothing
  std::string_view mnemonic;
};

std::span<const ControlRow> controlTable();
std::span<const EscRow> escTable();
std::span<const CsiRow> csiTable();

// Lookups used by the terminal's parser sink; nullptr when the table has no row.
ControlOperation findControl(std::uint8_t byte);
EscOperation findEsc(std::span<const std::uint8_t> collect, std::uint8_t final);
// Found is false when no row of the final byte matched (the caller prints the diagnostic);
// a matching row may still have no operation.
struct CsiLookup {
  bool found;
  CsiOperation operation;
};
CsiLookup findCsi(std::uint8_t final, std::span<const std::uint8_t> collect, bool marginMode);

} // namespace TerminalDispatch

} // namespace vantrel
