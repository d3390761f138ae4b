// `pellmoor --new-agent DIR` against a running instance: from the sender's process start until
// it has exited, with the new workspace saved by the instance. Aim: median at most 100 ms. Run it
// inside a display and a session bus:
//   dbus-run-session -- xvfb-run -a build/bench/bench/Tavrin/app/open_folder_bench
#include "BinaryUser.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pellmoor::bench::readFile;
using Clock = std::chrono::steady_clock;

// A fresh user with the instance running; `claude` is the test double of the agent.
struct User : pellmoor::bench::BinaryUser {
  pid_t instance = -1;

  User() { instance = run({}, root / "instance.log"); }
  ~User() {
    ::kill(instance, SIGTERM);
    ::waitpid(instance, nullptr, 0);
  }

  bool ready() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (readFile(root / "instance.log").find("main window exposed") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

User* gUser = nullptr;

void BM_NewAgentToRunningInstance(benchmark::State& state) {
  static int folders = 0;
  for (auto _ : state) {
    const fs::path folder = gUser->root / "work" / ("project-" + std::to_string(++folders));
    fs::create_directories(folder);
    const auto start = Clock::now();
    const pid_t sender = gUser->run({"--new-agent", folder.string()}, gUser->root / "sender.log");
    int status = 0;
    ::waitpid(sender, &status, 0);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The instance saves its workspaces a moment after a change; the sender does not wait.
    const auto isSaved = [&] {
      return readFile(gUser->root / "data/Pellmoor/workspaces.json")
                 .find("\"" + folder.filename().string() + "\"") != std::string::npos;
    };
    const auto saveDeadline = Clock::now() + std::chrono::seconds(5);
    bool saved = isSaved();
    while (!saved && Clock::now() < saveDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      saved = isSaved();
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !saved) {
      const std::string why =
          "the folder was not opened and saved: exit " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " +
          readFile(gUser->root / "sender.log") +
          readFile(gUser->root / "data/Pellmoor/workspaces.json").substr(0, 300);
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(elapsed);
  }
  state.SetLabel("aim: median <= 100 ms");
}

} // namespace

BENCHMARK(BM_NewAgentToRunningInstance)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // Listing the cases needs no running application.
  const bool listing = std::any_of(argv + 1, argv + argc, [](const char* argument) {
    return std::string_view(argument).starts_with("--benchmark_list_tests");
  });
  benchmark::Initialize(&argc, argv);
  if (listing) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  User user;
  if (!user.ready()) return 1;
  gUser = &user;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gUser = nullptr;
  return 0;
}
