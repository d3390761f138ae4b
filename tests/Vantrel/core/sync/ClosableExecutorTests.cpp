// A closable executor forwards while open; once closed, work from any thread goes nowhere, even
// after the executor it forwarded to is gone.
#include "Vantrel/core/sync/ClosableExecutor.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(ClosableExecutorTests, ForwardsUntilClosedThenDropsWorkFromAnyThread) {
  auto loop = std::make_unique<ManualRunLoop>();
  auto executor = std::make_shared<ClosableExecutor>(*loop);
  int ran = 0;
  executor->async([&] { ++ran; });
  executor->asyncAfter(10ms, [&] { ++ran; });
  loop->advance(10ms);
  loop->runUntilIdle();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(executor->now(), loop->now());

  executor->close();
  loop.reset();
  // What a child's thread would do after its owner and the loop went.
  std::thread([executor, &ran] {
    executor->async([&] { ++ran; });
    executor->sync([&] { ++ran; });
    EXPECT_TRUE(executor->asyncAfter(1ms, [&] { ++ran; }).isCancelled());
    EXPECT_FALSE(executor->isCurrent());
  }).join();
  EXPECT_EQ(ran, 2);
}

} // namespace
} // namespace vantrel
