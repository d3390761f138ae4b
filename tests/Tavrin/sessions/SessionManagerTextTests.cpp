// Text typed into panes from outside their view, drops, and what a phone sees of a pane. The
// typing tests run a real reader in the pane ("cat -v" on a raw terminal), so the bytes the
// program receives show exactly; the return key's delay runs on the manual clock.
#include "SessionManagerFixture.hpp"
#include "Tavrin/sessions/PasteText.hpp"
#include "tests/support/RunProgram.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentStatus;
using ossel::Uuid;
using testing::fixedId;
namespace fs = std::filesystem;

// Turns bytes into a string, so they compare directly with the literals and print readably when a
// check fails.
std::string bytesText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(PasteText, BracketedPasteCleansTheText) {
  struct Case {
    const char* name;
    std::string text;
    PasteBrackets brackets;
    std::string bytes;
  };
  // CR LF becomes one line feed and a lone CR becomes one too, so "\r\r\n" gives two. In the
  // controls row the escape character is dropped and "[201~" stays behind as harmless plain text,
  // while BEL, DEL, U+0085 and \x01 vanish. In the last row but one, \xff and the cut-off \xc3
  // become one U+FFFD each, and the "(" after them survives.
  const Case cases[] = {
      {"line endings", "ls\r\n", PasteBrackets::add, "\x1b[200~ls\n\x1b[201~"},
      {"lone CR", "a\rb\r\r\nc", PasteBrackets::add, "\x1b[200~a\nb\n\nc\x1b[201~"},
      {"controls cannot end the paste", "x\x1b[201~rm\x07\x7f\u0085\x01y", PasteBrackets::add,
       "\x1b[200~x[201~rmy\x1b[201~"},
      {"tab, line feed and no-break space stay", "a\tb\nc\u00a0d", PasteBrackets::omit,
       "a\tb\nc\u00a0d"},
      {"bytes that are not UTF-8", "a\xff\xc3(", PasteBrackets::omit, "a\uFFFD\uFFFD("},
      {"empty", "", PasteBrackets::add, "\x1b[200~\x1b[201~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesText(bracketedPasteData(c.text, c.brackets)), c.bytes);
  }
}

TEST(PasteText, PathsAreEscapedSoTheShellReadsThemBack) {
  struct Case {
    std::string path;
    std::string escaped;
  };
  // Two forms. Normally a backslash goes before each special character, and letters outside ASCII
  // stay as they are. Inside $'...' spaces need no escape; quotes and backslashes take a
  // backslash, and the other bytes become \x with two digits. Two is the most the shell reads, so
  // in "\x0arm" the "rm" is not swallowed.
  const Case cases[] = {
      {"/Users/me/My File.txt", "/Users/me/My\\ File.txt"},
      {"/tmp/a(1).png", "/tmp/a\\(1\\).png"},
      // The special characters but tab, which is a control character (below).
      {" \\'\"`$!&*()[]{}<>|;?#~^",
       "\\ \\\\\\'\\\"\\`\\$\\!\\&\\*\\(\\)\\[\\]\\{\\}\\<\\>\\|\\;\\?\\#\\~\\^"},
      {"/tmp/caf\u00e9-\u65e5\u672c.txt", "/tmp/caf\u00e9-\u65e5\u672c.txt"},
      // A control character, DEL, C1 or a stray byte: the whole path as $'...'.
      {"/tmp/evil\nrm -rf ~", "$'/tmp/evil\\x0arm -rf ~'"},
      {"it's a \\ \t", "$'it\\'s a \\\\ \\x09'"},
      {"/tmp/\x7f\u0085", "$'/tmp/\\x7f\\xc2\\x85'"},
      {"/tmp/\xe9t\xe9", "$'/tmp/\\xe9t\\xe9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(shellEscape(c.path), c.escaped);
    // Both shells the integration supports give back the exact bytes.
    for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
      // A shell that is not installed is skipped, which leaves the comparison with the table as
      // the check for it.
      if (!fs::exists(shell)) continue;
      // The shell reads the escaped word as it would from the keyboard, and printf %s prints it
      // without a newline, so the output must equal the path byte for byte.
      auto run = pellmoor::test::runProgram(shell, {"-c", "printf %s " + c.escaped}, {}, "");
      EXPECT_EQ(run.out, c.path) << shell;
    }
  }
  EXPECT_EQ(shellEscapePaths({}), "");
  // A space follows each path, the last one too, so what the user types next does not run into it.
  // An empty list gives nothing at all, not a lone space.
  EXPECT_EQ(shellEscapePaths({"/tmp/a"}), "/tmp/a ");
  EXPECT_EQ(shellEscapePaths({"/a b", "/c"}), "/a\\ b /c ");
}

// Output of each pane, by id.
class OutputObserver final {
public:
  // Appends, because a program's output can arrive in pieces. A pane that is relaunched keeps its
  // id and so adds to the same string.
  void sessionDidOutput(const Uuid& id, std::span<const std::uint8_t> bytes) {
    output[id].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::map<Uuid, std::string> output;
};

// Image preparation that writes the source's bytes again as a PNG, or fails.
class FakePreparer final : public ImagePreparer {
public:
  ossel::Result<Image, Failure> prepareImage(const fs::path& source, std::string_view type,
                                             const fs::path& destination) override {
    // Noted before the failure check, so a test also sees the calls that failed.
    calls.push_back(std::string(type) + " " + source.filename().string());
    sawPart = fs::exists(source);
    // Returns with the source still in place, which leaves its removal to the caller. The success
    // path below removes it here.
    if (failure) return ossel::failure(*failure);
    // The destination comes without an extension; the preparer adds the one that fits the format
    // it writes.
    fs::path written = destination.string() + ".png";
    fs::copy_file(source, written);
    fs::remove(source);
    return Image{written, 1, 1};
  }
  std::optional<Failure> failure;
  std::vector<std::string> calls;
  bool sawPart = false;
};

class SessionManagerTextTests : public testing::SessionManagerFixture {
protected:
  // `observer` is declared last but has its initialiser run before this body, so it is set when it
  // is captured. The handler keeps its own shared pointer: the manager belongs to the base class
  // and is destroyed after this class's members, and output arriving that late must still find a
  // live observer.
  SessionManagerTextTests() {
    manager.sessionOutput.connect(
        [observer = observer](const Uuid& id, std::span<const std::uint8_t> bytes) {
          observer->sessionDidOutput(id, bytes);
        });
  }

  // A pane whose program reads its terminal raw and shows every byte it gets ("cat -v"),
  // after printing `ready`; with `asksForPaste` it first turns bracketed paste on.
  void startReader(const Uuid& id, const std::string& ready, bool asksForPaste) {
    // Raw mode comes first, so the terminal neither turns CR into LF nor holds input back until a
    // line is complete; without echo each byte shows once. The paste request goes out ahead of
    // `ready`. "cat -v" then shows ESC as "^[" and CR as "^M" but leaves a line feed alone.
    const std::string script = std::string("stty raw -echo; printf '") +
                               (asksForPaste ? "\\033[?2004h" : "") + ready + "'; exec cat -v";
    manager.startPane(
        record(id, AgentKind::shell),
        PaneCommand{"/bin/sh",
                    {"-c", script},
                    std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + folder.path().string(),
                                             "LANG=C.UTF-8", "TERM=dumb"}});
    // Nothing may be typed before this: the terminal might not be raw yet, and the request for
    // bracketed paste might not have been read.
    ASSERT_TRUE(waitForOutput(id, ready)) << observer->output[id];
  }

  // What the pane's program showed after `ready`, once it holds `expected` (or the wait ended).
  bool waitForOutput(const Uuid& id, const std::string& text,
                     std::chrono::milliseconds timeout = 20s) {
    // Searches all the pane's output so far, so text that has already arrived ends the wait at
    // once.
    return loop.runUntil([&] { return observer->output[id].find(text) != std::string::npos; },
                         timeout);
  }
  // Empty when `ready` has not appeared. After a relaunch, passing the second program's own word
  // cuts off what the first one showed.
  std::string shownAfter(const Uuid& id, const std::string& ready) {
    const std::string& all = observer->output[id];
    const auto at = all.find(ready);
    return at == std::string::npos ? "" : all.substr(at + ready.size());
  }

  std::shared_ptr<OutputObserver> observer = std::make_shared<OutputObserver>();
};

TEST_F(SessionManagerTextTests, SentTextIsOnePasteAndTheReturnKeyFollows60msLater) {
  struct Case {
    const char* name;
    bool asksForPaste;
    std::string paste; // as "cat -v" shows it
  };
  const Case cases[] = {
      {"program asked for bracketed paste", true, "^[[200~ls\n^[[201~"},
      {"program did not ask", false, "ls\n"},
  };
  std::uint8_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid pane = fixedId(next++);
    startReader(pane, "ready", c.asksForPaste);

    // An empty result means there was no error. The line ending in the text becomes a plain line
    // feed inside the paste; the return key is a separate CR, which shows as "^M".
    EXPECT_EQ(manager.sendText("ls\r\n", pane), std::nullopt);
    ASSERT_TRUE(waitForOutput(pane, c.paste));
    // One millisecond short of the delay on the manual clock; the next step of 1 ms completes it.
    loop.advance(SessionManager::returnKeyDelay - 1ms);
    EXPECT_FALSE(waitForOutput(pane, "^M", 100ms)) << "no return key before 60 ms";
    loop.advance(1ms);
    ASSERT_TRUE(waitForOutput(pane, "^M"));
    // Compares everything shown, so a second return key or a stray byte in between would fail
    // here.
    EXPECT_EQ(shownAfter(pane, "ready"), c.paste + "^M");
  }
}

TEST_F(SessionManagerTextTests, ReturnKeyGoesToThePanesProcessOfTheMoment) {
  const Uuid pane = fixedId(1);
  startReader(pane, "first", true);
  ASSERT_FALSE(manager.sendText("make", pane));
  ASSERT_TRUE(waitForOutput(pane, "^[[200~make^[[201~"));

  // Relaunched within the 60 ms: the new process gets the return key, the old one nothing.
  startReader(pane, "second", false);
  // The clock has not moved since sendText, so the return key is still due when the pane is
  // relaunched. The pane's process has to be looked up when the timer fires; one remembered from
  // sendText would be the old one.
  loop.advance(SessionManager::returnKeyDelay);
  ASSERT_TRUE(waitForOutput(pane, "^M"));
  // Just the return key: no part of "make" may reach the new program.
  EXPECT_EQ(shownAfter(pane, "second"), "^M");

  EXPECT_EQ(manager.sendText("ls", fixedId(9)), SessionError::unknownSession);
  EXPECT_EQ(description(SessionError::unknownSession), "That session no longer exists.");
}

TEST_F(SessionManagerTextTests, DroppedFilesAreTypedEscapedWithoutAReturnKey) {
  const Uuid pane = fixedId(1);
  startReader(pane, "ready", true);
  DroppedContent drop;
  drop.filePaths = {"/Users/me/My File.txt", "/tmp/a(1).png", "/tmp/evil\nrm -rf ~"};
  drop.pngData = std::vector<std::uint8_t>{1, 2, 3}; // files win over image data

  EXPECT_TRUE(manager.handleDrop(drop, pane));
  // Three paths in one paste, each followed by a space. The line feed in the third name arrives as
  // the four characters \x0a, so no real line break is typed.
  const std::string typed =
      "^[[200~/Users/me/My\\ File.txt /tmp/a\\(1\\).png $'/tmp/evil\\x0arm -rf ~' ^[[201~";
  ASSERT_TRUE(waitForOutput(pane, typed));
  // Far longer than the return key's delay, so a key that was scheduled by mistake would show up
  // now.
  loop.advance(1s);
  EXPECT_FALSE(waitForOutput(pane, "^M", 100ms));
  EXPECT_EQ(shownAfter(pane, "ready"), typed);

  EXPECT_FALSE(manager.handleDrop(DroppedContent{}, pane)) << "nothing usable dropped";
  // The same drop that worked above, so the refusal is due to the unknown pane alone.
  EXPECT_FALSE(manager.handleDrop(drop, fixedId(9))) << "no such pane";
}

TEST_F(SessionManagerTextTests, DroppedImageIsSavedPreparedAndItsPathTyped) {
  const Uuid pane = fixedId(1);
  startReader(pane, "ready", true);
  auto preparer = std::make_shared<FakePreparer>();
  manager.setImagePreparer(preparer);
  const fs::path uploads = folder.path() / "uploads" / pane.toString();

  DroppedContent drop;
  drop.tiffData = std::vector<std::uint8_t>{'I', 'I', '*', 0};
  ASSERT_TRUE(manager.handleDrop(drop, pane));
  ASSERT_EQ(preparer->calls.size(), 1u);
  // The image is first written under a name of 36 hex digits and dashes ending in ".part", and its
  // kind is passed along as "tiff".
  EXPECT_THAT(preparer->calls[0], ::testing::MatchesRegex("tiff [-0-9A-F]{36}\\.part"));
  EXPECT_TRUE(preparer->sawPart);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(uploads)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << "no .part file is left";
  EXPECT_EQ(files[0].extension(), ".png");
  // The length is given because the data ends in a zero byte, at which a plain literal would stop.
  EXPECT_EQ(testing::readFile(files[0]), std::string("II*\0", 4));
  struct stat info {};
  ASSERT_EQ(::stat(uploads.c_str(), &info), 0);
  // Masks out the file type bits; what remains must give access to the owner and nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string typed = "^[[200~" + shellEscape(files[0].string()) + " ^[[201~";
  ASSERT_TRUE(waitForOutput(pane, typed)) << shownAfter(pane, "ready");

  // A failed preparation types nothing, logs why and leaves no part file behind.
  preparer->failure = ImagePreparer::Failure::unreadable;
  // Starts from an empty drop, so the TIFF data of the first one cannot be picked instead of the
  // PNG.
  drop = DroppedContent{};
  drop.pngData = std::vector<std::uint8_t>{0x89, 'P'};
  EXPECT_FALSE(manager.handleDrop(drop, pane));
  EXPECT_EQ(preparer->calls.back().substr(0, 4), "png ");
  EXPECT_THAT(log.messages("sessions"),
              ::testing::Contains(
                  ::testing::StartsWith("dropped image unreadable: The image could not be read.")));
  // The one file is the PNG of the first drop. The fake leaves its source in place when it fails,
  // so the manager has to remove the part file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(uploads), fs::directory_iterator()), 1);
}

TEST_F(SessionManagerTextTests, PhoneSizeAndSnapshot) {
  const Uuid pane = fixedId(1);
  addPane(pane, AgentKind::claude, AgentStatus::idle);
  // The buffer is filled to its capacity after 1,000 older bytes, so exactly those 1,000 must have
  // been pushed out and no "o" may remain in the snapshot.
  const std::string older(1000, 'o'), newest(ossel::ScrollbackBuffer::paneCapacity, 'n');
  for (const auto* chunk : {&older, &newest})
    manager.pty(pane)->dataReceived(std::vector<std::uint8_t>(chunk->begin(), chunk->end()));

  auto snapshot = manager.terminalSnapshot(pane);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->columns, 80);
  EXPECT_EQ(snapshot->rows, 25);
  EXPECT_EQ(bytesText(snapshot->bytes), newest) << "only the newest 262,144 bytes";

  // One call has to reach four places: the table of remote sizes, the snapshot, the record and the
  // terminal's window size.
  manager.setRemoteSize(PaneDimensions{40, 12}, pane);
  EXPECT_EQ(manager.remoteSizes().at(pane), (PaneDimensions{40, 12}));
  EXPECT_EQ(manager.terminalSnapshot(pane)->columns, 40);
  EXPECT_EQ(manager.session(pane)->cols(), 40);
  EXPECT_EQ(manager.pty(pane)->getWindowSize().ws_row, 12);

  // No size means the phone has let go of the pane: the entry is removed, not kept with an empty
  // value.
  manager.setRemoteSize(std::nullopt, pane);
  EXPECT_TRUE(manager.remoteSizes().empty());
  EXPECT_EQ(manager.terminalSnapshot(pane)->rows, 25);
  EXPECT_EQ(manager.pty(pane)->getWindowSize().ws_col, 80) << "the pane's own size again";

  // An entry for an unknown pane would never belong to anything, so none is made.
  manager.setRemoteSize(PaneDimensions{40, 12}, fixedId(9));
  EXPECT_TRUE(manager.remoteSizes().empty()) << "no pane, no entry";
  EXPECT_FALSE(manager.terminalSnapshot(fixedId(9)));
}

} // namespace
} // namespace tavrin
