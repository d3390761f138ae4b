// The diagnostics pane's rules headless against the real thing: bash and zsh with start-up
// files in a temporary home, journal files written by systemd-journal-remote and read by the
// real journalctl, a hanging and a missing journalctl, the rows from a live session manager,
// and the promise that prompts and terminal output never reach the log.
#include "DiagnosticsTestSupport.hpp"
#include "Log/Log.hpp"
#include "Log/LogFile.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "SheetsTestSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/Broadcast.hpp"
#include "Tavrin/sheets/DiagnosticsLog.hpp"
#include "Tavrin/sheets/DiagnosticsRows.hpp"
#include "Tavrin/sheets/DiagnosticsRuns.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

namespace tavrin::sheets {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using diagnostics::CheckRow;
namespace words = diagnostics::text;

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. The placeholder must not be empty: an empty one is found at
// each position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The PATH names system folders only, so the temporary `claude` can be reached only when a
// start-up file adds its folder.
std::vector<std::string> homeEnvironment(const fs::path& home) {
  return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
}

// ----- The login shell's lookup -----------------------------------------------------------------

struct ShellCase {
  // Shown through SCOPED_TRACE, so a failed check says which start-up file was in use.
  const char* name;
  // The start-up file; @BIN@ is a folder holding an executable `claude`, @PID@ a file for $$.
  std::string startup;
  // True when the lookup must give exactly the temporary folder's `claude`, false when it must
  // give nothing.
  bool found;
  // The value 1s doubles as a mark: the test takes a case with exactly that limit as one meant to
  // run into it. Give a new case that should answer by itself some other limit.
  std::chrono::milliseconds timeout = 10s;
};

// The parameter is the shell's file name under /usr/bin. It also decides which start-up file the
// test writes.
class LoginShell : public ::testing::TestWithParam<std::string> {};

// Each case gets a new home whose start-up file is the only thing that varies. Three things are
// checked: the path found, that the answer came before the limit where one is due, and that a
// shell stopped at the limit leaves no living process in its group.
TEST_P(LoginShell, FindsThePathOnlyWhereTheLastLineIsOneAndNeverHangs) {
  const fs::path shell = "/usr/bin/" + GetParam();
  // Checked before standard input is replaced, so leaving here has nothing to restore.
  ASSERT_TRUE(fs::exists(shell)) << "scripts/setup installs " << GetParam();
  // The two sleeping cases differ in what sleeps. In the first the shell itself is stuck before
  // its export, so the 1 s limit must end it with no path. In the second only a background child
  // sleeps, with standard output still open: a reader waiting for end of file would wait 30 s and
  // meet the 20 s limit, so the answer has to be taken without waiting for that child.
  const std::vector<ShellCase> cases{
      {"greeting lines then the path",
       "echo 'Welcome back'\necho\nprintf 'motd: all good\\n'\nexport PATH=@BIN@:$PATH\n", true},
      {"not on the path", "echo 'Welcome back'\n", false},
      {"an alias only", "alias claude=@BIN@/claude\n", false},
      {"an rc reading standard input", "read answer\nexport PATH=@BIN@:$PATH\n", true},
      {"an rc sleeping", "echo $$ > @PID@\nsleep 30\nexport PATH=@BIN@:$PATH\n", false, 1s},
      {"a background child holding standard output",
       "echo $$ > @PID@\nsleep 30 &\nexport PATH=@BIN@:$PATH\n", true, 20s},
  };
  // The test's own standard input never ends: a shell reading it instead of /dev/null would
  // wait for ever.
  int quiet[2];
  // The write end stays open in the test until the cases are done, so a read from this pipe blocks
  // instead of seeing end of file.
  ASSERT_EQ(::pipe(quiet), 0);
  // Kept so the process gets its own input back after the loop. Checks inside the loop are EXPECT
  // and not ASSERT, because an early return would skip that restoring for the tests that follow.
  const int savedInput = ::dup(0);
  ::dup2(quiet[0], 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder home;
    const fs::path bin = home / "bin";
    writeScript(bin / "claude", "#!/bin/sh\nexit 0\n");
    // Paths are put in here because the temporary home differs for each case: `echo $$ > @PID@`
    // becomes a write to the file `pid` in this case's home.
    const std::string startup =
        replaced(replaced(c.startup, "@BIN@", bin.string()), "@PID@", (home / "pid").string());
    // A login zsh reads .zprofile and a login bash reads .bash_profile; a file under the other
    // shell's name would simply not be read.
    std::ofstream(home / (GetParam() == "zsh" ? ".zprofile" : ".bash_profile")) << startup;
    diagnostics::RunConfiguration config;
    config.environment = homeEnvironment(home.path());
    config.timeout = c.timeout;

    const auto started = std::chrono::steady_clock::now();
    const auto path = diagnostics::locateClaude(shell, config);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(path, c.found ? std::optional((bin / "claude").string()) : std::nullopt);
    // For such a case the elapsed time is not compared with the limit, since the limit is what
    // ends it.
    const bool endsAtTheLimit = c.timeout == 1s;
    if (!endsAtTheLimit) {
      EXPECT_LT(took, c.timeout) << "the answer came from the time limit";
    }

    // Only start-up files that write $$ leave this file. The shell's process id is used as a group
    // id, which relies on the shell having been started as the leader of its own group. The kill
    // that follows also ends the background sleep, whose group is not expected to be gone by then.
    if (fs::exists(home / "pid")) {
      const int group = std::stoi(readAll(home / "pid"));
      if (endsAtTheLimit) {
        EXPECT_TRUE(groupEnds(group)) << "the group outlived the limit";
      }
      ::kill(-group, SIGKILL);
    }
  }
  ::dup2(savedInput, 0);
  ::close(savedInput);
  ::close(quiet[0]);
  ::close(quiet[1]);
}

// The shell's name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(BashAndZsh, LoginShell, ::testing::Values("bash", "zsh"),
                         [](const auto& info) { return info.param; });

// The lookup function answers for HOME alone, so SHELL counts as unset and the login shell has to
// come from the password database.
TEST(LoginShellVariable, WithoutShellTheUserDatabasesShellIsAsked) {
  pellmoor::testing::TemporaryFolder home;
  const fs::path bin = home / "bin";
  writeScript(bin / "claude", "#!/bin/sh\n");
  // The account running the test may have any of several shells, so the same export is written
  // under the start-up name of each common kind.
  for (const char* file : {".bash_profile", ".zprofile", ".profile"})
    std::ofstream(home / file) << "export PATH=" << bin.string() << ":$PATH\n";
  const auto paths = AppPaths::resolve(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return home.path().string();
        return std::nullopt;
      },
      std::nullopt);
  // The result points to storage the C library owns and is null for a user id without an entry, so
  // it is checked before its shell is read.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(paths.loginShell(), fs::path(user->pw_shell));
  diagnostics::RunConfiguration config;
  config.environment = homeEnvironment(home.path());
  EXPECT_EQ(diagnostics::locateClaude(paths.loginShell(), config), (bin / "claude").string());
}

// Blank lines at the end and spaces or tabs around the line are dropped before the last line is
// judged. An earlier path does not help: in the third case /usr/bin/claude is followed by an alias
// notice, so the answer is nothing.
TEST(LoginShellOutput, OnlyAnAbsoluteLastLineCounts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"/usr/bin/claude\n", "/usr/bin/claude"},
      {"hello\n\n \t/opt/claude/bin/claude\t \n\n", "/opt/claude/bin/claude"},
      {"/usr/bin/claude\nclaude: aliased to x\n", std::nullopt},
      {"claude\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& [output, path] : cases)
    EXPECT_EQ(diagnostics::claudePathFromOutput(output), path) << output;
}

// ----- The journal ------------------------------------------------------------------------------

// Local time here is five and a half hours ahead of UTC, so the expected lines are worked out
// from UTC without asking the library the formatter uses.
class Journal : public ::testing::Test {
protected:
  // POSIX writes the offset as what must be added to local time to reach UTC, so the zone east of
  // UTC has a minus sign. The variable is process-wide and takes effect through tzset, so the
  // former value is kept for the destructor.
  Journal() {
    if (const char* zone = std::getenv("TZ")) savedZone = zone;
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
  }
  // A variable that was unset is removed again and not set to an empty string, which the C library
  // treats differently from an absent one.
  ~Journal() override {
    if (savedZone)
      ::setenv("TZ", savedZone->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Adds 19,800 seconds and formats the result as if it were UTC. For 1700000000123456
  // microseconds, 22:13:20 UTC on 2023-11-14 becomes 2023-11-15 03:43:20.123. Milliseconds are cut
  // and not rounded: 123,456 microseconds show as 123.
  static std::string shownTime(std::chrono::system_clock::time_point time) {
    const auto micro = microsecondsOf(time);
    const std::time_t shifted = static_cast<std::time_t>(micro / 1'000'000) + 5 * 3600 + 1800;
    std::tm parts{};
    ::gmtime_r(&shifted, &parts);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03u", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>((micro / 1000) % 1000));
    return buffer;
  }
  // Only the journal file is set; the time limit and the environment keep their defaults.
  diagnostics::RunConfiguration configFor(const fs::path& journal) {
    diagnostics::RunConfiguration config;
    config.journalFile = journal;
    return config;
  }

  // Empty when TZ was not set before the test.
  std::optional<std::string> savedZone;
  pellmoor::testing::TemporaryFolder folder;
  // Entries need this user id to be shown; the tests use the next number up for another user's
  // line.
  const unsigned uid = ::getuid();
  // Read once, so entries and expected lines are worked out from the same instant. The oldest
  // entries that must be kept are 20 minutes old, which leaves ten minutes before a slow run could
  // push them out of the half hour.
  const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Four of the eight entries must vanish, each for one reason: age, user id, another subsystem, and
// a subsystem that merely begins with a wanted name. The four kept are longer than the limit
// because of the huge relay message, so the same run checks the cut.
TEST_F(Journal, OnlyThisUsersOwnLinesOfTheLastHalfHourInTimeOrderCutAtTheFront) {
  const std::string longMessage(100'000, 'x');
  const std::vector<JournalEntry> entries{
      {now - 40min, uid, "pellmoor", "hooks", "too old"},
      {now - 20min, uid, "pellmoor", "relay", longMessage + "END"},
      {now - 15min, uid + 1, "pellmoor", "hooks", "another user"},
      {now - 12min, uid, "vantrel", "view", "another subsystem"},
      {now - 10min, uid, "pellmoor-extra", "hooks", "a longer subsystem name"},
      {now - 8min, uid, "ossel", "transport", "frame\tsealed"},
      {now - 6min, uid, "pellmoor", "settings", "bad \xff\xfe bytes"},
      {now - 5min, uid, "pellmoor", "hooks", "two\nlines \x1b[31mred\x7f \xc2\x9b"},
  };
  const auto journal = makeJournal(folder.path(), entries);
  ASSERT_TRUE(journal) << "systemd-journal-remote could not write the journal";

  // A tab passes unchanged. Each of the two invalid bytes becomes its own U+FFFD, written here as
  // EF BF BD. Line feed, escape, delete and the C1 control U+009B become visible escapes, so an
  // entry can neither break its line nor send a terminal sequence.
  const std::vector<std::string> tail{
      shownTime(now - 8min) + " ossel:transport frame\tsealed",
      shownTime(now - 6min) + " pellmoor:settings bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
      shownTime(now - 5min) + " pellmoor:hooks two\\u{a}lines \\u{1b}[31mred\\u{7f} \\u{9b}",
  };
  std::string whole = shownTime(now - 20min) + " pellmoor:relay " + longMessage + "END";
  for (const auto& line : tail) whole += "\n" + line;
  // The excess is counted in graphemes but used below as a byte offset. That works only because
  // everything before the cut is ASCII, one byte for each grapheme.
  const std::size_t excess = ossel::text::graphemeCount(whole) - diagnostics::logCharacterLimit;
  const std::string expected = whole.substr(excess); // the cut falls in the x's

  const auto text = diagnostics::fetchLogs(configFor(*journal));
  EXPECT_EQ(ossel::text::graphemeCount(text), diagnostics::logCharacterLimit);
  EXPECT_EQ(text.size(), expected.size());
  // Compared as a bool so that a mismatch prints the end of the text and not both very long
  // strings.
  EXPECT_TRUE(text == expected) << text.substr(text.size() - 400);
}

// The entries are 100 ms apart, so 5000 of them span about 500 seconds and all lie inside the half
// hour. Age therefore removes none of them, and only the limit can.
TEST_F(Journal, ReadingStopsAtTheLimitAndKeepsTheNewest) {
  std::vector<JournalEntry> entries;
  for (int i = 0; i < 5000; ++i)
    entries.push_back({now - 20min + std::chrono::milliseconds(i * 100), uid, "pellmoor",
                       "sessions", "entry " + std::to_string(i) + std::string(40, '.')});
  const auto journal = makeJournal(folder.path(), entries);
  ASSERT_TRUE(journal);
  const auto text = diagnostics::fetchLogs(configFor(*journal));
  EXPECT_EQ(ossel::text::graphemeCount(text), diagnostics::logCharacterLimit);
  EXPECT_TRUE(text.ends_with("pellmoor:sessions entry 4999" + std::string(40, '.')));
  // A line here is 92 characters and a line feed, so entry 3000 lies about 186,000 characters from
  // the end. The check holds only while the limit is below that.
  EXPECT_EQ(text.find("entry 3000."), std::string::npos) << "older lines than fit were kept";
}

// The entry has the right user and subsystem, so its age alone excludes it. A journal that can be
// read but gives no line must yield the same text as one that fails.
TEST_F(Journal, NothingInTheWindowIsTheNoLinesText) {
  const auto journal = makeJournal(folder.path(), {{now - 50min, uid, "pellmoor", "x", "old"}});
  ASSERT_TRUE(journal);
  EXPECT_EQ(diagnostics::fetchLogs(configFor(*journal)), words::noLines);
}

// Where no journal runs the lines come from the application's own log file, written by the
// sink the application adds, with its rotated predecessor; the pane says so.
TEST_F(Journal, WithoutAJournalTheLogFileGivesTheLastHalfHour) {
  // The journal is switched off by hand, so the result does not depend on whether the machine
  // running the test has one.
  auto config = diagnostics::applicationRuns(folder.path());
  config.journalRuns = false;
  ASSERT_TRUE(config.logFile);
  // The suffix is added with += because /= would make `.1` an entry inside a folder named after
  // the log file.
  auto previous = *config.logFile;
  previous += ".1";
  const auto record = [](std::string_view category, std::string_view message,
                         const std::vector<pellmoor::log::Field>& fields) {
    return pellmoor::log::Record{"pellmoor", category, pellmoor::log::Level::info, message, fields};
  };
  const std::vector<pellmoor::log::Field> none;
  // The third member marks the value as private, which is why the expected line shows <private>
  // where `ada` was given.
  const std::vector<pellmoor::log::Field> secret{{"account", "ada", true}};
  // The rotated file mixes a line that is too old, one that does not parse and one to keep, so
  // both kinds of rejection must skip a line without ending the read.
  std::ofstream(previous) << pellmoor::log::LogFile::line(record("hooks", "too old", none),
                                                          now - 40min)
                          << "\nnot a line of ours\n"
                          << pellmoor::log::LogFile::line(record("relay", "earlier", secret),
                                                          now - 20min)
                          << "\n";
  {
    pellmoor::testing::LogRecorder restoresTheSink;
    pellmoor::log::addLogFile(pellmoor::log::LogFile::open(*config.logFile));
    pellmoor::log::write("ossel", "relay", pellmoor::log::Level::warning, "just now",
                         {{"from", "phone"}});
  }
  const auto text = diagnostics::fetchLogs(config);
  std::vector<std::string> lines;
  // Splits on line feeds and keeps empty pieces, so a stray line feed at the end would add a line
  // and fail the count of two. For "a\nb" the pieces start at 0 and 2, then start becomes 4, past
  // the size of 3, and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  // The rotated file's line has to come first, which keeps the joined text in time order.
  EXPECT_EQ(lines[0], shownTime(now - 20min) + " pellmoor:relay earlier account=<private>");
  // Only the end is compared, because the log stamps this record itself and the test does not know
  // the exact time.
  EXPECT_TRUE(lines[1].ends_with(" ossel:relay just now from=phone")) << lines[1];
  EXPECT_NE(diagnostics::logSource(config).find(config.logFile->string()), std::string::npos);
  EXPECT_EQ(diagnostics::logSource(configFor(previous)), "From the systemd journal.");

  std::filesystem::remove(*config.logFile);
  std::filesystem::remove(previous);
  EXPECT_EQ(diagnostics::fetchLogs(config), words::noLines);
}

// journalctl that hangs, is missing, or prints what is not JSON.
TEST(JournalProgram, AnyFailureIsTheNoLinesTextWithinTheLimitAndNothingLeftRunning) {
  struct Case {
    const char* name;
    std::optional<std::string> script; // none: no journalctl on the PATH
  };
  // The hanging script keeps two sleeps alive: a background child and the script's own process,
  // which exec turns into the second. Stopping only the direct child would leave the other
  // running. Sleep is named by its full path because the PATH holds nothing but the test's folder.
  // Of the lines that are not entries, `[1,2]` and `"text"` are valid JSON but not objects.
  const std::vector<Case> cases{
      {"hanging", "#!/bin/sh\necho $$ > \"$0.pid\"\n/bin/sleep 30 &\nexec /bin/sleep 30\n"},
      {"missing", std::nullopt},
      {"not JSON", "#!/bin/sh\nprintf 'garbage\\n[1,2]\\n\"text\"\\n'\nexit 1\n"},
      {"silent and failing", "#!/bin/sh\nexit 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder folder;
    if (c.script) writeScript(folder / "bin/journalctl", *c.script);
    // Makes the folder for the case without a script too, so there the PATH names a real but empty
    // folder.
    fs::create_directories(folder / "bin");
    diagnostics::RunConfiguration config;
    // With no system folder on the PATH, the machine's own journalctl cannot answer in place of
    // the script.
    config.environment = std::vector<std::string>{"PATH=" + (folder / "bin").string()};
    config.timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(diagnostics::fetchLogs(config), words::noLines);
    // Four seconds of slack over the 1 s limit allow for a loaded machine, yet stay far below the
    // 30 s sleeps, so waiting for those would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (fs::exists(folder / "bin/journalctl.pid")) {
      // The script wrote its id before exec, which keeps the process id, so the number still names
      // the sleeping process. It is used as a group id, as in the shell test.
      const int group = std::stoi(readAll(folder / "bin/journalctl.pid"));
      EXPECT_TRUE(groupEnds(group));
      ::kill(-group, SIGKILL);
    }
  }
}

// With the zone set to UTC the expected times can be read straight from the microsecond stamps.
TEST(JournalLines, EachEntryIsOneLineOfShownText) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The bytes 104, 105 read as "hi", and of a list of values the first is used. A time that is not
  // a number, or is too large for 64 bits, shows as "-", and 300 is no byte, so that message is
  // empty. "- : " is thus a line with no time, subsystem, category or message. Text that is not a
  // JSON object gives no line at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({"__REALTIME_TIMESTAMP":"1700000000123456","SUBSYSTEM":"pellmoor","CATEGORY":"hooks","MESSAGE":"hi"})",
       "2023-11-14 22:13:20.123 pellmoor:hooks hi"},
      // A value that is not UTF-8 comes as bytes; a field set twice as a list of values.
      {R"({"__REALTIME_TIMESTAMP":"0","SUBSYSTEM":["ossel","x"],"CATEGORY":[104,105],"MESSAGE":[97,255,10,9,98]})",
       "1970-01-01 00:00:00.000 ossel:hi a\xEF\xBF\xBD\\u{a}\tb"},
      // Fields journalctl leaves out or could not print.
      {R"({"MESSAGE":null})", "- : "},
      {R"({"__REALTIME_TIMESTAMP":"soon","MESSAGE":[300,1]})", "- : "},
      {R"({"__REALTIME_TIMESTAMP":"99999999999999999999","MESSAGE":"\u0000\u0085\u2028"})",
       "- : \\u{0}\\u{85}\\u{2028}"},
      {"[1,2]", std::nullopt},
      {"{\"MESSAGE\":", std::nullopt},
  };
  for (const auto& [json, line] : cases) EXPECT_EQ(diagnostics::journalLine(json), line) << json;
  ::unsetenv("TZ");
  ::tzset();
}

// ----- The rows ---------------------------------------------------------------------------------

class Rows : public ::testing::Test {
protected:
  // Uses the temporary folder while the members are being set up, which works because the folder
  // is declared before the manager.
  Rows() : manager(loop, pathsIn(folder / "support", std::nullopt)) {}

  // Static, so the constructor can call it before the fixture is complete and tests can build
  // paths for other folders or helpers without a second manager.
  static AppPaths pathsIn(const fs::path& support, std::optional<fs::path> helper) {
    AppPaths::Locations locations;
    locations.supportDirectory = support;
    locations.cachesDirectory = support / "caches";
    locations.uploadsDirectory = support / "uploads";
    locations.worktreesDirectory = support / "worktrees";
    locations.helperTool = std::move(helper);
    locations.loginShell = "/bin/sh";
    return AppPaths(locations);
  }
  // A workspace of panes that exist only as records.
  std::vector<ossel::Uuid>
  panes(const std::vector<std::pair<std::string, ossel::AgentKind>>& list) {
    // Returns the ids in the order of the list, which is also the order of the leaves in the
    // layout; the tests pick panes by that index.
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "work";
    workspace.cwd = folder.path().string();
    std::vector<PaneNode> leaves;
    std::vector<ossel::Uuid> ids;
    for (const auto& [title, kind] : list) {
      const auto id = ossel::Uuid::random();
      ossel::AgentSession record(id, title, folder.path().string(), kind, ossel::AgentStatus::idle,
                                 std::nullopt, std::nullopt, 80, 24, manager.now(), std::nullopt,
                                 std::nullopt, std::nullopt);
      // A failure in place of a command gives the manager the record without starting a program.
      manager.startPane(record, ossel::failure(std::string("no child in this test")));
      leaves.push_back(PaneNode::leaf(id));
      ids.push_back(id);
    }
    workspace.layout =
        leaves.size() == 1 ? leaves.front() : PaneNode::split(SplitAxis::horizontal, leaves);
    // The manager takes the whole list of workspaces, so the new one is added to the present list.
    // Setting it alone would drop the workspaces of an earlier call, which the silent-pane test
    // still counts.
    auto all = manager.workspaces();
    all.push_back(workspace);
    manager.setWorkspaces(all);
    return ids;
  }

  // The order of these members matters: the manager is built from the loop and the folder, and is
  // destroyed before the folder.
  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  SessionManager manager;
};

// The row functions are called again after each change on disk, so a result remembered from an
// earlier call would fail. An ordinary file named hooks.sock is enough for a good row: presence is
// tested here, not a connection. Where the support path is itself a file, the folder cannot be
// made and the row has an empty detail.
TEST_F(Rows, HookSocketAndHelperRowsLookAtTheFilesNow) {
  const fs::path support = folder / "support";
  EXPECT_EQ(diagnostics::hookSocketRow(manager.paths()),
            (CheckRow{"Hook socket", (support / "hooks.sock").string(), false, {}}));
  EXPECT_TRUE(fs::is_directory(support)) << "the support folder is made";
  std::ofstream(support / "hooks.sock");
  EXPECT_TRUE(diagnostics::hookSocketRow(manager.paths()).ok);
  std::ofstream(folder / "not-a-folder");
  EXPECT_EQ(diagnostics::hookSocketRow(pathsIn(folder / "not-a-folder", std::nullopt)),
            (CheckRow{"Hook socket", "", false, {}}));

  const fs::path helper = folder / "bin/skerrit";
  writeScript(helper, "#!/bin/sh\n");
  // The steps build on one another and must stay in this order: the helper loses its execute
  // permission, is replaced by a folder, then is removed. The folder case matters because folders
  // normally carry execute bits too, so a permission check alone would accept one.
  const std::vector<std::tuple<const char*, std::function<void()>, CheckRow>> helpers{
      {"present", [] {}, {"skerrit helper", helper.string(), true, {}}},
      {"not executable",
       [&] { fs::permissions(helper, fs::perms::owner_read); },
       {"skerrit helper", std::string(words::helperMissing), false, {}}},
      {"a folder",
       [&] { fs::remove(helper), fs::create_directories(helper); },
       {"skerrit helper", std::string(words::helperMissing), false, {}}},
      {"missing",
       [&] { fs::remove(helper); },
       {"skerrit helper", std::string(words::helperMissing), false, {}}},
  };
  for (const auto& [name, change, row] : helpers) {
    change();
    EXPECT_EQ(diagnostics::helperRow(pathsIn(support, helper)), row) << name;
  }
  EXPECT_EQ(diagnostics::helperRow(pathsIn(support, std::nullopt)).detail, words::helperMissing);
}

// A claude pane counts as reporting once it has a transcript path. The shell pane is never
// counted, so four panes give "3 of 3". With a fourth claude pane added, the detail names just the
// silent one and the row turns bad. The first names come in layout order: sorted by name, docs
// would stand before web.
TEST_F(Rows, ClaudePanesReportOrAreNamedSilentInDisplayOrder) {
  const auto row = [&] { return diagnostics::panesRow(manager); };
  EXPECT_EQ(row(), (CheckRow{"Claude panes reporting status", "0 of 0", true, {}}));
  const auto ids = panes({{"api", ossel::AgentKind::claude},
                          {"zsh", ossel::AgentKind::shell},
                          {"web", ossel::AgentKind::claude},
                          {"docs", ossel::AgentKind::claude}});
  EXPECT_EQ(row().detail,
            "3 silent: api, web, docs. Accept the folder-trust prompt in those panes.");
  for (const auto& id : {ids[0], ids[2], ids[3]})
    manager.setTranscriptPath(id, "/t/" + id.toString());
  EXPECT_EQ(row(), (CheckRow{"Claude panes reporting status", "3 of 3", true, {}}));
  const auto later = panes({{"ops", ossel::AgentKind::claude}});
  EXPECT_EQ(row(), (CheckRow{"Claude panes reporting status",
                             "1 silent: ops. Accept the folder-trust prompt in those panes.",
                             false,
                             {}}));
}

// The flag tells whether the lookup has finished. Without it, an absent path could mean either
// that it is still running or that nothing was found.
TEST(ClaudeRow, CheckingThenThePathOrNotFound) {
  EXPECT_EQ(diagnostics::claudeRow(false, std::nullopt),
            (CheckRow{"Claude Code CLI", "Checking…", false, {}}));
  EXPECT_EQ(diagnostics::claudeRow(true, "/usr/bin/claude"),
            (CheckRow{"Claude Code CLI", "/usr/bin/claude", true, {}}));
  EXPECT_EQ(diagnostics::claudeRow(true, std::nullopt),
            (CheckRow{"Claude Code CLI", "Not found on your login shell's PATH", false, {}}));
}

// ----- What the log never holds -----------------------------------------------------------------

struct ShellOutput final {
  // Bytes of all panes together, since the handler ignores the pane's id.
  std::string text;
};

// Every record the process logs during a run of live panes: a prompt broadcast into agent panes
// and typed into a shell reaches no record, and the log text loaded afterwards does not hold it.
TEST(LogPromise, PromptsAndTerminalOutputAreNeverLogged) {
  // Started before the manager exists, so records from its start-up are caught too. It is optional
  // so that recording can be ended partway through the test.
  std::optional<pellmoor::testing::LogRecorder> log(std::in_place);

  // Random, so finding it in a record can only mean that this run's text leaked.
  const std::string marker = "marker-" + ossel::Uuid::random().toString();
  pellmoor::testing::TemporaryFolder folder;
  auto& loop = processLoop();
  {
    // The manager lives in this inner block, so records written while it shuts down are also among
    // those examined.
    AppPaths::Locations locations;
    locations.supportDirectory = folder / "support";
    locations.cachesDirectory = folder / "caches";
    locations.uploadsDirectory = folder / "uploads";
    locations.worktreesDirectory = folder / "worktrees";
    locations.loginShell = "/bin/bash";
    SessionManager manager(loop, AppPaths(locations));
    // Shared with the output handler, so the buffer lasts as long as either of them needs it.
    auto output = std::make_shared<ShellOutput>();
    manager.sessionOutput.connect(
        [output](const ossel::Uuid&, std::span<const std::uint8_t> bytes) {
          output->text.append(bytes.begin(), bytes.end());
        });
    const std::vector<std::string> environment{"HOME=" + folder.path().string(),
                                               "PATH=/usr/bin:/bin",
                                               "TERM=xterm-256color",
                                               "FAKE_CLAUDE_EVENTS=Stop",
                                               "FAKE_CLAUDE_WAIT=1",
                                               "FAKE_CLAUDE_INPUT_LOG=" +
                                                   (folder / "input.log").string()};
    const auto start = [&](const std::string& title, ossel::AgentKind kind, PaneCommand command) {
      const auto id = ossel::Uuid::random();
      manager.startPane(ossel::AgentSession(id, title, folder.path().string(), kind,
                                            ossel::AgentStatus::idle, std::nullopt, std::nullopt,
                                            80, 24, manager.now(), std::nullopt, std::nullopt,
                                            std::nullopt),
                        command);
      return id;
    };
    const auto api =
        start("api", ossel::AgentKind::claude, {PELLMOOR_FAKE_CLAUDE, {}, environment});
    const auto web =
        start("web", ossel::AgentKind::claude, {PELLMOOR_FAKE_CLAUDE, {}, environment});
    const auto shell = start("shell", ossel::AgentKind::shell,
                             {"/bin/bash", {"--norc", "--noprofile", "-i"}, environment});
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "work";
    workspace.cwd = folder.path().string();
    workspace.layout = PaneNode::split(
        SplitAxis::horizontal, {PaneNode::leaf(api), PaneNode::leaf(web), PaneNode::leaf(shell)});
    manager.setWorkspaces({workspace});
    // Waits for all three children to have a process id before any text is sent.
    ASSERT_TRUE(runUntil(loop, [&] {
      for (const auto& id : {api, web, shell}) {
        auto pane = manager.pty(id);
        if (!pane || pane->childProcessId() <= 0) return false;
      }
      return true;
    }));
    // The condition is never true, so the loop simply runs for the full 300 ms after the children
    // exist.
    loop.runUntil([] { return false; }, 300ms);

    // The broadcast gives back an empty result and sendText a false one when nothing went wrong,
    // hence the opposite-looking checks.
    EXPECT_TRUE(broadcast(manager, "please " + marker, {api, web}).empty());
    ASSERT_FALSE(manager.sendText("echo " + marker, shell));
    loop.advance(60ms); // the Return after each paste
    // Shows that the marker really reached an agent's input and the terminal output. Without this,
    // its absence from the log would prove nothing.
    ASSERT_TRUE(runUntil(loop, [&] {
      return readAll(folder / "input.log").find(marker) != std::string::npos &&
             output->text.find(marker) != std::string::npos;
    })) << readAll(folder / "input.log");
    for (const auto& id : {api, web, shell})
      if (auto pane = manager.pty(id); pane && pane->hasProcess()) pane->terminate();
  }
  // A harmless record with a known text, looked for at the end to show that the loaded log is
  // real.
  pellmoor::log::write("pellmoor", "settings", pellmoor::log::Level::info, "diagnostics sentinel");
  // Copied out before the recorder is destroyed on the next line.
  const auto recorded = log->entries();
  log.reset();

  std::vector<JournalEntry> entries;
  for (const auto& entry : recorded) {
    // The finished line and each field's own value are checked separately, since a private value
    // is hidden in the line but would still have been handed to the log.
    EXPECT_EQ(entry.line.find(marker), std::string::npos) << entry.line;
    for (const auto& field : entry.fields)
      EXPECT_EQ(field.value.find(marker), std::string::npos) << field.value;
    entries.push_back({entry.time, ::getuid(), entry.subsystem, entry.category, entry.message});
  }
  const auto journal = makeJournal(folder.path(), entries);
  ASSERT_TRUE(journal);
  diagnostics::RunConfiguration config;
  config.journalFile = journal;
  const auto text = diagnostics::fetchLogs(config);
  // Guards the check after it: the text for an empty or failed read would not hold the marker
  // either.
  EXPECT_NE(text.find("pellmoor:settings diagnostics sentinel"), std::string::npos) << text;
  EXPECT_EQ(text.find(marker), std::string::npos);
}

} // namespace
} // namespace tavrin::sheets
