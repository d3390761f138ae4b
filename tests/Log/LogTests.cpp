// Logging: the sink sees every field; the standard-error line hides private values and keeps
// one record on one line. Also the tests' log recorder, which every suite relies on.
#include "Log/Log.hpp"
#include "tests/support/LogRecorder.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace pellmoor::log {
namespace {

TEST(LogTests, SinkReceivesRecordsAndTheDefaultLineRedactsPrivateFields) {
  std::vector<std::string> lines;
  std::vector<std::string> privateValues;
  setSink([&](const Record& record) {
    lines.push_back(formatLine(record));
    for (const Field& field : record.fields) {
      if (field.isPrivate) {
        privateValues.push_back(field.value);
      }
    }
  });
  write("pellmoor", "hooks", Level::error, "hook server failed",
        {{"error", "bind: denied"}, {"path", "/home/me/secret\nforged line", true}});
  setSink(nullptr);

  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0],
            "pellmoor.hooks [error] hook server failed error=bind: denied path=<private>");
  EXPECT_EQ(privateValues, (std::vector<std::string>{"/home/me/secret\nforged line"}));
}

TEST(LogTests, ControlCharactersCannotStartAnotherLine) {
  std::vector<Field> fields{{"name", "a\nb\rc\x1b[2J"}};
  const Record record{"ossel", "relay", Level::info, "x", fields};
  EXPECT_EQ(formatLine(record), "ossel.relay [info] x name=a b c [2J");
}

TEST(LogRecorderTests, RecordersNestAndTheStandardErrorSinkComesBackAfterTheLast) {
  ::testing::internal::CaptureStderr();
  {
    pellmoor::testing::LogRecorder outer;
    write("pellmoor", "hooks", Level::info, "before");
    {
      pellmoor::testing::LogRecorder inner;
      std::thread([] {
        write("ossel", "relay", Level::error, "from another thread", {{"code", "7"}});
      }).join();
      EXPECT_EQ(inner.lines(),
                (std::vector<std::string>{"ossel.relay [error] from another thread code=7"}));
    }
    write("pellmoor", "hooks", Level::info, "after");
    EXPECT_EQ(outer.messages("hooks"), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(outer.count("from another thread"), 1u);
  }
  write("pellmoor", "hooks", Level::info, "unrecorded");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pellmoor.hooks [info] unrecorded\n");
}

// Recorders may go while other threads are inside the sink: no line is lost to the one that
// stays, and the sanitizers catch a recorder reached after it is freed.
TEST(LogRecorderTests, RecordersComeAndGoWhileOtherThreadsLog) {
  constexpr int writers = 3, linesEach = 2000;
  pellmoor::testing::LogRecorder outer;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&finished] {
      for (int n = 0; n < linesEach; ++n) write("pellmoor", "hooks", Level::info, "line");
      ++finished;
    });
  while (finished < writers) pellmoor::testing::LogRecorder passing;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outer.count("line"), std::size_t{writers * linesEach});
}

} // namespace
} // namespace pellmoor::log
