// The shared table of hostile streams, through a real pseudo-terminal into a headless
// terminal. Each may cost only a bounded amount of memory above the idle terminal (the peak of
// the heap in use under the address sanitizer, else the resident high-water mark), and the
// terminal still prints what comes after it.
#include "Vantrel/core/unicode/Utf8.hpp"
#include "Vantrel/headless/HeadlessTerminal.hpp"
#include "tests/support/HostileStreams.hpp"
#include "tests/support/TerminalTestAccess.hpp"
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

namespace vantrel {
namespace {

using pellmoor::testing::HostileStream;
using pellmoor::testing::mebibyte;
using pellmoor::testing::PeakMemory;

TEST(HostileStreamTests, MemoryStaysBoundedAndTheTerminalGoesOn) {
  const std::vector<HostileStream> cases = pellmoor::testing::hostileStreams();
  char folder[] = "/tmp/hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/stream";
  for (const HostileStream& c : cases) {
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
            buffer.y() > 0 ? TerminalTestAccess(terminal).core().getLine(LineOffset{buffer.y() - 1})
                           : nullptr;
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
      EXPECT_EQ(TerminalTestAccess(terminal).core().droppedJoinerCount(), c.droppedJoiners);
      if (c.droppedJoiners) {
        // The joined cell holds the first 32 scalars, and the arena no more than the clusters
        // on the way to it.
        const std::string whole = c.stream();
        std::u32string first = *UnicodeUtil::decodeUtf8(whole);
        first.resize(CellArena::maximumClusterScalars);
        const BufferLine* joined =
            TerminalTestAccess(terminal).core().getLine(LineOffset{buffer.y() - 2});
        const ScalarList scalars =
            TerminalTestAccess(terminal).core().cellArena().scalars(joined->packedCell(0));
        EXPECT_EQ(std::u32string(scalars.begin(), scalars.end()), first);
        EXPECT_LE(TerminalTestAccess(terminal).core().cellArena().graphemeCount(),
                  CellArena::maximumClusterScalars);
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
