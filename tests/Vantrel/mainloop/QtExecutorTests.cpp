// Qt executor: order across async and delayed posts, cancellation, sync from another thread,
// and nothing running once the context object is gone.
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "tests/support/QtWait.hpp"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Gives every test a Qt application and a bounded way to run its event loop, without which posted
// tasks and timers would not fire.
class QtExecutorTests : public testing::Test {
protected:
  // The statics must outlive this call: QCoreApplication keeps a reference to argc and uses argv
  // for as long as it exists.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
  }

  // Runs the event loop until the predicate holds (or a generous real bound passes).
  static bool spin(const std::function<bool()>& predicate) {
    return pellmoor::testing::runEventsUntil(predicate, 10s);
  }
};

TEST_F(QtExecutorTests, TasksRunInOrderAndCancelledDelayedTasksDoNot) {
  QObject context;
  QtExecutor executor(&context);
  EXPECT_TRUE(executor.isCurrent());
  std::vector<int> ran;
  // Posted first but due last. The 5 ms task would fire before this one, so if cancelling failed,
  // 99 would already be in the list when the size reaches 4.
  executor.asyncAfter(20ms, [&] { ran.push_back(4); });
  auto cancelled = executor.asyncAfter(5ms, [&] { ran.push_back(99); });
  for (int i = 1; i <= 3; ++i) {
    executor.async([&, i] { ran.push_back(i); });
  }
  cancelled.cancel();
  ASSERT_TRUE(spin([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(QtExecutorTests, OtherThreadsSyncAndAsyncOntoTheContextThread) {
  QObject context;
  QtExecutor executor(&context);
  bool ranOnMain = false;
  bool otherWasCurrent = true;
  int value = 0;
  std::thread other([&] {
    otherWasCurrent = executor.isCurrent();
    executor.sync([&] {
      ranOnMain = executor.isCurrent();
      value = 1;
    });
    executor.async([&] { value = 2; });
  });
  // Spin before joining: the other thread's sync needs this thread's event loop, so joining first
  // would leave both waiting. The join also makes otherWasCurrent readable here.
  ASSERT_TRUE(spin([&] { return value == 2; }));
  other.join();
  EXPECT_FALSE(otherWasCurrent);
  EXPECT_TRUE(ranOnMain);
}

TEST_F(QtExecutorTests, NothingRunsOnceTheContextIsGone) {
  auto context = std::make_unique<QObject>();
  QtExecutor executor(context.get());
  bool ran = false;
  executor.async([&] { ran = true; });
  executor.asyncAfter(1ms, [&] { ran = true; });
  // Two tasks are still pending at this point, and a third is posted afterwards; none may run.
  context.reset();
  executor.async([&] { ran = true; });
  bool tick = false;
  // The 30 ms timer outlasts the 1 ms task, so a task that wrongly survived has time to show
  // itself.
  QTimer::singleShot(30, [&] { tick = true; });
  spin([&] { return tick; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(executor.isCurrent());
}

} // namespace
} // namespace vantrel
