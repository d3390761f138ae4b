// The diagnostic lines printed for sequences the terminal does not handle (only while
// silentLog is off), and that nothing is printed while it is on.
#include "tests/Vantrel/control/ControlFixture.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

std::string printedBy(const std::string& input, bool silent) {
  ControlFixture fx;
  fx.terminal->silentLog = silent;
  ::testing::internal::CaptureStdout();
  fx.feed(input);
  return ::testing::internal::GetCapturedStdout();
}

TEST(DiagnosticTests, LinesForUnhandledSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[6m", "Info: Unknown SGR attribute: 6 [6]\n"},
      {"\x1b[1;{", "Info: CSI # { not implemented - XTPUSHSGR with [1, 0]\n"},
      {"\x1b[#}", "Info: CSI # } not implemented- XTPOPSGR with [0]\n"},
      {"\x1b[?8h", "Info: Unhandled DEC Private Mode Set (DECSET) with 8\n"},
      {"\x1b[?2l", "Info: Unhandled DEC Private Mode Reset (DECRST) with 2\n"},
      {"\x1b[3h", "Info: Unhandled verbatim setMode with 3 and []\n"},
      {"\x1b[>4h", "Info: Unhandled setMode (SM) with 4 and [62]\n"},
      {"\x1b[3l", ""},
      {"\x1b[1c", "Info: SendDeviceAttributes got [1] and \n"},
      {"\x1b[?5t", "Info: Unhandled csiT [63]\n"},
      {"\x1b[12t", "Info: Unhandled Window command: [12]\n"},
      {"\x1b[1#x", "Info: Not implemented CSI x with collect: collect=[35] and pars=[1]\n"},
      {"\x1b[#p", "Info: Unhandled CSI 35 with pars=[0]\n"},
      {"\x1bP$qabc\x1b\\", "Info: DECRQSS request is more than 2 bytes\n"},
      {"\x1bP$qx\x1b\\", "Info: Unknown DCS + x\n"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(printedBy(input, false), expected);
    EXPECT_EQ(printedBy(input, true), "");
  }
}

TEST(DiagnosticTests, LocatorReportingLineIgnoresSilentLog) {
  EXPECT_EQ(printedBy("\x1b['z", true), "TODO: Enable Locator Reporting (DECELR)\n");
}

} // namespace
} // namespace vantrel::testing
