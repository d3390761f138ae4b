// The diagnostic lines logged for sequences the terminal does not handle (only while
// silentLog is off), that nothing is logged while it is on, and that a sequence repeated
// without end is logged once.
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

std::string loggedBy(const std::string& input, bool silent) {
  ControlFixture fx;
  TerminalTestAccess(*fx.terminal).core().setSilentLog(silent);
  pellmoor::testing::LogRecorder recorder;
  fx.feed(input);
  std::string logged;
  for (const std::string& message : recorder.messages("terminal")) logged += message + "\n";
  return logged;
}

TEST(DiagnosticTests, LinesForUnhandledSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[6m", "Unknown SGR attribute: 6 [6]\n"},
      {"\x1b[1;{", "CSI # { not implemented - XTPUSHSGR with [1, 0]\n"},
      {"\x1b[#}", "CSI # } not implemented- XTPOPSGR with [0]\n"},
      {"\x1b[?8h", "Unhandled DEC Private Mode Set (DECSET) with 8\n"},
      {"\x1b[?2l", "Unhandled DEC Private Mode Reset (DECRST) with 2\n"},
      {"\x1b[3h", "Unhandled verbatim setMode with 3 and []\n"},
      {"\x1b[>4h", "Unhandled setMode (SM) with 4 and [62]\n"},
      {"\x1b[3l", ""},
      {"\x1b[1c", "SendDeviceAttributes got [1] and \n"},
      {"\x1b[?5t", "Unhandled csiT [63]\n"},
      {"\x1b[12t", "Unhandled Window command: [12]\n"},
      {"\x1b[1#x", "Not implemented CSI x with collect: collect=[35] and pars=[1]\n"},
      {"\x1b[#p", "Unhandled CSI 35 with pars=[0]\n"},
      {"\x1bP$qabc\x1b\\", "DECRQSS request is more than 2 bytes\n"},
      {"\x1bP$qx\x1b\\", "Unknown DCS + x\n"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(loggedBy(input, false), expected);
    EXPECT_EQ(loggedBy(input, true), "");
  }
}

// A program can repeat a sequence for every byte it writes: each note is logged once per
// terminal, and past a fixed number of distinct notes nothing more is.
TEST(DiagnosticTests, RepeatedSequencesAreLoggedOncePerTerminal) {
  std::string decelr;
  for (int n = 0; n < 10'000; ++n) decelr += "\x1b['z";
  EXPECT_EQ(loggedBy(decelr, true), "TODO: Enable Locator Reporting (DECELR)\n");
  std::string unknownModes;
  for (int n = 0; n < 1'000; ++n) unknownModes += "\x1b[?" + std::to_string(3000 + n % 200) + "h";
  const std::string logged = loggedBy(unknownModes, false);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 65);
  EXPECT_NE(logged.find("further notes of this terminal are not logged"), std::string::npos);
}

} // namespace
} // namespace vantrel::testing
