// vantrel-run: runs a program (or feeds a file) in a terminal with no view and prints the final
// screen. The engine's own way to run real programs in tests and to look at what a byte stream
// leaves on the screen.
#include "Vantrel/headless/HeadlessTerminal.hpp"
#include "Vantrel/core/process/PseudoTerminalHelpers.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "tools/vantrel-run/RunOptions.hpp"
#include "tools/vantrel-run/ScreenPrinter.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

using namespace vantrel;
using namespace vantrel::run;

constexpr int timeoutStatus = 124;
constexpr int cannotStartStatus = 126;
constexpr int notFoundStatus = 127;

class DiscardingDelegate final : public TerminalDelegate {
public:
  void send(Terminal& source, std::span<const std::uint8_t> data) override {
    (void)source;
    (void)data;
  }
};

TerminalOptions terminalOptions(const RunOptions& options) {
  TerminalOptions terminal;
  terminal.cols = options.cols;
  terminal.rows = options.rows;
  if (options.scrollback) terminal.scrollback = *options.scrollback;
  return terminal;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the screen goes: the original standard output. The engine prints its own diagnostic
// lines on standard output, which main points at standard error so they cannot mix with the
// screen.
int screenOutput = STDOUT_FILENO;

void printScreen(Terminal& terminal, const RunOptions& options) {
  const std::string text = terminal.terminalLock().with([&] {
    return renderScreen(terminal, PrintStyle{options.includeScrollback, options.attributes});
  });
  if (!writeAll(screenOutput, text)) std::perror("vantrel-run: standard output");
}

// ----- --feed ------------------------------------------------------------------------------

int runFeed(const RunOptions& options) {
  const std::string& path = *options.feedFile;
  int fd = STDIN_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "vantrel-run: cannot open " << path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  auto delegate = std::make_shared<DiscardingDelegate>();
  Terminal terminal(delegate, terminalOptions(options));
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::cerr << "vantrel-run: cannot read " << path << ": " << std::strerror(errno) << "\n";
      if (fd != STDIN_FILENO) ::close(fd);
      return 1;
    }
    if (n == 0) break;
    terminal.terminalLock().with(
        [&] { terminal.feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n))); });
  }
  if (fd != STDIN_FILENO) ::close(fd);
  printScreen(terminal, options);
  return 0;
}

// ----- -- PROGRAM --------------------------------------------------------------------------

// The program's path: as given when it names a path, else the first executable match on PATH.
std::optional<std::string> resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

struct Outcome {
  std::mutex mutex;
  std::condition_variable condition;
  bool ended = false;
  std::optional<std::int32_t> exitCode;
  std::optional<LocalProcessError> launchError;

  bool finished() const { return ended || launchError.has_value(); }
};

// Copies standard input to the child as typed bytes until end of input or until told to stop.
class InputForwarder {
public:
  explicit InputForwarder(std::shared_ptr<HeadlessTerminal> headless) : _headless(std::move(headless)) {
    if (::pipe2(_stopPipe, O_CLOEXEC) != 0) {
      _stopPipe[0] = _stopPipe[1] = -1;
      return;
    }
    _thread = std::thread([this] { run(); });
  }
  ~InputForwarder() {
    if (_stopPipe[1] >= 0) {
      const char byte = 0;
      while (::write(_stopPipe[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (_thread.joinable()) _thread.join();
    for (int fd : _stopPipe)
      if (fd >= 0) ::close(fd);
  }
  InputForwarder(const InputForwarder&) = delete;
  InputForwarder& operator=(const InputForwarder&) = delete;

private:
  void run() {
    std::vector<std::uint8_t> chunk(4096);
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {_stopPipe[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) return;
      if (fds[0].revents & (POLLNVAL)) return;
      const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return; // end of input: the child keeps running with nothing more typed
      _headless->send(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    }
  }

  std::shared_ptr<HeadlessTerminal> _headless;
  int _stopPipe[2] = {-1, -1};
  std::thread _thread;
};

// Hangs up the child's process group, then kills it if it is still there after a grace period.
void hangUp(pid_t pid, Outcome& outcome) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGHUP) != 0) ::kill(pid, SIGHUP);
  std::unique_lock guard(outcome.mutex);
  if (outcome.condition.wait_for(guard, std::chrono::seconds(2), [&] { return outcome.finished(); }))
    return;
  guard.unlock();
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  guard.lock();
  outcome.condition.wait_for(guard, std::chrono::seconds(10), [&] { return outcome.finished(); });
}

int runProgram(const RunOptions& options) {
  const auto executable = resolveProgram(options.program.front());
  if (!executable) {
    std::cerr << "vantrel-run: " << options.program.front() << ": command not found\n";
    return notFoundStatus;
  }
  Outcome outcome;
  auto headless = HeadlessTerminal::create(
      nullptr, terminalOptions(options), true,
      [&](const LocalProcessError& error) {
        std::lock_guard guard(outcome.mutex);
        outcome.launchError = error;
        outcome.condition.notify_all();
      },
      [&](std::optional<std::int32_t> exitCode) {
        std::lock_guard guard(outcome.mutex);
        outcome.ended = true;
        outcome.exitCode = exitCode;
        outcome.condition.notify_all();
      });

  std::vector<std::string> environment =
      PseudoTerminalHelpers::getEnvironmentVariables(headless->terminal().options().termName, true);
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);

  const std::vector<std::string> args(options.program.begin() + 1, options.program.end());
  headless->process()->startProcess(*executable, args, environment, options.program.front());

  bool timedOut = false;
  {
    InputForwarder forwarder(headless);
    std::unique_lock guard(outcome.mutex);
    if (options.timeoutSeconds) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(*options.timeoutSeconds));
      timedOut = !outcome.condition.wait_until(guard, deadline, [&] { return outcome.finished(); });
    } else {
      outcome.condition.wait(guard, [&] { return outcome.finished(); });
    }
    if (timedOut) {
      guard.unlock();
      hangUp(headless->process()->shellPid(), outcome);
      guard.lock();
    }
  }

  std::optional<LocalProcessError> launchError;
  std::optional<std::int32_t> exitCode;
  {
    std::lock_guard guard(outcome.mutex);
    launchError = outcome.launchError;
    exitCode = outcome.exitCode;
  }
  printScreen(headless->terminal(), options);
  if (launchError) {
    std::cerr << "vantrel-run: cannot start " << *executable << ": " << launchError->description() << "\n";
    return cannotStartStatus;
  }
  if (timedOut) {
    std::cerr << "vantrel-run: timed out after " << *options.timeoutSeconds << " s; the program was hung up\n";
    return timeoutStatus;
  }
  if (!exitCode) {
    std::cerr << "vantrel-run: the program was ended by a signal\n";
    return 1;
  }
  return *exitCode;
}

} // namespace

int main(int argc, char** argv) {
  // A child that exits while input is still being written must not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseRunOptions(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "vantrel-run: " << *error << "\n" << runUsage;
    return 2;
  }
  const RunOptions& options = std::get<RunOptions>(parsed);
  std::fflush(stdout);
  const int screen = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (screen >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) screenOutput = screen;
  return options.feedFile ? runFeed(options) : runProgram(options);
}
