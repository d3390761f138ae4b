// The headless terminal as a host: it installs the real graphics hooks, so a real program's
// Kitty images land in the store and replies reach the child.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/headless/HeadlessTerminal.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace vantrel {
namespace {

// Each test starts a child program in a headless terminal, waits for the end callback, then reads
// the results under the terminal lock. EndWaiter carries the end signal from the callback to the
// test through a flag guarded by its mutex. The callback keeps a pointer to the waiter, so the
// waiter is declared before the terminal and destroyed after it.
struct EndWaiter {
  std::mutex mutex;
  std::condition_variable condition;
  bool ended = false;
  HeadlessTerminal::EndCallback onEnd() {
    return [this](std::optional<std::int32_t>) {
      std::lock_guard guard(mutex);
      ended = true;
      condition.notify_all();
    };
  }
  bool wait() {
    std::unique_lock guard(mutex);
    // The flag is tested before sleeping and after each wakeup, so an end that came before the
    // wait is not lost. After 60 seconds the result is false and the test fails instead of
    // hanging.
    return condition.wait_for(guard, std::chrono::seconds(60), [&] { return ended; });
  }
};

TerminalOptions smallTerminal() {
  TerminalOptions options;
  options.cols = 40;
  options.rows = 10;
  return options;
}

KittyGraphicsRenderSnapshot snapshotOf(HeadlessTerminal& headless) {
  return headless.terminal().terminalLock().with(
      [&] { return headless.terminal().kittyGraphicsRenderSnapshot(); });
}

TEST(KittyHeadless, ChafaImageLandsInTheStore) {
  if (::access("/usr/bin/chafa", X_OK) != 0) GTEST_SKIP() << "chafa is not installed";
  pellmoor::testing::TemporaryFolder folder;
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 8 * 8; ++i) pixels.insert(pixels.end(), {std::uint8_t(i * 4), 80, 160, 255});
  const std::vector<std::uint8_t> png = testing::rgbaPng(8, 8, pixels);
  const std::string path = (folder / "small.png").string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  EndWaiter waiter;
  auto headless =
      HeadlessTerminal::create(nullptr, smallTerminal(), false, nullptr, waiter.onEnd());
  headless->process()->startProcess("/usr/bin/chafa", {"-f", "kitty", "--size", "4x4", path});
  ASSERT_TRUE(waiter.wait());
  const KittyGraphicsRenderSnapshot snapshot = snapshotOf(*headless);
  EXPECT_EQ(snapshot.imagesById.size(), 1u);
  ASSERT_EQ(snapshot.placements.size(), 1u);
  EXPECT_GE(snapshot.placements[0].geometry.columns, 1);
}

TEST(KittyHeadless, RepliesReachTheChild) {
  EndWaiter waiter;
  auto headless =
      HeadlessTerminal::create(nullptr, smallTerminal(), false, nullptr, waiter.onEnd());
  // The child asks for a 1 × 1 RGBA image and reads the reply back raw.
  const std::string script =
      "stty -icanon -echo min 11; printf '\\033_Ga=t,i=5,f=32,s=1,v=1;AQIDBA==\\033\\\\';"
      "r=$(dd bs=11 count=1 2>/dev/null); printf '%s' \"$r\" | od -An -c | tr -d ' \\n'; printf "
      "'\\r\\n'";
  // The expected reply is 11 bytes: ESC _, the seven characters Gi=5;OK, ESC \. With min 11 and no
  // line mode, dd's single read waits for all of them. od then prints each ESC as 033, which turns
  // the reply into plain text on the screen.
  headless->process()->startProcess("/bin/sh", {"-c", script});
  ASSERT_TRUE(waiter.wait());
  // The text is copied out while the lock is held, since the line pointer belongs to the
  // terminal's buffer.
  std::string text = headless->terminal().terminalLock().with([&] {
    BufferLine* line = TerminalTestAccess(headless->terminal()).core().getLine(LineOffset{0});
    return line ? line->translateToString(true, 0, -1, true) : std::string();
  });
  EXPECT_NE(text.find("033_Gi=5;OK033\\"), std::string::npos) << text;
  EXPECT_EQ(snapshotOf(*headless).imagesById.size(), 1u);
}

} // namespace
} // namespace vantrel
