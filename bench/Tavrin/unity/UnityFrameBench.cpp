// One 1600 x 900 frame from the editor peer's first write to the controller's frame sink on the
// main thread: the socket, the reader, the decoder and the hop to the main thread. Aim: median
// at most 5 ms. The frame is built once; the peer writes it from the benchmark's thread while
// the server's reader takes it in.
#include "Tavrin/unity/UnityController.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrin::testing::UnityEditorPeer;

void BM_UnityFrameToMainThread(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "pellmoor-unity-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  const std::filesystem::path folder = pattern;
  const std::string socketPath = (folder / "unity.sock").string();

  vantrel::ManualRunLoop loop;
  auto controller = tavrin::UnityController::create(loop, 10s);
  Clock::time_point arrived;
  bool delivered = false;
  controller->frameSink = [&](const tavrin::UnityWire::Frame& frame) {
    arrived = Clock::now();
    delivered = frame.width == 1600 && frame.height == 900;
  };
  controller->start(socketPath);
  std::vector<double> millis;
  {
    UnityEditorPeer editor(socketPath);
    if (!editor.sendHello("Bench") ||
        !loop.runUntil([&] { return controller->editorAttached(); }, 10s)) {
      state.SkipWithError("the editor peer did not attach");
      return;
    }
    const auto packet = UnityEditorPeer::framePacket(1600, 900, 1, true);
    for (auto _ : state) {
      delivered = false;
      const auto start = Clock::now();
      if (!editor.sendRaw(packet) || !loop.runUntil([&] { return delivered; }, 10s)) {
        state.SkipWithError("the frame did not arrive");
        break;
      }
      const double seconds = std::chrono::duration<double>(arrived - start).count();
      state.SetIterationTime(seconds);
      millis.push_back(seconds * 1e3);
    }
  }
  controller->stopServer();
  std::filesystem::remove_all(folder);
  if (millis.empty()) {
    return;
  }
  std::sort(millis.begin(), millis.end());
  const double median = millis[millis.size() / 2];
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  std::printf("1600x900 frame, peer write to main-thread sink: median %.3f ms (aim 5 ms)\n",
              median);
}
BENCHMARK(BM_UnityFrameToMainThread)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(300);

} // namespace

BENCHMARK_MAIN();
