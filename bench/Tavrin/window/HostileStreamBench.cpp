// The largest hostile streams, each printed by a real child into a pane of the application: the
// session manager's pane process and its live terminal view in a shown window, Qt's event loop
// turning meanwhile (run it under an X server with QT_QPA_PLATFORM=xcb to paint as a user's pane
// does). Per stream it reports the process's peak memory above the idle pane (aim: at most
// 64 MiB) and how long after the stream's end the pane answered a cursor position request. A
// second case floods one of two panes side by side with one 64 MB OSC 104, one 64 MB OSC 4 and
// one 60 MB OSC 52 while the other asks for the cursor position five times a second (aim: every
// answer there within 2 s, the peak within 128 MiB of idle).
#include "Tavrin/sessions/PTYSession.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "bench/Tavrin/window/BenchModel.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/Tavrin/window/HostileStreamPane.hpp"
#include "tests/support/HostileStreams.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Wait.hpp"

#include <QApplication>
#include <QWidget>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using namespace tavrin::window;
using pellmoor::testing::mebibyte;
using pellmoor::testing::numbered;
using pellmoor::testing::repeated;

// One case of the first benchmark. `make` is a plain function pointer, which the captureless
// lambdas below convert to, so a stream of many megabytes is built only when its case runs.
struct Stream {
  const char* name;
  std::string (*make)();
};

// The benchmark's argument is an index into this array. Each sequence opens with ESC ] and is
// ended by BEL; the first repeats two bytes 33,554,432 times, which gives 64 MiB of fields inside
// a single sequence.
const Stream streams[] = {
    {"OSC 104 with 32 M fields (64 MB)",
     [] { return "\x1b]104;" + repeated("1;", 32 * 1024 * 1024) + "\x07"; }},
    // The child reads none of the replies while the stream lasts.
    {"a million OSC 4 queries in one sequence",
     [] { return "\x1b]4;" + repeated("1;?;", 1'000'000) + "\x07"; }},
    {"a million window titles", [] { return numbered("\x1b]2;t", "\x07", 1'000'000); }},
    {"a million OSC 777 notifications",
     [] { return numbered("\x1b]777;notify;title;body ", "\x07", 1'000'000); }},
};

// Both loops need turning by hand: the manual loop runs its tasks only when told to, and Qt gets
// at most about 5 ms, returning earlier when nothing is pending. It never blocks, so callers that
// wait add their own sleep.
void pump(vantrel::ManualRunLoop& loop) {
  loop.runUntilIdle();
  QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Starts a pane, lets it settle, creates the `.go` file and turns the loops until the pane's
// `.answer` file exists. Everything is torn down before the result is judged, so a timeout leaves
// by the same path as a success.
void BM_HostileStreamInPane(benchmark::State& state) {
  const Stream& stream = streams[state.range(0)];
  state.SetLabel(stream.name);
  // Must come before the first QWidget, which Qt refuses to construct without an application.
  pellmoor::bench::application();
  for (auto _ : state) {
    pellmoor::testing::TemporaryFolder folder;
    auto& loop = tavrin::testing::processLoop();
    auto manager = std::make_unique<SessionManager>(loop, tavrin::testing::pathsIn(folder.path()));
    manager->setTerminalFactory(viewTerminalFactory(std::make_shared<MemorySettings>()));
    // The stream is built here, ahead of the memory baseline, so that making it does not count as
    // growth caused by the pane.
    const auto started =
        tavrin::testing::startHostileStreamPane(*manager, folder.path(), stream.make());
    const auto& pty = started.pty;
    const std::string& path = started.path;
    auto window = std::make_unique<QWidget>();
    window->resize(1280, 800);
    // Owned by its parent, so `window.reset()` deletes it.
    auto* host = new TerminalHostView(window.get());
    host->resize(1280, 800);
    host->setPane(pty);
    window->show();
    auto pumpUntil = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
      return pellmoor::testing::waitUntil(done, timeout, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pump(loop);
      });
    };
    // `pty` is tested first because the predicate dereferences it.
    if (!pty || !pumpUntil([&] { return host->holdsView() && pty->childProcessId() > 0; },
                           std::chrono::seconds(10))) {
      state.SkipWithError("the pane did not start");
      return;
    }
    // Lets the first layout and painting finish, so their memory belongs to the idle pane.
    for (int i = 0; i < 20; ++i) pump(loop);

    const pellmoor::testing::PeakMemory peak;
    const auto start = std::chrono::steady_clock::now();
    // The temporary stream creates the empty file and closes it within this statement; the clock
    // is already running by then.
    std::ofstream(path + ".go") << "";
    const bool answered = pumpUntil([&] { return std::filesystem::exists(path + ".answer"); },
                                    std::chrono::minutes(5));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double above = static_cast<double>(peak.aboveIdle()) / mebibyte;
    // Stays -1 if the pane left no number to read.
    std::int64_t milliseconds = -1;
    std::ifstream(path + ".answer") >> milliseconds;
    ::kill(pty->childProcessId(), SIGKILL);
    // The window goes before the manager whose pane it shows. The turns that follow let deferred
    // work run while the folder still exists, since `folder` is destroyed last, at the end of the
    // iteration.
    window.reset();
    manager.reset();
    for (int i = 0; i < 5; ++i) pump(loop);
    if (!answered) {
      state.SkipWithError("the pane did not answer the cursor position request");
      return;
    }
    // Covers the span from the go file to the answer, so it holds the stream and the reply
    // together; the counter below gives the reply's delay alone.
    state.SetIterationTime(seconds);
    state.counters["MiB above idle"] = above;
    state.counters["answer ms after the stream"] = static_cast<double>(milliseconds);
    state.counters["within 64 MiB"] = above <= 64 ? 1 : 0;
  }
}
// `DenseRange` includes both ends, so four streams give the arguments 0 to 3 and a new entry in
// the array becomes a case by itself. Manual time keeps the setup and teardown inside the loop out
// of the result.
BENCHMARK(BM_HostileStreamInPane)
    ->ArgName("stream")
    ->DenseRange(0, static_cast<int>(std::size(streams)) - 1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The panes and this process coordinate through files in `root`: `go` and `stop` are written here,
// while `a.streamed`, `a.answered` and `b.times` are read back. Pane a floods and pane b asks.
void BM_FloodBesideAnAskingPane(benchmark::State& state) {
  pellmoor::bench::application();
  for (auto _ : state) {
    pellmoor::testing::TemporaryFolder folder;
    const std::filesystem::path root = folder.path();
    pellmoor::testing::writeFloodStreams(root, 32 << 20, 6'400'000, 15 << 20);
    auto& loop = tavrin::testing::processLoop();
    auto manager = std::make_unique<SessionManager>(loop, tavrin::testing::pathsIn(root));
    manager->setTerminalFactory(viewTerminalFactory(std::make_shared<MemorySettings>()));
    auto window = std::make_unique<QWidget>();
    window->resize(1280, 800);
    std::vector<std::shared_ptr<PTYSession>> panes;
    int x = 0;
    // The order sets the places: the flooding pane takes the left 640 pixels, the asking pane the
    // right.
    for (const char* script :
         {pellmoor::testing::floodingPaneScript, pellmoor::testing::askingPaneScript}) {
      const auto id = ossel::Uuid::random();
      ossel::AgentSession record(id, "pane", root.string(), ossel::AgentKind::shell,
                                 ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                                 std::chrono::system_clock::time_point(), std::nullopt,
                                 std::nullopt, std::nullopt);
      // With `sh -c`, the argument after the script becomes `$0`, so the second "sh" fills that
      // place and the folder arrives as `$1`.
      manager->startPane(record,
                         PaneCommand{"/bin/sh", {"-c", script, "sh", root.string()}, std::nullopt});
      panes.push_back(manager->pty(id));
      auto* host = new TerminalHostView(window.get());
      host->setGeometry(x, 0, 640, 800);
      host->setPane(panes.back());
      x += 640;
    }
    window->show();
    auto pumpUntil = [&](const std::function<bool()>& done, std::chrono::seconds timeout) {
      return pellmoor::testing::waitUntil(done, timeout, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pump(loop);
      });
    };
    const auto times = root / "b.times";
    // Counts the answered asks made later than the given time, reading the log afresh on each
    // call. Passing 0 counts every answered ask.
    auto answeredAfter = [&](std::int64_t after) {
      const auto asks = pellmoor::testing::paneAsks(times);
      return std::count_if(asks.begin(), asks.end(),
                           [&](const auto& ask) { return ask.answered && ask.asked > after; });
    };
    // Shared by the failing and the normal exits. It destroys the window and the manager, so
    // whatever needs them must be done before the call.
    auto stop = [&] {
      // The signals below reach only each pane's own child process, not processes which that child
      // has started.
      std::ofstream(root / "stop") << "";
      // A pid of 0 or less would make `kill` address a whole group of processes, hence the check.
      for (const auto& pane : panes)
        if (pane && pane->childProcessId() > 0) ::kill(pane->childProcessId(), SIGKILL);
      window.reset();
      manager.reset();
      for (int i = 0; i < 5; ++i) pump(loop);
    };
    // Five answers prove that the asking pane works before the flood begins, so later silence can
    // be put down to the flood. At five asks a second this takes about a second.
    if (!pumpUntil([&] { return answeredAfter(0) >= 5; }, std::chrono::seconds(30))) {
      stop();
      state.SkipWithError("the asking pane did not start");
      return;
    }
    const pellmoor::testing::PeakMemory peak;
    // Real time rather than the steady clock, because it is compared with times the panes wrote to
    // their files.
    const std::int64_t started = pellmoor::testing::realTimeNanoseconds();
    std::ofstream(root / "go") << "";
    const bool answered = pumpUntil([&] { return std::filesystem::exists(root / "a.answered"); },
                                    std::chrono::minutes(5));
    std::int64_t paneA = 0;
    std::ifstream(root / "a.answered") >> paneA;
    // Two answered asks from after the flood make sure the log also covers its tail. If the
    // flooded pane never answered, `paneA` is still 0 and the earlier answers satisfy this at
    // once.
    pumpUntil([&] { return answeredAfter(paneA) >= 2; }, std::chrono::seconds(30));
    const double above = static_cast<double>(peak.aboveIdle()) / mebibyte;
    std::int64_t streamed = 0;
    std::ifstream(root / "a.streamed") >> streamed;
    std::int64_t longest = 0;
    int asks = 0;
    // Asks from before the go file are left out. One still unanswered counts as lasting until now:
    // asked 30 s ago without a reply, it raises the longest answer to at least 30 s instead of
    // vanishing from the result.
    for (const auto& ask : pellmoor::testing::paneAsks(times)) {
      if (ask.asked < started) continue;
      ++asks;
      longest = std::max(longest, ask.answered.value_or(pellmoor::testing::realTimeNanoseconds()) -
                                      ask.asked);
    }
    stop();
    if (!answered) {
      state.SkipWithError("the flooded pane did not answer the cursor position request");
      return;
    }
    // The times are in nanoseconds: 1,500,000,000 between go and answer is reported as 1.5 s.
    // Dividing by 1e6 below gives milliseconds.
    state.SetIterationTime(static_cast<double>(paneA - started) / 1e9);
    state.counters["streams s"] = static_cast<double>(streamed - started) / 1e9;
    state.counters["flooded pane answer ms after"] = static_cast<double>(paneA - streamed) / 1e6;
    state.counters["asks"] = asks;
    state.counters["longest answer ms"] = static_cast<double>(longest) / 1e6;
    // The two "within" counters only report 1 or 0; a missed aim does not fail the run.
    state.counters["within 2 s"] = longest <= 2'000'000'000 ? 1 : 0;
    state.counters["MiB above idle"] = above;
    state.counters["within 128 MiB"] = above <= 128 ? 1 : 0;
  }
}
BENCHMARK(BM_FloodBesideAnAskingPane)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
