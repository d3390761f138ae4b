// A real sixel program in the headless terminal: chafa's image reaches the host as one bitmap
// of the size its raster attributes announce.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/headless/HeadlessTerminal.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace vantrel {
namespace {

// Writes a small PNG, lets a shell pipeline turn it into sixels inside the headless terminal, and
// compares the one image received with the size found in a copy of the same output. The checks
// start only after the end callback has fired.
TEST(SixelHeadless, ChafaImageReachesTheHost) {
  if (::access("/usr/bin/chafa", X_OK) != 0) GTEST_SKIP() << "chafa is not installed";
  pellmoor::testing::TemporaryFolder folder;
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 8 * 8; ++i) pixels.insert(pixels.end(), {std::uint8_t(i * 4), 80, 160, 255});
  const std::vector<std::uint8_t> png = testing::rgbaPng(8, 8, pixels);
  const std::string path = (folder / "small.png").string();
  const std::string copy = (folder / "out.six").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  // These are declared before the terminal so that they outlive it, since its end callback refers
  // to them.
  std::mutex mutex;
  std::condition_variable condition;
  bool ended = false;
  TerminalOptions options;
  options.cols = 40;
  options.rows = 10;
  auto headless =
      HeadlessTerminal::create(nullptr, options, false, nullptr, [&](std::optional<std::int32_t>) {
        std::lock_guard guard(mutex);
        ended = true;
        condition.notify_all();
      });
  // tee saves the bytes the terminal also parses, so the expected size comes from the program's
  // own output and no pixel size is fixed here.
  headless->process()->startProcess(
      "/bin/sh", {"-c", "/usr/bin/chafa -f sixels --size 4x4 '" + path + "' | tee '" + copy + "'"});
  {
    // The predicate also covers an end that came before this wait began.
    std::unique_lock guard(mutex);
    ASSERT_TRUE(condition.wait_for(guard, std::chrono::seconds(60), [&] { return ended; }));
  }
  std::stringstream written;
  written << std::ifstream(copy, std::ios::binary).rdbuf();
  // The raster attributes: "1;1;width;height.
  const std::string text = written.str();
  const std::size_t raster = text.find("\"1;1;");
  ASSERT_NE(raster, std::string::npos);
  long long width = 0, height = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + raster, "\"1;1;%lld;%lld", &width, &height), 2);
  const std::vector<HeadlessImage> images = headless->images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, width);
  EXPECT_EQ(images[0].height, height);
  EXPECT_EQ(images[0].bytes.size(),
            static_cast<std::size_t>(images[0].width * images[0].height * 4));
}

} // namespace
} // namespace vantrel
