// Journal fields: fixed fields first, field names made valid for the journal, private values
// redacted.
#include "Log/journal/JournalSink.hpp"

#include <gtest/gtest.h>

namespace pellmoor::log {
namespace {

TEST(JournalSinkTests, FieldsNameSubsystemCategoryPriorityAndRedactPrivateValues) {
  std::vector<Field> fields{{"error", "EACCES"}, {"socket-path", "/run/x", true}, {"_pid", "7"}};
  const Record record{"pellmoor", "hooks", Level::warning, "hook server failed", fields};
  EXPECT_EQ(journalFields(record),
            (std::vector<std::string>{"MESSAGE=hook server failed", "PRIORITY=4",
                                      "SUBSYSTEM=pellmoor", "CATEGORY=hooks", "ERROR=EACCES",
                                      "SOCKET_PATH=<private>", "PID=7"}));
}

} // namespace
} // namespace pellmoor::log
