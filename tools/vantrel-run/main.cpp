// vantrel-run: runs a program (or feeds a file) in a terminal with no view and prints the final
// screen. The engine's own way to run real programs in tests and to look at what a byte stream
// leaves on the screen.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/process/PseudoTerminalHelpers.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/headless/HeadlessTerminal.hpp"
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
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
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

bool writeAll(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the screen goes: the original standard output. Main points standard output at standard
// error, where the log goes too, so that nothing else printed can mix with the screen.
int screenOutput = STDOUT_FILENO;

std::string screenText(Terminal& terminal, const RunOptions& options) {
  return terminal.terminalLock().with([&] {
    return renderScreen(terminal, PrintStyle{options.includeScrollback, options.attributes});
  });
}

void printText(const std::string& text) {
  if (!writeAll(screenOutput, text)) std::perror("vantrel-run: standard output");
}

// Written as it is rendered: a long scrollback's text is never held whole.
void printScreen(Terminal& terminal, const RunOptions& options) {
  terminal.terminalLock().with([&] {
    bool failed = false;
    renderScreen(terminal, PrintStyle{options.includeScrollback, options.attributes},
                 [&](std::string_view piece) {
                   if (!failed && !writeAll(screenOutput, piece)) failed = true;
                 });
    if (failed) std::perror("vantrel-run: standard output");
  });
}

// ----- the outer terminal ------------------------------------------------------------------

// While a program runs with a terminal as standard input, that terminal is in raw mode so that
// every key (Ctrl-C, Ctrl-Z, Ctrl-\) reaches the program instead of signalling this driver. The
// saved state is put back on every way out: normal return, exit, and the signals that end a
// process by default.
struct termios savedOuterMode {};
volatile std::sig_atomic_t outerModeSaved = 0;

void restoreOuterMode() {
  if (outerModeSaved) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedOuterMode);
}

extern "C" void restoreAndReraise(int signal) {
  restoreOuterMode();
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

class OuterRawMode {
public:
  OuterRawMode() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedOuterMode) != 0) return;
    struct termios raw = savedOuterMode;
    ::cfmakeraw(&raw);
    raw.c_oflag |= OPOST; // messages on standard error keep their line ends
    outerModeSaved = 1;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGABRT})
      std::signal(signal, restoreAndReraise);
    std::atexit(restoreOuterMode);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) outerModeSaved = 0;
  }
  ~OuterRawMode() {
    restoreOuterMode();
    outerModeSaved = 0;
  }
  OuterRawMode(const OuterRawMode&) = delete;
  OuterRawMode& operator=(const OuterRawMode&) = delete;
};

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
    terminal.terminalLock().with([&] {
      terminal.feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    });
  }
  if (fd != STDIN_FILENO) ::close(fd);
  printScreen(terminal, options);
  return 0;
}

// ----- -- PROGRAM --------------------------------------------------------------------------

// Why a path cannot be executed (absent when it can), as a shell reports it.
std::optional<int> executionError(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return std::nullopt;
}

struct ResolvedProgram {
  std::optional<std::string> path; // absent: nothing by that name
  std::optional<int> error;        // why the path cannot be executed
};

// The program's path: as given when it names a path, else the first executable match on PATH
// (or, as shells do, the first match that cannot be executed when none can).
ResolvedProgram resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    const auto error = executionError(name);
    if (error == ENOENT || error == ENOTDIR) return {};
    return {name, error};
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::optional<ResolvedProgram> blocked;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    const auto error = executionError(candidate);
    if (!error) return {candidate, std::nullopt};
    if (*error == EACCES && !blocked) blocked = ResolvedProgram{candidate, error};
    start = end + 1;
  }
  return blocked.value_or(ResolvedProgram{});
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
// The end of piped input is typed as the child terminal's end-of-file character (twice after
// an unfinished line: the first only hands the line over), so a program reading to the end
// ends; a terminal as input has no end to pass on.
class InputForwarder {
  static constexpr std::int64_t backlogBeforeReading = 1 << 20;

public:
  explicit InputForwarder(std::shared_ptr<HeadlessTerminal> headless)
      : _headless(std::move(headless)), _typedEnd(!::isatty(STDIN_FILENO)) {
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
      if (n <= 0) {
        if (n == 0 && _typedEnd) typeEndOfFile();
        return;
      }
      _lastByte = chunk[static_cast<std::size_t>(n) - 1];
      if (!waitForRoom()) return;
      _headless->send(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    }
  }

  // Reads no more while much input waits for a child that does not read it; false when told
  // to stop meanwhile.
  bool waitForRoom() {
    const auto process = _headless->process();
    while (process && process->pendingInputBytes() > backlogBeforeReading) {
      pollfd stop = {_stopPipe[0], POLLIN, 0};
      if (::poll(&stop, 1, 20) > 0) return false;
    }
    return true;
  }

  void typeEndOfFile() {
    std::uint8_t eof = 0x04;
    struct termios mode {};
    const auto process = _headless->process();
    if (process && ::tcgetattr(process->childfd(), &mode) == 0 &&
        mode.c_cc[VEOF] != _POSIX_VDISABLE)
      eof = mode.c_cc[VEOF];
    const bool lineOpen = _lastByte && *_lastByte != '\n' && *_lastByte != eof;
    const std::uint8_t bytes[2] = {eof, eof};
    _headless->send(std::span<const std::uint8_t>(bytes, lineOpen ? 2 : 1));
  }

  std::shared_ptr<HeadlessTerminal> _headless;
  bool _typedEnd = false;
  std::optional<std::uint8_t> _lastByte;
  int _stopPipe[2] = {-1, -1};
  std::thread _thread;
};

// Hangs up the child's process group, then kills it if it is still there after a grace period.
void hangUp(pid_t pid, Outcome& outcome) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGHUP) != 0) ::kill(pid, SIGHUP);
  std::unique_lock guard(outcome.mutex);
  if (outcome.condition.wait_for(guard, std::chrono::seconds(2),
                                 [&] { return outcome.finished(); }))
    return;
  guard.unlock();
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  guard.lock();
  outcome.condition.wait_for(guard, std::chrono::seconds(10), [&] { return outcome.finished(); });
}

int runProgram(const RunOptions& options) {
  const auto resolved = resolveProgram(options.program.front());
  if (!resolved.path) {
    std::cerr << "vantrel-run: " << options.program.front() << ": command not found\n";
    return notFoundStatus;
  }
  if (resolved.error) {
    std::cerr << "vantrel-run: " << *resolved.path << ": " << std::strerror(*resolved.error)
              << "\n";
    return cannotStartStatus;
  }
  const std::string* executable = &*resolved.path;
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
  // Raw before the child starts, so that nothing typed from then on is taken by this driver.
  std::optional<OuterRawMode> rawMode;
  rawMode.emplace();
  headless->process()->startProcess(*executable, args, environment, options.program.front());

  bool timedOut = false;
  std::optional<std::string> screenAtTimeout;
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
      screenAtTimeout = screenText(headless->terminal(), options);
      hangUp(headless->process()->shellPid(), outcome);
      guard.lock();
    }
  }

  rawMode.reset();

  std::optional<LocalProcessError> launchError;
  std::optional<std::int32_t> exitCode;
  {
    std::lock_guard guard(outcome.mutex);
    launchError = outcome.launchError;
    exitCode = outcome.exitCode;
  }
  if (screenAtTimeout)
    printText(*screenAtTimeout);
  else
    printScreen(headless->terminal(), options);
  if (launchError) {
    std::cerr << "vantrel-run: cannot start " << *executable << ": " << launchError->description()
              << "\n";
    return cannotStartStatus;
  }
  if (timedOut) {
    std::cerr << "vantrel-run: timed out after " << *options.timeoutSeconds
              << " s; the program was hung up\n";
    return timeoutStatus;
  }
  if (!exitCode) {
    // As shells report it: 128 plus the signal's number.
    if (const auto signal = headless->process()->terminationSignal()) return 128 + *signal;
    std::cerr << "vantrel-run: the program ended without an exit status\n";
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
  if (options.help) {
    std::cout << runUsage;
    return std::cout.flush() ? 0 : 1;
  }
  std::fflush(stdout);
  const int screen = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (screen >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) screenOutput = screen;
  return options.feedFile ? runFeed(options) : runProgram(options);
}
