// `pellmoor --new-agent DIR` against a running instance: from the sender's process start until
// it has exited, with the new workspace saved by the instance. Aim: median at most 100 ms. Run it
// inside a display and a session bus:
//   dbus-run-session -- xvfb-run -a build/bench/bench/Tavrin/app/open_folder_bench
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A fresh user with the instance running; `claude` is the test double of the agent.
struct User {
  fs::path root;
  std::vector<std::string> environment;
  pid_t instance = -1;

  User() {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    for (const char* name : {"home", "data", "cache", "config", "runtime", "bin", "work"})
      fs::create_directories(root / name);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    fs::create_symlink(PELLMOOR_FAKE_CLAUDE, root / "bin" / "claude");
    const std::string path = (root / "bin").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    environment = {"HOME=" + (root / "home").string(),
                   "XDG_DATA_HOME=" + (root / "data").string(),
                   "XDG_CACHE_HOME=" + (root / "cache").string(),
                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                   "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                   "PATH=" + path,
                   "SHELL=/bin/sh",
                   "FAKE_CLAUDE_WAIT=1"};
    for (const char* inherited : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* value = std::getenv(inherited))
        environment.push_back(std::string(inherited) + "=" + value);
    instance = run({}, root / "instance.log");
  }
  ~User() {
    ::kill(instance, SIGTERM);
    ::waitpid(instance, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  pid_t run(std::vector<std::string> arguments, const fs::path& log) {
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    arguments.insert(arguments.begin(), PELLMOOR_BINARY);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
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
    const bool saved = readFile(gUser->root / "data/Pellmoor/workspaces.json")
                           .find("\"" + folder.filename().string() + "\"") != std::string::npos;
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
}

} // namespace

BENCHMARK(BM_NewAgentToRunningInstance)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  User user;
  if (!user.ready()) return 1;
  gUser = &user;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gUser = nullptr;
  return 0;
}
