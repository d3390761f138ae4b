// End-to-end tests of the headless terminal: /bin/sh programs on a real pseudo-terminal, with
// output parsed into the screen, replies and typed input reaching the child, exit codes,
// launch failures and the delegate's bookkeeping.
#include "Vantrel/headless/HeadlessTerminal.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TerminalTestAccess.hpp"
#include "tests/support/Wait.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using pellmoor::testing::waitUntil;

// Records the end of the child and waits for it.
struct EndRecorder {
  std::mutex mutex;
  std::condition_variable condition;
  bool ended = false;
  std::optional<std::int32_t> exitCode;
  std::optional<LocalProcessError> launchError;

  HeadlessTerminal::EndCallback onEnd() {
    return [this](std::optional<std::int32_t> code) {
      std::lock_guard guard(mutex);
      ended = true;
      exitCode = code;
      condition.notify_all();
    };
  }
  HeadlessTerminal::LaunchFailureCallback onLaunchFailure() {
    return [this](const LocalProcessError& error) {
      std::lock_guard guard(mutex);
      launchError = error;
      condition.notify_all();
    };
  }
  bool waitForEnd() {
    std::unique_lock guard(mutex);
    return condition.wait_for(guard, std::chrono::seconds(60), [&] { return ended; });
  }
};

std::vector<std::string> screenRows(HeadlessTerminal& headless) {
  Terminal& terminal = headless.terminal();
  return terminal.terminalLock().with([&] {
    std::vector<std::string> rows;
    for (std::int64_t row = 0; row < terminal.rows(); ++row) {
      BufferLine* line = TerminalTestAccess(terminal).core().getLine(LineOffset{row});
      rows.push_back(line ? line->translateToString(true, 0, -1, true) : std::string());
    }
    return rows;
  });
}

std::string screenText(HeadlessTerminal& headless) {
  std::string text;
  for (const auto& row : screenRows(headless)) text += row + "\n";
  return text;
}

bool waitForScreen(HeadlessTerminal& headless, const std::string& needle) {
  return waitUntil([&] { return screenText(headless).find(needle) != std::string::npos; });
}

TerminalOptions smallTerminal(std::int64_t cols = 40, std::int64_t rows = 6) {
  TerminalOptions options;
  options.cols = cols;
  options.rows = rows;
  return options;
}

struct DeliveryCase {
  const char* name;
  bool directDelivery;
};
constexpr DeliveryCase deliveryCases[] = {{"delivery queue", false}, {"direct delivery", true}};

TEST(HeadlessTerminalTests, ShellProgramsRunEndToEnd) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> expectedRows; // leading rows of the final screen
    std::optional<std::int32_t> exitCode;
  };
  const std::vector<Case> cases = {
      {"plain lines", "printf 'one\\r\\ntwo\\r\\n'", {"one", "two", ""}, 0},
      {"exit status", "printf done; exit 3", {"done", ""}, 3},
      {"cursor motion and erase", "printf 'abcdef\\033[1;3H\\033[KX'", {"abX", ""}, 0},
      {"size seen by the child", "stty size", {"6 40", ""}, 0},
      {"wide and combining text",
       "printf '\\344\\270\\255e\\314\\201|'",
       {"\xe4\xb8\xad"
        "e\xcc\x81|",
        ""},
       0},
      {"killed by a signal", "printf x; kill -KILL $$", {"x", ""}, std::nullopt},
  };
  for (const auto& delivery : deliveryCases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(delivery.name) + ": " + c.name);
      EndRecorder recorder;
      auto headless = HeadlessTerminal::create(nullptr, smallTerminal(), delivery.directDelivery,
                                               nullptr, recorder.onEnd());
      headless->process()->startProcess("/bin/sh", {"-c", c.script});
      ASSERT_TRUE(recorder.waitForEnd());
      EXPECT_EQ(recorder.exitCode, c.exitCode);
      const auto rows = screenRows(*headless);
      for (std::size_t i = 0; i < c.expectedRows.size(); ++i) {
        EXPECT_EQ(rows.at(i), c.expectedRows[i]) << "row " << i << "\n" << screenText(*headless);
      }
    }
  }
}

TEST(HeadlessTerminalTests, RepliesAndTypedInputReachTheChild) {
  for (const auto& delivery : deliveryCases) {
    SCOPED_TRACE(delivery.name);
    EndRecorder recorder;
    auto headless = HeadlessTerminal::create(nullptr, smallTerminal(60, 6), delivery.directDelivery,
                                             nullptr, recorder.onEnd());
    // The status report's reply (ESC [ 0 n) is read back raw; then one typed line is echoed.
    const std::string script = "stty -icanon -echo min 4; printf '\\033[5n';"
                               "r=$(dd bs=4 count=1 2>/dev/null);"
                               "printf '%s' \"$r\" | od -An -tx1; stty sane -echo;"
                               "printf 'ready\\r\\n'; read line; printf 'got %s\\r\\n' \"$line\"";
    headless->process()->startProcess("/bin/sh", {"-c", script});
    ASSERT_TRUE(waitForScreen(*headless, "ready")) << screenText(*headless);
    EXPECT_NE(screenText(*headless).find("1b 5b 30 6e"), std::string::npos)
        << screenText(*headless);
    headless->send("typed text\r");
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_EQ(recorder.exitCode, 0);
    EXPECT_NE(screenText(*headless).find("got typed text"), std::string::npos)
        << screenText(*headless);
  }
}

TEST(HeadlessTerminalTests, LargeOutputScrollsIntoScrollback) {
  EndRecorder recorder;
  TerminalOptions options = smallTerminal(20, 4);
  options.scrollback = 1000;
  auto headless = HeadlessTerminal::create(nullptr, options, true, nullptr, recorder.onEnd());
  headless->process()->startProcess(
      "/bin/sh", {"-c", "i=0; while [ $i -lt 500 ]; do i=$((i+1)); echo line$i; done"});
  ASSERT_TRUE(recorder.waitForEnd());
  const auto rows = screenRows(*headless);
  EXPECT_EQ(rows[0], "line498");
  EXPECT_EQ(rows[2], "line500");
  Terminal& terminal = headless->terminal();
  terminal.terminalLock().with([&] {
    EXPECT_EQ(terminal.buffer().yBase(), 497);
    EXPECT_EQ(terminal.buffer().lines()[0].translateToString(true), "line1");
  });
}

TEST(HeadlessTerminalTests, OutputReadBeforeTheChildExitsIsParsedAfterTheDrainDeadline) {
  // The parser is slow: the test holds the terminal while the child prints two batches and
  // exits, far past the drain deadline. Both batches were read before the exit; the last line
  // still reaches the screen.
  EndRecorder recorder;
  auto headless =
      HeadlessTerminal::create(nullptr, smallTerminal(20, 4), true, nullptr, recorder.onEnd());
  headless->process()->setDrainTimeout(0.05);
  headless->process()->startProcess(
      "/bin/sh", {"-c", "sleep 0.3; printf 'first\\r\\n'; sleep 0.3; printf 'LAST'"});
  ASSERT_TRUE(pellmoor::testing::waitUntil([&] { return headless->process()->shellPid() != 0; }));
  // Held until the exit is handled (the drain deadline then starts), and then past the deadline:
  // that one gap is real time, as the deadline is.
  bool exited = false;
  headless->terminal().terminalLock().with([&] {
    exited = pellmoor::testing::waitUntil([&] { return headless->process()->shellPid() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  ASSERT_TRUE(exited);
  ASSERT_TRUE(recorder.waitForEnd());
  const auto rows = screenRows(*headless);
  EXPECT_EQ(rows[0], "first");
  EXPECT_EQ(rows[1], "LAST");
}

TEST(HeadlessTerminalTests, LaunchFailureIsShownOrReported) {
  const auto failingDuplicate = [](int) {
    errno = EMFILE;
    return -1;
  };
  {
    SCOPED_TRACE("shown on the screen");
    auto headless = HeadlessTerminal::create(nullptr, smallTerminal(60, 4));
    auto queue = std::make_shared<SerialQueue>("test.delivery");
    headless->setProcess(LocalProcess::create(headless, queue, false, failingDuplicate));
    headless->process()->startProcess("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(waitForScreen(*headless, "Process launch failed: ")) << screenText(*headless);
    EXPECT_EQ(screenRows(*headless)[1], "Process launch failed: writeChannelFailed(24)");
  }
  {
    SCOPED_TRACE("given to the callback");
    EndRecorder recorder;
    auto headless = HeadlessTerminal::create(nullptr, smallTerminal(60, 4), false,
                                             recorder.onLaunchFailure(), recorder.onEnd());
    auto queue = std::make_shared<SerialQueue>("test.delivery");
    headless->setProcess(LocalProcess::create(headless, queue, false, failingDuplicate));
    headless->process()->startProcess("/bin/sh", {"-c", "exit 0"});
    std::unique_lock guard(recorder.mutex);
    ASSERT_TRUE(recorder.condition.wait_for(guard, std::chrono::seconds(60),
                                            [&] { return recorder.launchError.has_value(); }));
    EXPECT_EQ(recorder.launchError, LocalProcessError::writeChannelFailed(EMFILE));
    EXPECT_EQ(screenRows(*headless)[1], "");
  }
}

TEST(HeadlessTerminalTests, DelegateBookkeeping) {
  auto headless = HeadlessTerminal::create(nullptr, smallTerminal(80, 24));
  const winsize size = headless->getWindowSize();
  EXPECT_EQ(size.ws_row, 24);
  EXPECT_EQ(size.ws_col, 80);
  EXPECT_EQ(size.ws_xpixel, 16);
  EXPECT_EQ(size.ws_ypixel, 16);

  Terminal& terminal = headless->terminal();
  std::vector<std::uint8_t> first{1, 2, 3, 4};
  std::vector<std::uint8_t> second{5, 6, 7, 8, 9, 10, 11, 12};
  headless->createImageFromBitmap(terminal, first, 1, 1);
  headless->createImageFromBitmap(terminal, second, 2, 1);
  const auto images = headless->images();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].bytes, first);
  EXPECT_EQ(images[1].width, 2);

  headless->changeScrollback(3);
  terminal.terminalLock().with([&] { EXPECT_EQ(terminal.buffer().scrollback(), 3); });
  headless->setTerminalVisibility(Terminal::TerminalVisibility::notVisible);
  terminal.terminalLock().with([&] {
    EXPECT_EQ(TerminalTestAccess(terminal).core().reports.reportedVisibility,
              Terminal::TerminalVisibility::notVisible);
  });
}

TEST(HeadlessTerminalTests, CallsFromAThreadHoldingTheLockRunDirectly) {
  // Taking the lock again would stop the process, so getting here proves the calls ran directly.
  auto headless = HeadlessTerminal::create(nullptr, smallTerminal(80, 24));
  Terminal& terminal = headless->terminal();
  terminal.terminalLock().with([&] {
    const winsize size = headless->getWindowSize();
    EXPECT_EQ(size.ws_row, 24);
    EXPECT_EQ(size.ws_col, 80);
    headless->changeScrollback(7);
    EXPECT_EQ(terminal.buffer().scrollback(), 7);
    EXPECT_TRUE(terminal.terminalLock().isHeldByCurrentThread());
  });
  EXPECT_FALSE(terminal.terminalLock().isHeldByCurrentThread());
}

TEST(HeadlessTerminalTests, ProgramReportsReachTheHeadlessState) {
  // A directory report, a working status that the exit must drop and an idle one it keeps.
  EndRecorder recorder;
  auto headless =
      HeadlessTerminal::create(nullptr, smallTerminal(), true, nullptr, recorder.onEnd());
  headless->process()->startProcess(
      "/bin/sh", {"-c", "printf '\033]7;file://localhost/tmp/reported\007"
                        "\033]7501;state=working:id=build\007\033]7501;state=idle:id=shell\007'"});
  ASSERT_TRUE(recorder.waitForEnd());
  Terminal& terminal = headless->terminal();
  terminal.terminalLock().with([&] {
    EXPECT_TRUE(TerminalTestAccess(terminal).core().titles.hostCurrentDirectory.has_value());
    EXPECT_EQ(headless->dir(), TerminalTestAccess(terminal).core().titles.hostCurrentDirectory);
    EXPECT_FALSE(TerminalTestAccess(terminal).programStatus("build").has_value());
    EXPECT_TRUE(TerminalTestAccess(terminal).programStatus("shell").has_value());
  });
  ASSERT_TRUE(headless->dir().has_value());
  EXPECT_NE(headless->dir()->find("/tmp/reported"), std::string::npos);
}

TEST(HeadlessTerminalTests, TypedSubmissionMovesAnArmedPrompt) {
  for (const auto& delivery : deliveryCases) {
    SCOPED_TRACE(delivery.name);
    EndRecorder recorder;
    auto headless = HeadlessTerminal::create(nullptr, smallTerminal(), delivery.directDelivery,
                                             nullptr, recorder.onEnd());
    headless->process()->startProcess(
        "/bin/sh",
        {"-c", "printf '\033]133;A\007$ \033]133;B\007'; read x; printf 'ran %s' \"$x\""});
    Terminal& terminal = headless->terminal();
    // The state as the next parse sees it: typed bytes that met a busy lock are noted first.
    const auto state = [&] {
      return terminal.terminalLock().with([&] {
        TerminalTestAccess(terminal).notePendingUserInput();
        return terminal.buffer().semanticInput;
      });
    };
    waitUntil([&] { return state() == SemanticInputState::armed; });
    ASSERT_EQ(state(), SemanticInputState::armed);
    headless->send("ls");
    EXPECT_EQ(state(), SemanticInputState::armed);
    headless->send("\r");
    if (delivery.directDelivery) {
      EXPECT_EQ(state(), SemanticInputState::submitted); // before the child has seen the bytes
    }
    ASSERT_TRUE(recorder.waitForEnd());
    EXPECT_NE(screenText(*headless).find("ran ls"), std::string::npos) << screenText(*headless);
    if (!delivery.directDelivery) {
      EXPECT_EQ(state(), SemanticInputState::submitted);
    }
  }
}

TEST(HeadlessTerminalTests, SnapshotsReadTheLiveTerminal) {
  EndRecorder recorder;
  auto headless =
      HeadlessTerminal::create(nullptr, smallTerminal(30, 3), true, nullptr, recorder.onEnd());
  headless->process()->startProcess("/bin/sh", {"-c", "printf 'a\r\nb\r\nc\r\nd\033[?1h'"});
  ASSERT_TRUE(recorder.waitForEnd());
  const TerminalInputStateSnapshot input = headless->terminalInputStateSnapshot();
  EXPECT_EQ(input.dimensions, (TerminalDimensions{30, 3}));
  EXPECT_TRUE(input.applicationCursor);
  const TerminalContentSnapshot content =
      headless->terminalContentSnapshot(TerminalContentRegion::history(10));
  EXPECT_EQ(content.capturedRange, (AbsoluteRowRange{0, 4}));
  EXPECT_EQ(content.liveTopRow, 1);
  EXPECT_EQ(content.cursorRow, 3);
  EXPECT_EQ(content.cursorColumn, 1);
}

TEST(HeadlessTerminalDeathTest, DirectSendUnderTheTerminalLockStops) {
  auto headless = HeadlessTerminal::create(nullptr, smallTerminal(), true);
  EXPECT_DEATH(headless->terminal().terminalLock().with([&] { headless->send("x"); }), "");
}

} // namespace
} // namespace vantrel

namespace vantrel {
namespace {

[[maybe_unused]] std::int64_t peakResidentKilobytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  std::int64_t peak = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  std::fclose(status);
  return peak;
}

// A child that asks for the cursor position as fast as it can and never reads the answers:
// the replies waiting for it stay bounded, the drops are counted, a handful of lines is
// logged (none per dropped reply, also when the child goes), and the process stays small.
TEST(HeadlessTerminalTests, ChildFloodingQueriesWithoutReadingStaysBounded) {
  pellmoor::testing::LogRecorder log;
  {
    EndRecorder recorder;
    auto headless =
        HeadlessTerminal::create(nullptr, smallTerminal(80, 24), true, nullptr, recorder.onEnd());
    headless->process()->startProcess("/bin/sh", {"-c", "exec yes \"$(printf '\\033[6n')\""});
    // Sampled until the child has asked for about eight backlogs' worth of replies (of about
    // eight bytes each) beyond it, or for a time on a machine too slow to get there: the
    // backlog stays bounded all along.
    constexpr std::uint64_t droppedEnough = LocalProcess::replyBacklogLimit;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::int64_t mostPending = 0;
    while (headless->process()->droppedReplyCount() < droppedEnough &&
           std::chrono::steady_clock::now() < until) {
      mostPending = std::max(mostPending, headless->process()->pendingInputBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(mostPending, LocalProcess::replyBacklogLimit);
    EXPECT_GT(headless->process()->droppedReplyCount(), 0u);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peakResidentKilobytes(), 64 * 1024);
#endif
    ::kill(headless->process()->shellPid(), SIGKILL);
    ASSERT_TRUE(recorder.waitForEnd());
  }
  EXPECT_GE(log.count("dropping the terminal's replies"), 1u);
  EXPECT_LE(log.lines().size(), 20u);
}

// Typed input for a child that does not read is refused past the limit, and the caller is told.
TEST(HeadlessTerminalTests, InputForAChildThatDoesNotReadIsRefusedPastTheLimit) {
  EndRecorder recorder;
  auto headless =
      HeadlessTerminal::create(nullptr, smallTerminal(), true, nullptr, recorder.onEnd());
  // Raw, so that the child's terminal keeps what it is sent instead of discarding a long line.
  headless->process()->startProcess("/bin/sh", {"-c", "stty raw -echo; exec sleep 600"});
  const std::string chunk(1 << 20, 'a');
  std::int64_t accepted = 0;
  while (accepted < 64 << 20 && headless->send(chunk)) accepted += 1 << 20;
  // What the child's terminal took on top of the backlog is small.
  EXPECT_GE(accepted, 8 << 20);
  EXPECT_LE(accepted, LocalProcess::inputBacklogLimit + (2 << 20));
  EXPECT_LE(headless->process()->pendingInputBytes(), LocalProcess::inputBacklogLimit);
  // The refusal reaches a caller that asked for the outcome, too.
  std::atomic<int> refusedWith{0};
  headless->process()->send(
      std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()),
      [&](const LocalProcessSendResult& result) {
        if (const auto* error = std::get_if<LocalProcessError>(&result)) refusedWith = error->code;
      });
  EXPECT_EQ(refusedWith.load(), ENOBUFS);
  ::kill(headless->process()->shellPid(), SIGKILL);
  ASSERT_TRUE(recorder.waitForEnd());
}

} // namespace
} // namespace vantrel
