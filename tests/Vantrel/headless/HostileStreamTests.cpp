// Streams a hostile program might print, through a real pseudo-terminal into a headless
// terminal: endless joiners on one character, OSC field floods, an OSC over the size limit and
// a picture redrawn in place. Each may cost only a bounded amount of memory above the idle
// terminal, and the terminal still prints what comes after it.
//
// Memory is measured as the peak of the heap in use: under the address sanitizer through its
// allocation hooks (its shadow memory and the quarantine of freed blocks are its own, and would
// make a resident-size figure depend on the sanitizer), elsewhere as the resident high-water
// mark, reset before each stream.
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/headless/HeadlessTerminal.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace vantrel {
namespace {

constexpr std::int64_t mebibyte = 1 << 20;

#if defined(__SANITIZE_ADDRESS__)
std::atomic<std::int64_t> heapInUse{0};
std::atomic<std::int64_t> heapPeak{0};

void countMalloc(const volatile void*, size_t size) {
  const std::int64_t now =
      heapInUse.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}
void countFree(const volatile void* pointer) {
  heapInUse.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}

// The peak of the heap in use above what it was when made.
class PeakMemory {
public:
  PeakMemory() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(countMalloc, countFree);
      return true;
    }();
    (void)installed;
    _idle = heapInUse.load();
    heapPeak.store(_idle);
  }
  std::int64_t aboveIdle() const { return heapPeak.load() - _idle; }

private:
  std::int64_t _idle = 0;
};
#else
std::int64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

// The resident high-water mark above the resident size when made (the mark is reset then).
class PeakMemory {
public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    _idle = statusKilobytes("VmRSS:");
  }
  std::int64_t aboveIdle() const { return (statusKilobytes("VmHWM:") - _idle) * 1024; }

private:
  std::int64_t _idle = 0;
};
#endif

std::string repeated(std::string_view piece, std::int64_t count) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) out += piece;
  return out;
}

std::string utf8(std::initializer_list<char32_t> scalars) {
  std::string out;
  for (char32_t scalar : scalars) UnicodeUtil::appendUtf8(out, scalar);
  return out;
}

// A 400 x 400 picture of one colour, in sixels, drawn at the saved cursor.
std::string sixelFrame(int colour) {
  std::string frame = "\x1b"
                      "8\x1bPq#1;2;" +
                      std::to_string(colour % 100) + ";0;0#1";
  for (int band = 0; band < 400 / 6 + 1; ++band) frame += "!400~-";
  return frame + "\x1b\\";
}

struct Hostile {
  const char* name;
  std::function<std::string()> stream;
  std::int64_t bound;        // bytes above idle
  std::int64_t oscLimit = 0; // the terminal's OSC size limit, when not the default
  std::uint64_t droppedJoiners = 0;
};

TEST(HostileStreamTests, MemoryStaysBoundedAndTheTerminalGoesOn) {
  const std::string e = "e";
  const Hostile cases[] = {
      {"combining marks on one letter", [&] { return e + repeated(utf8({0x301}), 100'000); },
       64 * mebibyte, 0, 100'000 - 31},
      {"emoji joined by zero-width joiners",
       [] {
         return utf8({0x1F44D}) + repeated(utf8({0x200D, 0x1F44D}), 50'000);
       },
       64 * mebibyte, 0, 100'000 - 31},
      {"Hangul leading jamo", [] { return repeated(utf8({0x1100}), 100'000); }, 64 * mebibyte, 0,
       100'000 - 32},
      {"consonants joined by virama",
       [] {
         return utf8({0x915}) + repeated(utf8({0x94D, 0x915}), 50'000);
       },
       64 * mebibyte, 0, 100'000 - 31},
      {"OSC 133 with a flood of separators",
       [] { return "\x1b]133;A" + std::string(16 * mebibyte, ';') + "\x07"; }, 64 * mebibyte},
      {"OSC 104 with a flood of indices",
       [] { return "\x1b]104;" + repeated("1;", 4 * mebibyte) + "\x07"; }, 64 * mebibyte},
      {"OSC 10 with a flood of queries",
       [] { return "\x1b]10;" + repeated("?;", 8 * mebibyte) + "\x07"; }, 64 * mebibyte},
      {"OSC 4 with a flood of unusable colours",
       [] { return "\x1b]4;" + repeated("1;x;", 4 * mebibyte) + "\x07"; }, 64 * mebibyte},
      // Held whole while it may still fit, then dropped: never twice the limit.
      {"OSC over its size limit",
       [] { return "\x1b]2;" + std::string(20 * mebibyte, 'x') + "\x07"; }, 32 * mebibyte,
       16 * mebibyte},
      // Each frame is 640,000 bytes of pixels; the frames kept stay within the image limit.
      {"sixel animation redrawn in place",
       [] {
         std::string frames = "\x1b"
                              "7";
         for (int n = 0; n < 150; ++n) frames += sixelFrame(n);
         return frames;
       },
       64 * mebibyte},
  };
  char folder[] = "/tmp/hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/stream";
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream file(path, std::ios::binary);
      file << c.stream() << "\r\nOK\r\n";
    }
    TerminalOptions options;
    options.cols = 80;
    options.rows = 24;
    if (c.oscLimit) options.maximumOscBytes = c.oscLimit;
    auto headless = HeadlessTerminal::create(nullptr, options, true);
    const PeakMemory peak;
    // The child stays until the stream is read: what a child leaves behind when it ends is
    // read only for a short while, less than a sanitized build may need here. Without echo,
    // the terminal's answers to queries do not come back as output.
    headless->process()->startProcess("/bin/sh",
                                      {"-c", "stty -echo; cat \"$0\"; exec sleep 120", path});
    Terminal& terminal = headless->terminal();
    const auto okRow = [&] {
      return terminal.terminalLock().with([&] {
        const Buffer& buffer = terminal.buffer();
        const BufferLine* line =
            buffer.y() > 0 ? terminal.core().getLine(LineOffset{buffer.y() - 1}) : nullptr;
        return line && line->translateToString(true, 0, -1, true) == "OK";
      });
    };
    pellmoor::testing::waitUntil(okRow);
    ::kill(headless->process()->shellPid(), SIGKILL);
    const std::int64_t above = peak.aboveIdle();
    EXPECT_LE(above, c.bound) << above / mebibyte << " MiB above idle";

    EXPECT_TRUE(okRow());
    terminal.terminalLock().with([&] {
      Buffer& buffer = terminal.buffer();
      EXPECT_EQ(terminal.core().droppedJoinerCount(), c.droppedJoiners);
      if (c.droppedJoiners) {
        // The joined cell holds the first 32 scalars, and the arena no more than the clusters
        // on the way to it.
        const std::string whole = c.stream();
        std::u32string first = *UnicodeUtil::decodeUtf8(whole);
        first.resize(CellArena::maximumClusterScalars);
        const BufferLine* joined = terminal.core().getLine(LineOffset{buffer.y() - 2});
        const ScalarList scalars = terminal.core().cellArena().scalars(joined->packedCell(0));
        EXPECT_EQ(std::u32string(scalars.begin(), scalars.end()), first);
        EXPECT_LE(terminal.core().cellArena().graphemeCount(), CellArena::maximumClusterScalars);
      }
    });
    for (const HeadlessImage& image : headless->images()) EXPECT_EQ(image.width, 400);
    std::int64_t imageBytes = 0;
    for (const HeadlessImage& image : headless->images())
      imageBytes += static_cast<std::int64_t>(image.bytes.size());
    EXPECT_LE(imageBytes, options.kittyImageCacheLimitBytes());
  }
  std::remove(path.c_str());
  ::rmdir(folder);
}

} // namespace
} // namespace vantrel
