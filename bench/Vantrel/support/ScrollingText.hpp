// The cat benchmarks' input and their headless run: a file of scrolling text that a child cats
// to its pseudo-terminal, parsed into an 80x24 screen with 10,000 lines of scrollback.
#pragma once

#include "Vantrel/headless/HeadlessTerminal.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>

namespace vantrel::bench {

// About `bytes` of random printable lines from a fixed seed, in a temporary file that goes with
// this object.
class ScrollingTextFile {
public:
  ScrollingTextFile(std::size_t bytes, std::string pattern) : _path(std::move(pattern)) {
    const int fd = ::mkstemp(_path.data());
    if (fd >= 0) ::close(fd);
    std::ofstream out(_path, std::ios::binary);
    std::mt19937 random(7);
    std::size_t written = 0;
    std::string line;
    while (written < bytes) {
      line.clear();
      const int length = 20 + static_cast<int>(random() % 60);
      for (int i = 0; i < length; ++i) line += static_cast<char>('!' + random() % 94);
      line += '\n';
      out << line;
      written += line.size();
    }
  }
  ~ScrollingTextFile() { std::remove(_path.c_str()); }
  ScrollingTextFile(const ScrollingTextFile&) = delete;
  ScrollingTextFile& operator=(const ScrollingTextFile&) = delete;

  const std::string& path() const { return _path; }

private:
  std::string _path;
};

// Seconds from the start of the child to the headless terminal's exit report; `direct` delivers
// output without the delivery queue.
inline double headlessCatSeconds(const std::string& path, bool direct) {
  std::mutex mutex;
  std::condition_variable condition;
  bool ended = false;
  TerminalOptions options;
  options.cols = 80;
  options.rows = 24;
  options.scrollback = 10'000;
  auto headless =
      HeadlessTerminal::create(nullptr, options, direct, nullptr, [&](std::optional<std::int32_t>) {
        std::lock_guard guard(mutex);
        ended = true;
        condition.notify_all();
      });
  const auto start = std::chrono::steady_clock::now();
  headless->process()->startProcess("/bin/cat", {path});
  std::unique_lock guard(mutex);
  condition.wait(guard, [&] { return ended; });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace vantrel::bench
