// One 60 MiB JSON packet from the editor peer through the real bridge socket, with the main
// thread on Qt's event loop as in the application: a 10 ms timer there records the longest gap
// between its ticks from the packet's first byte until the small message sent after it reaches
// the controller. Aim: no gap over 100 ms.
#include "Tavrin/unity/UnityController.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tavrin::testing::UnityEditorPeer;

// Measures how long the main thread's event loop stalls while a huge JSON packet comes in over the
// socket. A writer thread sends the packet and then a small message, while the main thread turns
// Qt's loop through turnUntil and a timer on that loop notes the time between its ticks. The
// server and the editor peer are attached once, before the timed passes, and the packet is encoded
// once and reused.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "tavrin_unity_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Turns the event loop until `done` holds or the time is up.
template <class Done> bool turnUntil(Done&& done, std::chrono::seconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > std::chrono::milliseconds(timeout).count()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

void BM_SixtyMebibyteJsonPacketMainLoopPause(benchmark::State& state) {
  application();
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pellmoor-unity-bench-XXXXXX").string();
  // mkdtemp replaces the X letters in place, so the folder's path is copied from pattern only
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const std::filesystem::path folder = pattern;
  const std::string socketPath = (folder / "unity.sock").string();

  // Declared before the executor that holds its address, so it outlives it.
  QObject context;
  vantrel::QtExecutor mainThread(&context);
  auto controller = tavrin::UnityController::create(mainThread, 10s);
  controller->start(socketPath);
  std::string text = R"({"t":"log","level":"error","message":")";
  // 60 << 20 is 62,914,560 bytes of message; the JSON around it adds a few dozen more.
  text.append(std::size_t{60} << 20, 'm');
  text += R"(","stack":"at Update"})";
  const auto packet =
      tavrin::UnityWire::encode(tavrin::UnityWire::jsonType,
                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  {
    UnityEditorPeer editor(socketPath);
    if (!editor.sendHello("Bench") ||
        !turnUntil([&] { return controller->editorAttached(); }, 10s)) {
      state.SkipWithError("the editor peer did not attach");
      return;
    }
    for (auto _ : state) {
      // Arrival is judged by growth beyond this count, so entries from earlier passes cannot end
      // the wait.
      const std::size_t before = controller->logs().size();
      QElapsedTimer sinceTick;
      qint64 longest = 0;
      QTimer watchdog;
      watchdog.setTimerType(Qt::PreciseTimer);
      // restart() returns the milliseconds since the last tick and begins the next gap. Ticks at
      // 10, 20 and 95 ms give gaps of 10, 10 and 75, so longest becomes 75.
      QObject::connect(&watchdog, &QTimer::timeout,
                       [&] { longest = std::max(longest, sinceTick.restart()); });
      // Started before the timer, because the first tick already reads it.
      sinceTick.start();
      watchdog.start(10);
      QElapsedTimer clock;
      clock.start();
      // Writing from the main thread would block the very loop being measured. One thread makes
      // both sends, which keeps the small message behind the packet.
      std::thread writer([&] {
        editor.sendRaw(packet);
        editor.sendJson({{"t", "log"}, {"level", "warning"}, {"message", "after"}});
      });
      const bool arrived = turnUntil([&] { return controller->logs().size() > before; }, 120s);
      // Joined before the check for arrival, since leaving the scope with a joinable thread would
      // end the process.
      writer.join();
      watchdog.stop();
      // Counts the gap still open after the last tick, including the time spent in join().
      longest = std::max(longest, sinceTick.elapsed());
      if (!arrived) {
        state.SkipWithError("the message after the packet did not arrive");
        break;
      }
      state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
      // Each pass overwrites the counters, so they end with the last pass's values; the printed
      // line appears for every pass.
      state.counters["longest main-loop gap ms"] = static_cast<double>(longest);
      state.counters["within 100 ms"] = longest <= 100 ? 1 : 0;
      std::printf("60 MiB JSON packet: longest main-loop gap %lld ms (aim 100 ms)\n",
                  static_cast<long long>(longest));
    }
  }
  controller->stopServer();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SixtyMebibyteJsonPacketMainLoopPause)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

} // namespace
