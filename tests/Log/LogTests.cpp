// Logging: the sink sees every field; the standard-error line hides private values and keeps
// one record on one line.
#include "Log/Log.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace pellmoor::log
