// Child environment composition and the paste control bytes of a terminal's settings.
#include "Vantrel/core/process/PseudoTerminalHelpers.hpp"
#include "tests/support/Wait.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace vantrel {
namespace {

TEST(PseudoTerminalHelpersTests, EnvironmentListsOnlyTheFixedAndCopiedEntries) {
  // Cleared first because variables inherited by the test process could otherwise add entries to
  // the exact lists compared below.
  for (const char* name : {"LOGNAME", "USER", "DISPLAY", "LC_CTYPE", "HOME", "LC_TYPE"}) {
    unsetenv(name);
  }
  // A variable that must not be passed on. The comparisons cover the whole vector, so copying it
  // would fail every case.
  setenv("PATH_LIKE_NOISE", "x", 1);
  const std::string lang = "LANG=" + PseudoTerminalHelpers::defaultLanguage();

  struct Case {
    const char* name;
    std::optional<std::string> termName;
    bool trueColor;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no name, no true colour", std::nullopt, false, {"TERM=xterm-256color", lang}},
      {"named, true colour", "vantrel", true, {"TERM=vantrel", "COLORTERM=truecolor", lang}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PseudoTerminalHelpers::getEnvironmentVariables(c.termName, c.trueColor), c.expected);
  }

  // Copied in a fixed order; LC_CTYPE is the variable that exists, LC_TYPE is not copied.
  setenv("HOME", "/h", 1);
  setenv("DISPLAY", ":1", 1);
  setenv("LC_CTYPE", "C.UTF-8", 1);
  setenv("LC_TYPE", "bogus", 1);
  setenv("LOGNAME", "l", 1);
  // HOME was set first but is expected last, and LOGNAME was set last but comes first among the
  // copied entries, so the order cannot come from the order of the setenv calls.
  EXPECT_EQ(PseudoTerminalHelpers::getEnvironmentVariables(std::nullopt, true),
            (std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", lang,
                                      "LOGNAME=l", "DISPLAY=:1", "LC_CTYPE=C.UTF-8", "HOME=/h"}));
  unsetenv("LC_TYPE");
  unsetenv("PATH_LIKE_NOISE");
}

TEST(PseudoTerminalHelpersTests, DefaultLanguageIsAnInstalledUtf8Locale) {
  const std::string& language = PseudoTerminalHelpers::defaultLanguage();
  EXPECT_TRUE(language == "en_US.UTF-8" || language == "C.UTF-8");
  // newlocale returns null for a locale the system lacks, so this checks that the chosen name is
  // usable here and not merely well spelled.
  locale_t locale = newlocale(LC_ALL_MASK, language.c_str(), static_cast<locale_t>(nullptr));
  EXPECT_NE(locale, static_cast<locale_t>(nullptr));
  if (locale != static_cast<locale_t>(nullptr)) {
    freelocale(locale);
  }
}

TEST(PseudoTerminalHelpersTests, ControlBytesFollowTheTerminalSettings) {
  // An invalid descriptor has no settings to read, and the result is then empty rather than an
  // empty set of bytes.
  EXPECT_FALSE(PseudoTerminalHelpers::terminalControlBytesForPaste(-1));

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // Access must be granted and the pair unlocked before the slave side can be opened. O_NOCTTY
  // keeps either open from giving the test process a controlling terminal.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  termios settings{};
  ASSERT_EQ(tcgetattr(slave, &settings), 0);
  // Disables the interrupt character, so its usual byte 3 must be missing from the result. The
  // disabling value itself must not be reported either, which the check against 0 below covers.
  settings.c_cc[VINTR] = static_cast<cc_t>(fpathconf(slave, _PC_VDISABLE));
  settings.c_cc[VERASE] = 127;
  settings.c_cc[VQUIT] = 'q'; // printable: never a paste control byte
  settings.c_cc[VEOF] = 4;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);

  // The settings were changed through the slave but are read through the master, since both ends
  // share one set.
  const auto bytes = PseudoTerminalHelpers::terminalControlBytesForPaste(master);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->contains(3));
  EXPECT_FALSE(bytes->contains('q'));
  EXPECT_TRUE(bytes->contains(127));
  EXPECT_TRUE(bytes->contains(4));
  // Covers the control characters left at their defaults too: each reported byte must be a control
  // code from 1 to 31, or 127.
  for (const auto byte : *bytes) {
    EXPECT_TRUE(byte < 32 || byte == 127);
    EXPECT_NE(byte, 0);
  }

  // Rows come first, then columns. The size is set on the master and read back on the slave, which
  // shows that it reaches the child's side.
  winsize size{12, 34, 0, 0};
  EXPECT_EQ(PseudoTerminalHelpers::setWinSize(master, size), 0);
  winsize read{};
  ASSERT_EQ(ioctl(slave, TIOCGWINSZ, &read), 0);
  EXPECT_EQ(read.ws_row, 12);
  EXPECT_EQ(read.ws_col, 34);
  EXPECT_EQ(PseudoTerminalHelpers::setWinSize(-1, size), -1);

  // The text has no newline, so output processing adds no carriage return and exactly 3 bytes are
  // expected.
  ASSERT_EQ(write(slave, "abc", 3), 3);
  // The bytes reach the master's input queue asynchronously; wait for them.
  EXPECT_TRUE(pellmoor::testing::waitUntil(
      [&] { return PseudoTerminalHelpers::availableBytes(master).size >= 3; }));
  const auto available = PseudoTerminalHelpers::availableBytes(master);
  EXPECT_EQ(available.status, 0);
  EXPECT_EQ(available.size, 3);
  EXPECT_EQ(PseudoTerminalHelpers::availableBytes(-1).status, -1);
  close(slave);
  close(master);
}

} // namespace
} // namespace vantrel
