// The control-function catalogue: which control byte, escape sequence, control sequence and OSC
// number means which function of ControlFunctions. Each table is constexpr data keyed by the
// whole sequence (leader, intermediates and final byte), one reviewed row per function with its
// mnemonic, so a new sequence is one new row and no function looks at the intermediates again.
// A row's reader converts the parameters once: 1-based positions become 0-based, and absent or
// zero counts become one.
#pragma once

#include "Vantrel/control/ControlFunctions.hpp"
#include "Vantrel/core/parser/CsiParameters.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel::TerminalDispatch {

using ControlOperation = void (ControlFunctions::*)();
using EscOperation = void (*)(ControlFunctions&);
using CsiOperation = void (*)(ControlFunctions&, const CsiParameters&);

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

// The bytes collected between the introducer and the final: a leader (one of < = > ?) first,
// then intermediates (0x20-0x2F). The parser collects at most two bytes that matter here.
struct CsiKey {
  std::uint8_t leader = 0;       // 0: none
  std::uint8_t intermediate = 0; // 0: none
  std::uint8_t final = 0;
  friend constexpr bool operator==(const CsiKey&, const CsiKey&) = default;
};

struct CsiRow {
  CsiKey key;
  CsiOperation operation;
  std::string_view mnemonic;
};

std::span<const ControlRow> controlTable();
std::span<const EscRow> escTable();
std::span<const CsiRow> csiTable();

// Each calls the function of its row and answers true, or answers false when no row matches
// (the caller writes the diagnostic).
bool dispatchControl(ControlFunctions& functions, std::uint8_t byte);
bool dispatchEsc(ControlFunctions& functions, std::span<const std::uint8_t> collect,
                 std::uint8_t final);
bool dispatchCsi(ControlFunctions& functions, std::uint8_t final, const CsiParameters& parameters,
                 std::span<const std::uint8_t> collect);
bool dispatchOsc(ControlFunctions& functions, std::int64_t number,
                 std::span<const std::uint8_t> payload, std::uint8_t terminator);

} // namespace vantrel::TerminalDispatch
