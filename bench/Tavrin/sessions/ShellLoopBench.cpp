// What the shell integration costs a line that calls a function of the user's 2,000 times: bash
// started as a pane starts it (the integration installed, its rc file named by ENV) beside
// plain bash as a login shell, the same home and rc file, each on a pseudo-terminal of its own,
// the loop typed as a user types it. Reports each shell's time per loop, from the key that ends
// the line to the output after the loop, and their ratio (aim: at most 2). Both shells run the
// loop in turn in each iteration, so that the machine's load falls on both alike. A line of one
// command shows what the integration adds to every line, whatever it runs: PS0 starts a child
// of the shell to read the line's text from the history. After a child, the shell's first write
// to each page of its own faults (they were shared with the child), which makes the loop itself
// slower where page faults are dear (in some virtual machines); plain bash pays the same on a
// line that starts one program first, the third pair.
#include "Tavrin/sessions/ShellIntegration.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// bash on a pseudo-terminal, argv[0] "-bash" as a login shell.
class Bash {
public:
  Bash(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
       const fs::path& folder) {
    winsize size{24, 120, 0, 0};
    _pid = ::forkpty(&_fd, nullptr, nullptr, &size);
    if (_pid < 0) throw std::runtime_error("forkpty");
    if (_pid == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      std::vector<std::string> args{"-bash"};
      args.insert(args.end(), arguments.begin(), arguments.end());
      auto argv = pointers(args);
      auto env = environment;
      auto envp = pointers(env);
      ::execve("/bin/bash", argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Bash() {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    ::close(_fd);
  }

  void type(const std::string& text) {
    if (::write(_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to the shell");
  }
  // Reads until `needle` has come; the output before it is dropped.
  void waitFor(const std::string& needle) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (const auto at = _output.find(needle); at != std::string::npos) {
        _output.erase(0, at + needle.size());
        return;
      }
      if (Clock::now() > deadline) throw std::runtime_error("no " + needle + " from the shell");
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const auto n = ::read(_fd, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the shell ended");
      _output.append(buffer, static_cast<std::size_t>(n));
    }
  }

private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
  }

  int _fd = -1;
  pid_t _pid = -1;
  std::string _output;
};

// Seconds for one line: typed, then its output after `work`.
double timeLine(Bash& shell, const std::string& work, int round) {
  const auto marker = "looped-" + std::to_string(round);
  const auto start = Clock::now();
  // The marker's text is made by the shell, so that the line's echo does not hold it.
  shell.type(work + "echo looped-$((" + std::to_string(round) + "))\r");
  shell.waitFor(marker + "\r\n");
  const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
  shell.waitFor("ready> ");
  return seconds;
}

// The loop, or (work empty) a line of one command: what a line costs beside its work.
void BM_Line(benchmark::State& state, const std::string& work) {
  char pattern[] = "/tmp/shell-loop-bench-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  const fs::path root = pattern;
  const auto home = root / "home";
  fs::create_directories(home);
  std::ofstream(home / ".profile") << ". ~/.bashrc\n";
  std::ofstream(home / ".bashrc") << "PS1='ready> '\nmyfn() { local x=$1; x=$((x + 1)); }\n";
  const std::vector<std::string> common{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                        "LANG=C.UTF-8", "TERM=xterm-256color"};

  auto rc = tavrin::ShellIntegration::installBash(root / "support");
  if (!rc.ok()) throw std::runtime_error("install");
  auto paneEnvironment = common;
  for (const auto& [name, value] : tavrin::ShellIntegration::bashEnvironment("/bin/bash", *rc, {}))
    paneEnvironment.push_back(name + "=" + value);
  Bash pane(tavrin::ShellIntegration::bashArguments("/bin/bash", *rc), paneEnvironment, home);
  Bash plain({}, common, home);
  pane.waitFor("\x1b]133;A\a");
  pane.waitFor("ready> ");
  plain.waitFor("ready> ");

  double paneSeconds = 0;
  double plainSeconds = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    paneSeconds += timeLine(pane, work, round);
    plainSeconds += timeLine(plain, work, round);
  }
  state.counters["pane_ms"] = paneSeconds * 1000 / round;
  state.counters["plain_ms"] = plainSeconds * 1000 / round;
  state.counters["ratio"] = paneSeconds / plainSeconds;
  fs::remove_all(root);
}

BENCHMARK_CAPTURE(BM_Line, FunctionLoop, std::string("for i in {1..2000}; do myfn; done; "))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Line, ProgramThenFunctionLoop,
                  std::string("/bin/true; for i in {1..2000}; do myfn; done; "))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Line, OneCommand, std::string())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
