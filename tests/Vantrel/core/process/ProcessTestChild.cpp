// A small child program for the process tests; the first argument picks what it does.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// The shift mixes in the higher bits of the index, so the sequence does not simply repeat every
// 256 bytes: index 0 gives 0, while index 256 gives 0 ^ 1 = 1. A lost or repeated block of 256
// bytes therefore shows up in a comparison.
std::uint8_t patternByte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 7) ^ (i >> 8));
}

// On a descriptor that is not a terminal both termios calls fail and nothing changes, so the modes
// that call this also run over pipes.
void makeRaw(int fd) {
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
}

// A write may take just part of the data, so the loop advances by what was accepted and retries
// after a signal. Any other failure ends the process with status 3.
void writeAll(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      std::exit(3);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeText(const std::string& text) {
  writeAll(text.data(), text.size());
}

// Writes count pattern bytes in pieces of varying size.
int writePattern(std::uint64_t count) {
  // Without raw mode the terminal's output processing could turn byte 10 into a carriage return
  // and line feed, and the pattern would not arrive unchanged.
  makeRaw(STDOUT_FILENO);
  std::vector<std::uint8_t> buffer(10000);
  std::uint64_t written = 0;
  std::size_t piece = 1;
  while (written < count) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece, count - written));
    for (std::size_t i = 0; i < size; ++i) {
      buffer[i] = patternByte(written + i);
    }
    writeAll(buffer.data(), size);
    written += size;
    // Sizes run 1, 4, 13, 40, 121 and so on. The remainder keeps them between 1 and 9973, which
    // fits the 10000-byte buffer and never reaches zero, so the loop always advances.
    piece = piece * 3 % 9973 + 1;
  }
  return 0;
}

// Reads count bytes in small pieces with pauses, then reports the count and a hash.
int readSlowly(std::uint64_t count) {
  makeRaw(STDIN_FILENO);
  // Sent after the switch to raw mode, so a parent that waits for this text knows its input will
  // no longer be line-buffered or have control bytes interpreted.
  writeText("ready\n");
  std::uint64_t hash = 1469598103934665603ull;
  std::uint64_t got = 0;
  std::uint8_t buffer[512];
  while (got < count) {
    // Each read asks for up to 512 bytes whatever is left to reach count, so the reported total is
    // what really arrived: less than count if input ends early, possibly more if extra was sent.
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      // The product wraps modulo 2^64. Bytes are folded in one at a time, so the result depends on
      // their order but not on how the reads split them.
      hash = (hash ^ buffer[i]) * 1099511628211ull;
    }
    got += static_cast<std::uint64_t>(n);
    usleep(100);
  }
  writeText("got " + std::to_string(got) + " " + std::to_string(hash) + "\n");
  return 0;
}

int listDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) {
    return 4;
  }
  // Reading the directory needs a descriptor of its own, which appears in the listing and must be
  // left out of the report.
  const int own = dirfd(folder);
  std::string text = "fds:";
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
      continue;
    }
    text += " ";
    text += entry->d_name;
  }
  closedir(folder);
  writeText(text + "\n");
  return 0;
}

int reportSignals() {
  std::string text;
  for (int signal : {SIGINT, SIGPIPE, SIGTERM, SIGRTMIN + 2}) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    text += action.sa_handler == SIG_DFL ? "default " : "changed ";
  }
  sigset_t mask;
  // With a null new set the call changes nothing and just fetches the current mask, so the first
  // argument has no effect.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  text += sigismember(&mask, SIGUSR1) ? "blocked" : "unblocked";
  writeText(text + "\n");
  return 0;
}

int printLinesThenExit(int lines, int status) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  writeText(text);
  return status;
}

int ignoreTerm() {
  std::signal(SIGTERM, SIG_IGN);
  // Written after the signal is ignored, so a SIGTERM sent once this text has been seen cannot end
  // the process.
  writeText("ignoring\n");
  for (;;) {
    pause();
  }
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing or non-numeric argument gives 0, which makes the pattern and line modes write
  // nothing.
  const std::uint64_t number = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  if (mode == "write-pattern") {
    return writePattern(number);
  }
  if (mode == "read-slowly") {
    return readSlowly(number);
  }
  if (mode == "list-fds") {
    return listDescriptors();
  }
  if (mode == "signals") {
    return reportSignals();
  }
  if (mode == "lines-then-exit") {
    return printLinesThenExit(static_cast<int>(number), argc > 3 ? std::atoi(argv[3]) : 0);
  }
  if (mode == "ignore-term") {
    return ignoreTerm();
  }
  // Status 2 marks an unknown or missing mode, distinct from 3 for a failed write and 4 for an
  // unreadable descriptor folder.
  return 2;
}
