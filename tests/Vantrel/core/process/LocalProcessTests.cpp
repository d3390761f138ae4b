// End-to-end tests of a child on a real pseudo-terminal: output and exit order, large output,
// slow input, launch failures, signals, window size, environment and inherited descriptors.
#include "Vantrel/core/process/LocalProcess.hpp"
#include "Vantrel/core/process/PseudoTerminalHelpers.hpp"
#include "tests/Vantrel/core/process/LauncherHold.hpp"
#include "tests/Vantrel/core/process/RecordingDelegate.hpp"
#include "tests/support/SessionGroups.hpp"
#include "tests/support/Threads.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <locale.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vantrel {
namespace {

using pellmoor::testing::threadsNamed;
using pellmoor::testing::waitUntil;
using testing::BorrowingDelegate;
using testing::LauncherHold;
using testing::RecordingDelegate;

const std::string child = VANTREL_PROCESS_TEST_CHILD;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      result.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return result;
}

std::uint8_t patternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 7) ^ (i >> 8));
}

struct DeliveryMode {
  const char* name;
  bool direct;
  bool borrowing;
};

constexpr DeliveryMode deliveryModes[] = {
    {"copies on the delivery queue", false, false},
    {"copies on the delivery thread", true, false},
    {"borrowed spans on the delivery thread", true, true},
};

std::shared_ptr<RecordingDelegate> makeDelegate(const DeliveryMode& mode) {
  if (mode.borrowing) {
    return std::make_shared<BorrowingDelegate>();
  }
  return std::make_shared<RecordingDelegate>();
}

TEST(LocalProcessTests, OutputArrivesCompleteBeforeTheExitStatus) {
  for (const auto& mode : deliveryModes) {
    SCOPED_TRACE(mode.name);
    auto delegate = makeDelegate(mode);
    auto process = LocalProcess::create(delegate, nullptr, mode.direct);
    process->setDrainTimeout(10);
    ASSERT_FALSE(process->startProcessChecked(child, {"lines-then-exit", "20000", "42"}));
    ASSERT_TRUE(delegate->waitForTermination());
    const auto record = delegate->snapshot();
    EXPECT_EQ(record.exitCode, 42);
    const auto output = lines(std::string(record.bytes.begin(), record.bytes.end()));
    for (std::size_t i = 0; i < output.size(); ++i) {
      if (output[i] != "line " + std::to_string(i)) {
        ADD_FAILURE() << "first difference at line " << i << ": " << output[i]
                      << "; last: " << output.back() << "; batches " << record.batches;
        break;
      }
    }
    ASSERT_EQ(output.size(), 20000u);
    EXPECT_EQ(output.front(), "line 0");
    EXPECT_EQ(output.back(), "line 19999");
    EXPECT_EQ(record.bytesAtTermination, record.bytes.size());
    EXPECT_FALSE(process->running());
    if (auto borrowing = std::dynamic_pointer_cast<BorrowingDelegate>(delegate)) {
      EXPECT_EQ(borrowing->borrowedBatches, record.batches);
    }
  }
}

TEST(LocalProcessTests, TenMillionBytesArriveInOrderInSlotSizedBatches) {
  constexpr std::uint64_t total = 10'000'000;
  auto delegate = std::make_shared<BorrowingDelegate>();
  delegate->keepBytes = false;
  std::uint64_t position = 0;
  std::uint64_t mismatches = 0;
  delegate->onBatch = [&](std::span<const std::uint8_t> bytes) {
    for (const auto byte : bytes) {
      mismatches += byte != patternByte(position) ? 1 : 0;
      position += 1;
    }
  };
  auto process = LocalProcess::create(delegate, nullptr, true);
  process->setDrainTimeout(10);
  ASSERT_FALSE(process->startProcessChecked(child, {"write-pattern", std::to_string(total)}));
  ASSERT_TRUE(delegate->waitForTermination());
  const auto record = delegate->snapshot();
  EXPECT_EQ(record.exitCode, 0);
  EXPECT_EQ(record.bytesAtTermination, total);
  EXPECT_EQ(position, total);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_LE(record.largestBatch, TerminalIOPipeline::slotSize);
  EXPECT_GT(record.batches, total / TerminalIOPipeline::slotSize);
}

TEST(LocalProcessTests, OneMebibyteReachesAChildThatReadsSlowly) {
  constexpr std::size_t total = 1 << 20;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  ASSERT_FALSE(process->startProcessChecked(child, {"read-slowly", std::to_string(total)}));
  ASSERT_TRUE(delegate->waitForText("ready\n"));

  std::vector<std::uint8_t> input(total);
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < total; ++i) {
    input[i] = patternByte(i * 13);
    hash = (hash ^ input[i]) * 1099511628211ull;
  }
  std::mutex mutex;
  std::vector<LocalProcessSendResult> results;
  // Several writes queue up behind each other while the child reads slowly.
  for (std::size_t offset = 0; offset < total; offset += total / 4) {
    process->send(std::span(input).subspan(offset, total / 4),
                  [&](const LocalProcessSendResult& result) {
                    std::lock_guard guard(mutex);
                    results.push_back(result);
                  });
  }
  ASSERT_TRUE(delegate->waitForText("got " + std::to_string(total) + " " + std::to_string(hash)));
  ASSERT_TRUE(delegate->waitForTermination());
  std::lock_guard guard(mutex);
  ASSERT_EQ(results.size(), 4u);
  for (const auto& result : results) {
    EXPECT_EQ(result, LocalProcessSendResult(std::int64_t{total / 4}));
  }
}

TEST(LocalProcessTests, LaunchFailuresExitWith127) {
  struct Case {
    const char* name;
    std::string executable;
    std::optional<std::string> directory;
    std::string message;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/program", std::nullopt, ""},
      {"working directory that cannot be entered", child, "/nonexistent/folder",
       "Cannot enter the working directory /nonexistent/folder"},
  };
  for (const bool background : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (background ? ", background start" : ""));
      auto delegate = std::make_shared<RecordingDelegate>();
      auto process = LocalProcess::create(delegate);
      const std::vector<std::string> args{"lines-then-exit", "1", "0"};
      if (background)
        ASSERT_FALSE(process->startProcessInBackground(c.executable, args, std::nullopt,
                                                       std::nullopt, c.directory));
      else
        process->startProcess(c.executable, args, std::nullopt, std::nullopt, c.directory);
      ASSERT_TRUE(delegate->waitForTermination());
      const auto record = delegate->snapshot();
      EXPECT_EQ(record.exitCode, 127);
      EXPECT_FALSE(record.startError);
      EXPECT_TRUE(RecordingDelegate::contains(record, c.message)) << delegate->text();
    }
  }
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(LocalProcessTests, BackgroundStartReturnsBeforeTheChildRunsAndKeepsEarlyInput) {
  LauncherHold hold;
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  ASSERT_FALSE(process->startProcessInBackground(
      "/bin/sh", {"-c", "read line; echo \"got [$line]\"; read again; exit 3"}));
  EXPECT_EQ(process->startProcessInBackground("/bin/sh"), LocalProcessError::alreadyRunning());
  EXPECT_TRUE(process->running());
  EXPECT_TRUE(process->childStarting());
  EXPECT_EQ(process->shellPid(), 0);
  // The terminal is there: input waits in it, and it takes a window size.
  EXPECT_TRUE(process->send(bytesOf("early\n")));
  EXPECT_TRUE(process->updateWindowSize(winsize{30, 100, 0, 0}));
  EXPECT_FALSE(delegate->snapshot().started);

  hold.release();
  ASSERT_TRUE(delegate->waitFor([](const auto& r) { return r.started; }));
  EXPECT_GT(process->shellPid(), 0);
  EXPECT_FALSE(process->childStarting());
  EXPECT_TRUE(delegate->waitForText("got [early]")) << delegate->text();
  // The child waits for a second line, so its pid is read while it runs.
  EXPECT_TRUE(process->send(bytesOf("done\n")));
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(delegate->snapshot().exitCode, 3);
}

TEST(LocalProcessTests, ChildStoppedOrReleasedBeforeItStartsNeverRuns) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("background-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto marker = folder / "ran";
  const std::vector<std::string> touch{"-c", "touch " + marker.string()};
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "stopped");
    std::filesystem::remove(marker);
    LauncherHold hold;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto process = LocalProcess::create(delegate);
    ASSERT_FALSE(process->startProcessInBackground("/bin/sh", touch));
    if (released) {
      process.reset();
    } else {
      process->hangUp();
      // Its end is reported as by the signal, and the process is ready for another start.
      ASSERT_TRUE(delegate->waitForTermination());
      EXPECT_EQ(delegate->snapshot().exitCode, std::nullopt);
      EXPECT_EQ(process->terminationSignal(), SIGHUP);
      EXPECT_TRUE(waitUntil([&] { return !process->windingDown(); }));
      EXPECT_FALSE(process->running());
    }
    hold.release();
    LauncherHold::drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(delegate->snapshot().started);
    if (!released) {
      // The same command, not stopped, does run.
      ASSERT_FALSE(process->startProcessInBackground("/bin/sh", touch));
      EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }));
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(LocalProcessTests, RelativeProgramResolvesInTheWorkingDirectory) {
  const auto path = std::filesystem::path(child);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  process->startProcess("./" + path.filename().string(), {"lines-then-exit", "1", "7"},
                        std::nullopt, std::nullopt, path.parent_path().string());
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(delegate->snapshot().exitCode, 7);
}

TEST(LocalProcessTests, SignalEndingsReportNoExitCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminate;
  };
  const Case cases[] = {
      {"killed by itself", {"-c", "echo started; kill -KILL $$"}, false},
      {"stopped by terminate()", {"-c", "echo started; exec sleep 60"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto process = LocalProcess::create(delegate);
    ASSERT_FALSE(process->startProcessChecked("/bin/sh", c.args));
    ASSERT_TRUE(delegate->waitForText("started"));
    if (c.terminate) {
      process->terminate();
    }
    ASSERT_TRUE(delegate->waitForTermination());
    EXPECT_EQ(delegate->snapshot().exitCode, std::nullopt);
  }
}

// The child leads a session of its own, so the kernel's group for it is its own too: lowering
// its share leaves the parent's alone, and setting it back needs no privilege.
TEST(LocalProcessTests, TheChildsSessionYieldsAndComesBackAlone) {
  if (!pellmoor::testing::sessionGroupsSettable())
    GTEST_SKIP() << "this kernel keeps no scheduling group per session";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  EXPECT_FALSE(process->setSessionNice(10)); // no child yet
  process->setStartingSessionNice(7);
  ASSERT_FALSE(process->startProcessInBackground("/bin/sh", {"-c", "echo started; exec sleep 60"}));
  ASSERT_TRUE(delegate->waitForText("started"));
  const auto own = pellmoor::testing::sessionGroupOf(::getpid());
  ASSERT_TRUE(own);
  const auto started = pellmoor::testing::sessionGroupOf(process->shellPid());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->nice, 7);
  for (int nice : {10, 0}) {
    SCOPED_TRACE(nice);
    EXPECT_TRUE(process->setSessionNice(nice));
    const auto group = pellmoor::testing::sessionGroupOf(process->shellPid());
    ASSERT_TRUE(group);
    EXPECT_NE(group->name, own->name);
    EXPECT_EQ(group->nice, nice);
    EXPECT_EQ(pellmoor::testing::sessionGroupOf(::getpid())->nice, own->nice);
  }
  process->terminate();
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_FALSE(process->setSessionNice(0)); // child gone
}

TEST(LocalProcessTests, ChildSeesTheWindowSizeAndFollowsAResize) {
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->windowSize = winsize{33, 101, 0, 0};
  auto process = LocalProcess::create(delegate);
  winsize resized{50, 132, 0, 0};
  EXPECT_FALSE(process->updateWindowSize(resized)); // no child yet
  ASSERT_FALSE(process->startProcessChecked("/bin/sh", {"-c", "stty size; read line; stty size"}));
  ASSERT_TRUE(delegate->waitForText("33 101\r\n"));
  EXPECT_TRUE(process->updateWindowSize(resized));
  const std::string go = "go\n";
  process->send(std::span(reinterpret_cast<const std::uint8_t*>(go.data()), go.size()));
  ASSERT_TRUE(delegate->waitForText("50 132\r\n"));
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_FALSE(process->updateWindowSize(resized)); // child gone
}

TEST(LocalProcessTests, TerminalsOpenedAheadServeBackgroundStartsAtEachOnesOwnSize) {
  LocalProcess::openTerminalsAhead(2);
  ASSERT_TRUE(waitUntil([] { return LocalProcess::terminalsWaitingAhead() >= 2; }));
  // Two starts take a terminal opened ahead, the third opens its own; each is its child's
  // controlling terminal, at the size its host asked for.
  const std::vector<winsize> sizes{{24, 80, 0, 0}, {41, 133, 0, 0}, {7, 20, 0, 0}};
  std::vector<std::shared_ptr<RecordingDelegate>> delegates;
  std::vector<std::shared_ptr<LocalProcess>> processes;
  for (const winsize& size : sizes) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->windowSize = size;
    auto process = LocalProcess::create(delegate);
    ASSERT_FALSE(process->startProcessInBackground(
        "/bin/sh", {"-c", "stty size; : < /dev/tty && echo controlling"}));
    delegates.push_back(delegate);
    processes.push_back(process);
  }
  EXPECT_EQ(LocalProcess::terminalsWaitingAhead(), 0u);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(delegates[i]->waitForTermination());
    EXPECT_EQ(lines(delegates[i]->text()),
              (std::vector<std::string>{std::to_string(sizes[i].ws_row) + " " +
                                            std::to_string(sizes[i].ws_col),
                                        "controlling"}))
        << "start " << i;
  }
}

TEST(LocalProcessTests, ChildEnvironmentIsExactlyTheDefaultList) {
  setenv("LOGNAME", "logname-value", 1);
  setenv("USER", "user-value", 1);
  setenv("LC_CTYPE", "C.UTF-8", 1);
  setenv("HOME", "/home/someone", 1);
  setenv("SECRET_TOKEN", "must-not-leak", 1);
  unsetenv("DISPLAY");
  locale_t english = newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
  const std::string language =
      english != static_cast<locale_t>(nullptr) ? "en_US.UTF-8" : "C.UTF-8";
  if (english != static_cast<locale_t>(nullptr)) {
    freelocale(english);
  }

  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  ASSERT_FALSE(process->startProcessChecked("/usr/bin/env"));
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(
      lines(delegate->text()),
      (std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=" + language,
                                "LOGNAME=logname-value", "USER=user-value", "LC_CTYPE=C.UTF-8",
                                "HOME=/home/someone"}));
}

TEST(LocalProcessTests, ChildHoldsNoDescriptorAbove2) {
  // A descriptor the parent leaves inheritable must not reach the child either.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  ASSERT_FALSE(process->startProcessChecked(child, {"list-fds"}));
  ASSERT_TRUE(delegate->waitForTermination());
  ::close(inheritable);
  EXPECT_EQ(lines(delegate->text()), (std::vector<std::string>{"fds: 0 1 2"}));
}

TEST(LocalProcessTests, ChildGetsDefaultSignalHandlingAndAnEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousInt {};
  struct sigaction previousPipe {};
  struct sigaction previousRealTime {};
  sigaction(SIGINT, &ignore, &previousInt);
  sigaction(SIGPIPE, &ignore, &previousPipe);
  // Real-time signals too: an ignored one would otherwise stay ignored in the program.
  sigaction(SIGRTMIN + 2, &ignore, &previousRealTime);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &block, &previousMask);

  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  const auto error = process->startProcessChecked(child, {"signals"});

  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  sigaction(SIGRTMIN + 2, &previousRealTime, nullptr);
  ASSERT_FALSE(error);
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(lines(delegate->text()),
            (std::vector<std::string>{"default default default default unblocked"}));
}

TEST(LocalProcessTests, StartAndSendOutsideARunningChild) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  const std::uint8_t byte = 'x';
  std::optional<LocalProcessSendResult> result;
  process->send(std::span(&byte, 1), [&](const LocalProcessSendResult& r) { result = r; });
  EXPECT_EQ(result, LocalProcessSendResult(LocalProcessError::notRunning()));
  EXPECT_FALSE(process->terminalControlBytesForPaste());

  ASSERT_FALSE(process->startProcessChecked("/bin/sh", {"-c", "echo started; read line"}));
  EXPECT_EQ(process->startProcessChecked("/bin/sh"), LocalProcessError::alreadyRunning());
  ASSERT_TRUE(delegate->waitForText("started"));
  EXPECT_GT(process->shellPid(), 0);
  EXPECT_GE(process->childfd(), 0);

  // The child's terminal settings: ^C interrupts and DEL erases by default.
  const auto controls = process->terminalControlBytesForPaste();
  ASSERT_TRUE(controls);
  EXPECT_TRUE(controls->contains(3));
  EXPECT_TRUE(controls->contains(127));

  result.reset();
  process->send(std::span<const std::uint8_t>(),
                [&](const LocalProcessSendResult& r) { result = r; });
  EXPECT_EQ(result, LocalProcessSendResult(std::int64_t{0}));

  const std::string line = "done\n";
  process->send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(delegate->snapshot().exitCode, 0);
  EXPECT_EQ(process->shellPid(), 0);
  EXPECT_EQ(process->childfd(), -1);

  result.reset();
  process->send(std::span(&byte, 1), [&](const LocalProcessSendResult& r) { result = r; });
  EXPECT_EQ(result, LocalProcessSendResult(LocalProcessError::notRunning()));

  // A finished process can start again.
  ASSERT_FALSE(process->startProcessChecked(child, {"lines-then-exit", "1", "5"}));
  ASSERT_TRUE(delegate->waitFor([](const auto& r) { return r.exitCode == 5; }));
}

TEST(LocalProcessTests, TerminateDuringStartStopsTheChildOnceItRuns) {
  // The duplicate-descriptor step runs in the middle of the start: a terminate() there must
  // reach the child as soon as it is set up.
  auto delegate = std::make_shared<RecordingDelegate>();
  std::weak_ptr<LocalProcess> weakProcess;
  bool wasRunningDuringStart = true;
  auto process = LocalProcess::create(delegate, nullptr, false, [&](int fd) {
    if (auto p = weakProcess.lock()) {
      wasRunningDuringStart = p->running();
      p->terminate();
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  });
  weakProcess = process;
  ASSERT_FALSE(process->startProcessChecked("/bin/sh", {"-c", "exec sleep 60"}));
  EXPECT_FALSE(wasRunningDuringStart);
  // Whether running() still reads true here races with the signal already sent; what matters
  // is that the child ends by that signal well before its sleep would.
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(delegate->snapshot().exitCode, std::nullopt);
}

TEST(LocalProcessTests, FailedStartIsReportedWithTheLaunchFailureText) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate, nullptr, false, [](int) {
    errno = EMFILE;
    return -1;
  });
  process->startProcess(child, {"ignore-term"});
  const std::string text =
      "\r\nProcess launch failed: writeChannelFailed(" + std::to_string(EMFILE) + ")\r\n";
  ASSERT_TRUE(delegate->waitForText(text));
  EXPECT_EQ(delegate->snapshot().startError, LocalProcessError::writeChannelFailed(EMFILE));
  EXPECT_EQ(delegate->text(), text);
  EXPECT_TRUE(waitUntil([&] { return !process->windingDown(); }));
  EXPECT_FALSE(process->running());
}

TEST(LocalProcessTests, DestructionEscalatesToKillForAChildThatIgnoresTheStopSignal) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  process->setKillEscalationDelay(0.05);
  ASSERT_FALSE(process->startProcessChecked(child, {"ignore-term"}));
  ASSERT_TRUE(delegate->waitForText("ignoring"));
  const pid_t pid = process->shellPid();
  // terminate() alone does not end it.
  process->terminate();
  process.reset();
  // The child is killed and reaped: its process id disappears.
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

// A shell hung up on saves its history before it ends, which takes a while on a busy machine:
// the process object going meanwhile neither stops it nor kills it early, and does not wait.
TEST(LocalProcessTests, AChildHungUpOnGetsTimeToEndBeforeAnyKill) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("hung-up-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto saved = folder / "saved";
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  process->setKillEscalationDelay(0.05);
  const std::string script = "trap 'trap \"\" HUP; sleep 1.5; echo saved > " + saved.string() +
                             "; exit 0' HUP; echo ready; while :; do sleep 0.1; done";
  ASSERT_FALSE(process->startProcessChecked("/bin/sh", {"-c", script}));
  ASSERT_TRUE(delegate->waitForText("ready"));
  const pid_t pid = process->shellPid();
  process->hangUp();
  const auto before = std::chrono::steady_clock::now();
  process.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(saved); }, std::chrono::seconds(20)));
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  std::filesystem::remove_all(folder);
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t pidIn(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// What a hung-up shell may do before it ends, with the process object gone at once, as when its
// pane closes or the application quits (which bounds the end): sleep on the hang-up until
// something wakes it (bash can take the signal between its last look for one and its wait for a
// key), or work on for longer than the grace before the kill. Either way it gets to save while
// its terminal is still open. A shell that ignores the hang-up is killed once it rests after
// every step, with its own process group and the job in its foreground, but not its other
// jobs; a quit kills one that works past its limit. All of them end at the same time.
TEST(LocalProcessTests, AHungUpShellIsWokenWhileItRestsAndNeverKilledWhileItWorks) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const auto folder =
      std::filesystem::temp_directory_path() / ("hung-up-woken-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // `save` writes the file only while the terminal takes output.
  const std::string save = "printf 'saving\\n' && echo saved > saved; exit 0";
  // The pane's close sets no limit; a quit lets the shells work for several seconds.
  struct End {
    const char* name;
    std::optional<std::chrono::milliseconds> limit;
  };
  const End closed{"pane closed", std::nullopt};
  const End quit{"application quit", std::chrono::seconds(9)};
  const End shortQuit{"application quit with 2 s to end", std::chrono::seconds(2)};
  struct Case {
    const char* name;
    std::string script;
    std::vector<End> ends;
    bool saves;
    bool withJobs; // the files job, own and fg name its jobs (the last is not the shell's last
                   // command, which bash would run in its own place)
  };
  const std::string withJobs =
      "set -m; trap '' HUP; sleep 301 & echo $! > job; set +m; sleep 303 & echo $! > own; "
      "set -m; echo ready; sh -c 'trap \"\" HUP; echo $$ > fg; exec sleep 300'; echo after";
  const Case cases[] = {
      {"sleeps on the first hang-up",
       "n=0; trap 'n=$((n + 1)); if [ $n -ge 2 ]; then " + save +
           "; fi' HUP; echo ready; while :; do read -r _; done",
       {closed, quit},
       true,
       false},
      {"works for 7 s after it",
       "trap 'end=$((SECONDS + 7)); while [ $SECONDS -lt $end ]; do :; done; " + save +
           "' HUP; echo ready; while :; do read -r _; done",
       {closed, quit},
       true,
       false},
      {"ignores it while a job ignores it in the foreground",
       withJobs,
       {closed, quit},
       false,
       true},
      {"works on after it",
       "trap 'while :; do :; done' HUP; echo ready; while :; do read -r _; done",
       {shortQuit},
       false,
       false},
  };
  struct Run {
    std::string name;
    const Case* c = nullptr;
    std::optional<std::chrono::milliseconds> limit;
    std::filesystem::path folder;
    pid_t shell = 0;
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::steady_clock::time_point> ended;
  };
  std::vector<Run> runs;
  std::vector<std::shared_ptr<LocalProcess>> processes;
  for (const Case& c : cases) {
    for (const End& end : c.ends) {
      Run run;
      run.name = std::string(c.name) + ", " + end.name;
      run.c = &c;
      run.limit = end.limit;
      run.folder = folder / std::to_string(runs.size());
      SCOPED_TRACE(run.name);
      std::filesystem::create_directories(run.folder);
      auto delegate = std::make_shared<RecordingDelegate>();
      auto process = LocalProcess::create(delegate);
      process->setKillEscalationDelay(0.05);
      ASSERT_FALSE(process->startProcessChecked("/bin/bash", {"--norc", "-c", c.script},
                                                std::nullopt, std::nullopt, run.folder.string()));
      ASSERT_TRUE(delegate->waitForText("ready"));
      if (c.withJobs) ASSERT_TRUE(waitUntil([&] { return pidIn(run.folder / "fg") > 0; }));
      run.shell = process->shellPid();
      runs.push_back(std::move(run));
      processes.push_back(std::move(process));
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].start = std::chrono::steady_clock::now();
    if (runs[i].limit) processes[i]->setEndDeadline(runs[i].start + *runs[i].limit);
    processes[i]->hangUp();
  }
  processes.clear();
  EXPECT_TRUE(waitUntil(
      [&] {
        bool all = true;
        for (Run& run : runs) {
          if (!run.ended && gone(run.shell)) run.ended = std::chrono::steady_clock::now();
          all = all && run.ended;
        }
        return all;
      },
      std::chrono::seconds(60)));
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(run.ended.has_value());
    // A quit's limit holds for one that never stops working (with room for a loaded machine).
    if (run.limit) EXPECT_LT(*run.ended - run.start, *run.limit + std::chrono::seconds(5));
    EXPECT_EQ(std::filesystem::exists(run.folder / "saved"), run.c->saves);
    if (!run.c->withJobs) continue;
    EXPECT_TRUE(waitUntil([&] { return gone(pidIn(run.folder / "fg")); }));
    EXPECT_TRUE(waitUntil([&] { return gone(pidIn(run.folder / "own")); }));
    const pid_t job = pidIn(run.folder / "job");
    EXPECT_FALSE(gone(job)) << "a job in the background is the user's";
    ::kill(job, SIGKILL);
  }
  std::filesystem::remove_all(folder);
}

// The terminal stays open while a hung-up shell saves its history: bash ends at once, without
// saving, on a second hang-up that comes while it handles the first, and the last close of the
// terminal is one. Here the history goes to a pipe that nobody reads for half a second, as a
// slow disk would hold it.
TEST(LocalProcessTests, AHungUpShellSavesItsHistoryWhileItsTerminalStaysOpen) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const auto folder =
      std::filesystem::temp_directory_path() / ("hung-up-bash-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto history = folder / "history";
  ASSERT_EQ(::mkfifo(history.c_str(), 0600), 0);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  const std::vector<std::string> environment{"HOME=" + folder.string(), "TERM=xterm",
                                             "PATH=/usr/bin:/bin"};
  ASSERT_FALSE(
      process->startProcessChecked("/bin/bash", {"--norc", "--noprofile", "-i"}, environment));
  // The quotes keep the echoed line from matching what the command prints.
  const std::string line =
      "HISTFILE='" + history.string() + "'; PS1='pro''mpt> '; echo 'mark''ed'\n";
  ASSERT_TRUE(process->send(bytesOf(line)));
  ASSERT_TRUE(delegate->waitForText("prompt> ")) << delegate->text();
  process->hangUp();
  process.reset();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int reader = ::open(history.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string saved;
  EXPECT_TRUE(waitUntil([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      saved.append(buffer, static_cast<std::size_t>(n));
    return saved.find("echo 'mark''ed'") != std::string::npos;
  })) << "the history bash saved: '"
      << saved << "'";
  ::close(reader);
  std::filesystem::remove_all(folder);
}

TEST(LocalProcessTests, ExitIsReportedWhenAGrandchildKeepsTheTerminalOpen) {
  // The background job holds the terminal open after the child exits: the output never ends
  // by itself, and the drain deadline bounds the wait for it.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto process = LocalProcess::create(delegate);
  process->setDrainTimeout(0.05);
  ASSERT_FALSE(
      process->startProcessChecked("/bin/sh", {"-c", "sleep 5 & echo parent-done; exit 3"}));
  ASSERT_TRUE(delegate->waitForTermination());
  EXPECT_EQ(delegate->snapshot().exitCode, 3);
  EXPECT_TRUE(delegate->waitForText("parent-done"));
}

TEST(LocalProcessTests, RunningChildrenNeedNoWaitingOrWriterThreadEach) {
  // Earlier tests' reapers may still be ending; none may be added for running children.
  const std::size_t reapers = threadsNamed("vt-child-reaper");
  const std::size_t writers = threadsNamed("vt-writer");
  constexpr int count = 8;
  std::vector<std::shared_ptr<RecordingDelegate>> delegates;
  std::vector<std::shared_ptr<LocalProcess>> processes;
  for (int i = 0; i < count; ++i) {
    delegates.push_back(std::make_shared<RecordingDelegate>());
    processes.push_back(LocalProcess::create(delegates.back()));
    const std::string script = "echo ready; read line; exit " + std::to_string(10 + i);
    ASSERT_FALSE(processes.back()->startProcessChecked("/bin/sh", {"-c", script}));
  }
  for (auto& delegate : delegates) ASSERT_TRUE(delegate->waitForText("ready"));
  EXPECT_LE(threadsNamed("vt-child-reaper"), reapers);
  EXPECT_LE(threadsNamed("vt-writer"), writers);

  // Typing starts a writer; every exit is still heard, each with its own status.
  const std::string line = "go\n";
  for (auto& process : processes)
    process->send(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(delegates[static_cast<std::size_t>(i)]->waitForTermination());
    EXPECT_EQ(delegates[static_cast<std::size_t>(i)]->snapshot().exitCode, 10 + i);
  }
}

// Drops the last reference to its process from inside an output callback.
class SelfReleasingDelegate : public RecordingDelegate {
public:
  std::shared_ptr<LocalProcess> process;
  std::atomic<bool> released{false};
  void dataReceived(std::vector<std::uint8_t> data) override {
    RecordingDelegate::dataReceived(std::move(data));
    process.reset();
    released = true;
  }
};

TEST(LocalProcessTests, ReleasingTheProcessFromItsOwnCallbackDoesNotDeadlock) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "delivery thread" : "delivery queue");
    auto delegate = std::make_shared<SelfReleasingDelegate>();
    delegate->process = LocalProcess::create(delegate, nullptr, direct);
    delegate->process->setKillEscalationDelay(0.01);
    ASSERT_FALSE(delegate->process->startProcessChecked(child, {"ignore-term"}));
    const pid_t pid = delegate->process->shellPid();
    ASSERT_TRUE(waitUntil([&] { return delegate->released.load(); }));
    // The child is stopped, killed after the escalation delay and reaped.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  }
}

TEST(LocalProcessTests, HostLoggingWritesPrivateFilesPerBatch) {
  const auto root =
      std::filesystem::temp_directory_path() / ("vantrel-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const auto privateFolder = root / "private";
  const auto sharedFolder = root / "shared";
  std::filesystem::create_directory(sharedFolder);
  ::chmod(sharedFolder.c_str(), 0755);
  const auto linkedFolder = root / "linked";
  std::filesystem::create_directory(root / "target", root);
  ::chmod((root / "target").c_str(), 0700);
  std::filesystem::create_directory_symlink(root / "target", linkedFolder);

  struct Case {
    const char* name;
    std::filesystem::path folder;
    bool logged;
  };
  const Case cases[] = {
      {"folder created private", privateFolder, true},
      {"folder readable by others is refused", sharedFolder, false},
      {"folder reached through a symbolic link is refused", linkedFolder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto process = LocalProcess::create(delegate);
    process->setHostLogging(c.folder.string());
    ASSERT_FALSE(process->startProcessChecked(child, {"lines-then-exit", "3", "0"}));
    ASSERT_TRUE(delegate->waitForTermination());
    EXPECT_EQ(delegate->text(), "line 0\r\nline 1\r\nline 2\r\n"); // delivered either way
    if (!c.logged) {
      EXPECT_FALSE(std::filesystem::exists(c.folder / "log-0"));
      continue;
    }
    struct stat folderInfo {};
    ASSERT_EQ(::stat(c.folder.c_str(), &folderInfo), 0);
    EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
    std::string logged;
    for (int i = 0; std::filesystem::exists(c.folder / ("log-" + std::to_string(i))); ++i) {
      const auto file = c.folder / ("log-" + std::to_string(i));
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      std::ifstream in(file, std::ios::binary);
      logged += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(logged, delegate->text());
  }
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace vantrel
