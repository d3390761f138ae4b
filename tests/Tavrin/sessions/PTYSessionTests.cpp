// The pane process: window-size rules, links and clipboard over a stand-in terminal, the
// clipboard through the headless terminal, and a real /bin/sh pane from start to exit.
#include "SessionManagerFixture.hpp"
#include "Tavrin/sessions/HeadlessPaneTerminal.hpp"
#include "Vantrel/control/Terminal.hpp"

#include <filesystem>
#include <gmock/gmock.h>
#include <thread>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::AgentStatus;
using ossel::Uuid;
using ::testing::ElementsAre;
using testing::fixedId;

class FakeTerminal final : public PaneTerminal {
public:
  void setDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) override {
    this->delegate = delegate;
  }
  void feed(std::span<const std::uint8_t> bytes) override {
    fed.append(bytes.begin(), bytes.end());
  }
  PaneDimensions dimensions() const override { return size; }

  std::weak_ptr<PaneTerminalDelegate> delegate;
  std::string fed;
  PaneDimensions size{100, 30};
};

class RecordingDesktop final : public DesktopServices {
public:
  void openURL(const std::string& url) override { opened.push_back(url); }
  void copyText(std::string text) override { copied.push_back(std::move(text)); }
  void copyPrimaryText(std::string text) override { primary.push_back(std::move(text)); }
  std::vector<std::string> opened;
  std::vector<std::string> copied;
  std::vector<std::string> primary;
};

struct PaneUnderTest {
  explicit PaneUnderTest(vantrel::ManualRunLoop& loop)
      : pane(PTYSession::create(fixedId(1),
                                std::shared_ptr<vantrel::Executor>(std::shared_ptr<void>(), &loop),
                                terminal, desktop)) {
    pane->resized.connect([this](PTYSession&, std::int64_t c, std::int64_t r) {
      resizes.push_back(std::to_string(c) + "x" + std::to_string(r));
    });
    pane->inputSent.connect([this](PTYSession&) { ++inputs; });
  }
  std::string windowSize() {
    const winsize w = pane->getWindowSize();
    return std::to_string(w.ws_col) + "x" + std::to_string(w.ws_row);
  }

  std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<PTYSession> pane;
  std::vector<std::string> resizes;
  int inputs = 0;
};

class PTYSessionTests : public testing::SessionManagerFixture {};

TEST_F(PTYSessionTests, WindowSizeFollowsThePhoneWhileOneIsSetElseTheTerminal) {
  PaneUnderTest t(loop);
  EXPECT_EQ(t.windowSize(), "80x24"); // before anything applied it

  t.pane->setRemoteSize(PaneDimensions{60, 20});
  t.pane->setRemoteSize(PaneDimensions{60, 20}); // unchanged: nothing
  EXPECT_EQ(t.windowSize(), "60x20");

  // The window resizes meanwhile: the child keeps the phone's size.
  t.terminal->size = {120, 40};
  t.pane->sizeChanged();
  EXPECT_EQ(t.windowSize(), "60x20");

  t.pane->setRemoteSize(std::nullopt);
  EXPECT_EQ(t.windowSize(), "120x40");

  // A terminal without a size gives the child 1 by 1 but is reported as it is.
  t.terminal->size = {0, 0};
  t.pane->sizeChanged();
  EXPECT_EQ(t.windowSize(), "1x1");
  t.pane->setRemoteSize(PaneDimensions{70000, 1});
  EXPECT_EQ(t.windowSize(), "65535x1");

  EXPECT_THAT(t.resizes, ElementsAre("60x20", "60x20", "120x40", "0x0", "70000x1"));
}

TEST_F(PTYSessionTests, SendBeforeStartStillCountsAsInput) {
  PaneUnderTest t(loop);
  const std::string keys = "ls\r";
  t.pane->send(std::span(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()));
  EXPECT_EQ(t.inputs, 1);
  EXPECT_FALSE(t.pane->hasProcess());
}

// Whether the bytes are text is the desktop's to check, off the main thread.
TEST_F(PTYSessionTests, ClipboardHandsWritesToTheDesktopAndNeverAnswersReads) {
  PaneUnderTest t(loop);
  const std::string text = "grüße";
  t.pane->clipboardCopy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_THAT(t.desktop->copied, ElementsAre("grüße"));
  EXPECT_FALSE(t.pane->clipboardRead().has_value());
}

// A program's clipboard requests through the engine's terminal: a write reaches the desktop, a
// read gets no answer at all (nothing goes back to the child).
TEST_F(PTYSessionTests, HeadlessTerminalPassesClipboardWritesAndRefusesReads) {
  auto terminal = HeadlessPaneTerminal::create(loop, {20, 5});
  auto desktop = std::make_shared<RecordingDesktop>();
  auto pane = PTYSession::create(fixedId(1),
                                 std::shared_ptr<vantrel::Executor>(std::shared_ptr<void>(), &loop),
                                 terminal, desktop);
  int inputs = 0;
  pane->inputSent.connect([&](PTYSession&) { ++inputs; });

  const std::string output = "hi\x1b]52;c;aGVsbG8=\x07\x1b]52;c;?\x07";
  pane->dataReceived(std::vector<std::uint8_t>(output.begin(), output.end()));
  loop.runUntilIdle();
  EXPECT_THAT(desktop->copied, ElementsAre("hello"));
  EXPECT_EQ(inputs, 0);
  EXPECT_EQ(terminal->screenText().substr(0, 2), "hi");
  EXPECT_EQ(pane->scrollback().contents().size(), output.size());

  // A report the terminal answers (device attributes) does go back as input.
  const std::string query = "\x1b[c";
  pane->dataReceived(std::vector<std::uint8_t>(query.begin(), query.end()));
  loop.runUntilIdle();
  EXPECT_EQ(inputs, 1);
}

// A flood of folder reports reaches the main thread in a few hops, not one per report, in
// order, with the oldest dropped past the bound.
TEST_F(PTYSessionTests, MarkFloodReachesTheMainThreadInFewHopsNewestInOrder) {
  auto terminal = HeadlessPaneTerminal::create(loop, {20, 5});
  auto pane = PTYSession::create(fixedId(1),
                                 std::shared_ptr<vantrel::Executor>(std::shared_ptr<void>(), &loop),
                                 terminal, std::make_shared<RecordingDesktop>());
  std::vector<std::string> heard;
  pane->oscEvent.connect([&](PTYSession&, const vantrel::TerminalOscEvent& event) {
    heard.emplace_back(event.payload.begin(), event.payload.end());
  });
  const std::size_t marks = 3 * PTYSession::maximumWaitingOscEvents;
  std::string output;
  for (std::size_t n = 0; n < marks; ++n)
    output += "\x1b]7;file:///tmp/" + std::to_string(n) + "\x07";
  pane->dataReceived(std::vector<std::uint8_t>(output.begin(), output.end()));
  terminal->drainOscEvents();
  EXPECT_LT(loop.runUntilIdle(), 10u);
  ASSERT_EQ(heard.size(), PTYSession::maximumWaitingOscEvents);
  for (std::size_t i = 0; i < heard.size(); ++i)
    ASSERT_EQ(heard[i], "file:///tmp/" + std::to_string(marks - heard.size() + i));
}

// The engine's terminal parsing on the thread that reads the child, as the window's terminal
// view does.
class ReaderThreadTerminal final : public PaneTerminal {
public:
  void setDelegate(std::weak_ptr<PaneTerminalDelegate>) override {}
  AnyThreadFeed anyThreadFeed() const override {
    return [terminal = _terminal](std::span<const std::uint8_t> bytes) {
      terminal->terminalLock().with([&] { terminal->feed(bytes); });
    };
  }
  void feed(std::span<const std::uint8_t> bytes) override { anyThreadFeed()(bytes); }
  PaneDimensions dimensions() const override { return {80, 24}; }
  bool oscEventsDelivered() const override { return _terminal->oscEventsDelivered(); }
  std::unique_ptr<vantrel::TerminalOscObservation>
  observeOscEvents(std::function<void(const vantrel::TerminalOscEvent&)> handler,
                   vantrel::TerminalOscFilter filter) override {
    return _terminal->observeOscEvents(std::move(handler), std::move(filter));
  }

private:
  std::shared_ptr<vantrel::Terminal> _terminal = std::make_shared<vantrel::Terminal>();
};

// A mark the child printed before it went to sleep keeps the pane's output unsettled at every
// step of its way (read, parsed on the main thread or the reader's, queued for observers,
// hopping to the main thread) until the mark has been told; then the output is settled.
TEST_F(PTYSessionTests, OutputSettlesOnlyOnceAMarkPrintedBeforeHasBeenTold) {
  constexpr auto patience = std::chrono::seconds(30);
  const std::pair<const char*, std::shared_ptr<PaneTerminal>> terminals[] = {
      {"parsed on the main thread", HeadlessPaneTerminal::create(loop, {20, 5})},
      {"parsed on the reader's thread", std::make_shared<ReaderThreadTerminal>()},
  };
  for (const auto& [name, terminal] : terminals) {
    SCOPED_TRACE(name);
    auto pane = PTYSession::create(
        fixedId(1), std::shared_ptr<vantrel::Executor>(std::shared_ptr<void>(), &loop), terminal,
        std::make_shared<RecordingDesktop>());
    EXPECT_FALSE(pane->outputSettled()) << "no child";
    bool told = false;
    pane->oscEvent.connect([&](PTYSession&, const vantrel::TerminalOscEvent& event) {
      told = told || event.code == 133;
    });
    const auto printed = folder.path() / "printed";
    std::filesystem::remove(printed);
    ASSERT_FALSE(pane->start(
        "/bin/sh",
        {"-c", "printf '\\033]133;D;0\\007'; : > \"$1\"; exec sleep 60", "sh", printed.string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, std::nullopt));
    // Only the child's own threads run meanwhile: the main thread holds the output back.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!std::filesystem::exists(printed) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(printed));
    while (!told && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(pane->outputSettled());
      if (!loop.runOneReady()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(told);
    EXPECT_TRUE(loop.runUntil([&] { return pane->outputSettled(); }, patience));
  }
}

// The selection an OSC 52 write names picks the clipboard, the primary selection or both.
TEST_F(PTYSessionTests, ClipboardWritesGoToTheSelectionsTheyName) {
  struct Case {
    const char* selection;
    bool clipboard;
    bool primary;
  };
  const Case cases[] = {
      {"c", true, false}, {"p", false, true}, {"s", false, true},
      {"pc", true, true}, {"", true, false},  {"0", true, false},
  };
  for (const Case& c : cases) {
    auto terminal = HeadlessPaneTerminal::create(loop, {20, 5});
    auto desktop = std::make_shared<RecordingDesktop>();
    auto pane = PTYSession::create(
        fixedId(1), std::shared_ptr<vantrel::Executor>(std::shared_ptr<void>(), &loop), terminal,
        desktop);
    const std::string output = std::string("\x1b]52;") + c.selection + ";aGVsbG8=\x07";
    pane->dataReceived(std::vector<std::uint8_t>(output.begin(), output.end()));
    loop.runUntilIdle();
    EXPECT_EQ(desktop->copied,
              c.clipboard ? std::vector<std::string>{"hello"} : std::vector<std::string>{})
        << c.selection;
    EXPECT_EQ(desktop->primary,
              c.primary ? std::vector<std::string>{"hello"} : std::vector<std::string>{})
        << c.selection;
  }
}

TEST_F(PTYSessionTests, ScrollbackKeepsTheNewestBytes) {
  PaneUnderTest t(loop);
  const std::size_t capacity = ossel::ScrollbackBuffer::paneCapacity;
  std::vector<std::uint8_t> chunk(capacity, 'a');
  t.pane->dataReceived(chunk);
  chunk.assign(capacity + 10, 'b');
  t.pane->dataReceived(chunk);
  const auto kept = t.pane->scrollback().contents();
  EXPECT_EQ(kept.size(), capacity);
  EXPECT_EQ(kept.front(), 'b');
  EXPECT_EQ(t.terminal->fed.size(), 2 * capacity + 10);
}

// Real /bin/sh on a real pseudo-terminal: generous real-time bounds for a sanitizer build.
constexpr auto kPatience = std::chrono::seconds(30);

TEST_F(PTYSessionTests, ShellPaneRunsEndToEnd) {
  const Uuid id = fixedId(1);
  auto observer = observe("o");
  std::shared_ptr<HeadlessPaneTerminal> terminal;
  manager.setTerminalFactory([&](const Uuid&) {
    terminal = HeadlessPaneTerminal::create(loop, {80, 25});
    return terminal;
  });
  PaneCommand command;
  command.executable = "/bin/sh";
  command.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color",
                                                 "HOME=" + folder.path().string(), "PS1=$ "};
  manager.startPane(record(id, AgentKind::shell, folder.path().string()), command);
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::idle);
  auto pane = manager.pty(id);
  ASSERT_TRUE(pane && pane->hasProcess());

  auto type = [&](const std::string& line) {
    pane->send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  };
  auto scrollback = [&] {
    const auto bytes = pane->scrollback().contents();
    return std::string(bytes.begin(), bytes.end());
  };
  // argv[0], folder and window size as the child sees them.
  type("echo \"[$0] [$(pwd)] [$(stty size)] [$((6*7))]\"\n");
  const std::string expected = "[-sh] [" + folder.path().string() + "] [25 80] [42]";
  ASSERT_TRUE(
      loop.runUntil([&] { return scrollback().find(expected) != std::string::npos; }, kPatience))
      << scrollback();
  EXPECT_NE(observer->output.find(expected), std::string::npos);
  EXPECT_NE(terminal->screenText().find(expected), std::string::npos);

  // A phone's size reaches the child and the record.
  pane->setRemoteSize(PaneDimensions{100, 30});
  type("echo \"size=$(stty size)\"\n");
  ASSERT_TRUE(loop.runUntil([&] { return scrollback().find("size=30 100") != std::string::npos; },
                            kPatience))
      << scrollback();
  EXPECT_EQ(manager.session(id)->cols(), 100);

  type("exit 3\n");
  ASSERT_TRUE(loop.runUntil([&] { return manager.exited().contains(id); }, kPatience));
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::error);
  EXPECT_EQ(manager.session(id)->lastMessage(), "Process exited (3)");
  EXPECT_EQ(manager.pty(id), pane); // the pane keeps showing its last output
}

// A child that floods the terminal with cursor-position queries and never reads: the replies
// stop queuing at their limit while keystrokes still go in; a paste far larger than the child's
// backlog is taken whole but only a small window of it is handed to the child, and once the
// child has read nothing for the stall time the rest is given up, reported once and logged.
TEST_F(PTYSessionTests, ChildThatNeverReadsHasRepliesDroppedAndAPasteGivenUp) {
  using vantrel::LocalProcess;
  auto terminal = HeadlessPaneTerminal::create(loop, {80, 24});
  auto pane = PTYSession::create(fixedId(1),
                                 std::shared_ptr<vantrel::Executor>(std::shared_ptr<void>(), &loop),
                                 terminal, nullptr);
  std::vector<std::pair<std::size_t, std::size_t>> abandoned; // sent, dropped
  pane->inputAbandoned.connect([&](PTYSession&, std::size_t sent, std::size_t dropped) {
    abandoned.emplace_back(sent, dropped);
  });
  // Queries for about twice the replies' limit, then the child sits without reading: a flood
  // without end would keep the loop from ever running dry, which its waits and the manual clock
  // need.
  ASSERT_FALSE(pane->start("/bin/sh",
                           {"-c", "stty -echo -icanon; i=0; while [ $i -lt 300000 ]; do "
                                  "printf '\\033[6n'; i=$((i + 1)); done; exec sleep 600"},
                           std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder.path().string()));
  const LocalProcess& process = *pane->process();
  ASSERT_TRUE(loop.runUntil([&] { return process.droppedReplyCount() > 100; }, kPatience));
  EXPECT_LE(process.pendingInputBytes(), LocalProcess::replyBacklogLimit);

  const std::string key = "q";
  EXPECT_TRUE(pane->send(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), 1)));
  const std::vector<std::uint8_t> paste(20 << 20, 'p');
  EXPECT_TRUE(pane->send(paste));
  EXPECT_TRUE(pane->send(paste));
  loop.runUntil([] { return false; }, std::chrono::milliseconds(200));
  // Nearly all of it waits in the pane; the child's backlog holds at most the window.
  EXPECT_GE(pane->waitingInputBytes(), (40u << 20) - PTYSession::inputWindow);
  EXPECT_LE(process.pendingInputBytes(),
            static_cast<std::int64_t>(PTYSession::inputWindow + PTYSession::inputChunkSize) +
                LocalProcess::replyBacklogLimit);
  EXPECT_TRUE(abandoned.empty());

  loop.advance(pane->inputStallTimeout - std::chrono::seconds(1));
  EXPECT_TRUE(abandoned.empty()) << "not stalled long enough yet";
  loop.advance(std::chrono::seconds(2));
  // The writer gives back what it still held before the report goes out: every byte of both
  // pastes is either sent or dropped, and nothing is left for the child to get later.
  ASSERT_TRUE(loop.runUntil([&] { return !abandoned.empty(); }, kPatience));
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned.front().first + abandoned.front().second, 40u << 20);
  EXPECT_LT(abandoned.front().first, PTYSession::inputWindow);
  EXPECT_EQ(pane->waitingInputBytes(), 0u);
  EXPECT_LE(process.pendingInputBytes(), LocalProcess::replyBacklogLimit);
  EXPECT_THAT(
      log.messages("sessions"),
      ::testing::Contains("input given up: the pane's program stopped reading its input").Times(1));

  // The child's output threads post to this test's loop: they must be done before it goes.
  bool ended = false;
  pane->exited.connect([&](PTYSession&, std::optional<std::int32_t>) { ended = true; });
  pane->terminate();
  EXPECT_TRUE(loop.runUntil([&] { return ended; }, kPatience));
}

TEST_F(PTYSessionTests, ShellThatCannotEnterItsFolderEndsInError) {
  const Uuid id = fixedId(1);
  PaneCommand command;
  command.executable = "/bin/sh";
  manager.startPane(record(id, AgentKind::shell, (folder.path() / "missing").string()), command);
  ASSERT_TRUE(loop.runUntil([&] { return manager.exited().contains(id); }, kPatience));
  EXPECT_EQ(manager.session(id)->status(), AgentStatus::error);
  EXPECT_EQ(manager.session(id)->lastMessage(), "Process exited (127)");
}

} // namespace
} // namespace tavrin
