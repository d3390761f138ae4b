// Journal sink over sd_journal_sendv; a send that fails falls back to the standard-error line.
#include "Log/journal/JournalSink.hpp"

#include <cstdio>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace pellmoor::log {
namespace {

// A smaller number is more urgent, as the journal's PRIORITY field expects: debug is 7, fault 2.
int syslogPriority(Level level) {
  switch (level) {
  case Level::debug:
    return 7;
  case Level::info:
    return 6;
  case Level::notice:
    return 5;
  case Level::warning:
    return 4;
  case Level::error:
    return 3;
  case Level::fault:
    return 2;
  }
  // Reached only by a value outside the enumeration, which then counts as info.
  return 6;
}

// Journal field names are upper-case letters, digits and underscores, not starting with "_".
std::string fieldName(const std::string& name) {
  std::string result;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      result.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      result.push_back(c);
    } else {
      result.push_back('_');
    }
  }
  // Runs after the mapping, so underscores made from other characters go too: "-user.id" becomes
  // "_USER_ID", then "USER_ID". Different names can meet: "a.b" and "a-b" both give "A_B".
  while (!result.empty() && result.front() == '_') {
    result.erase(result.begin());
  }
  return result.empty() ? std::string("FIELD") : result;
}

void sendToJournal(const Record& record) {
  const std::vector<std::string> fields = journalFields(record);
  std::vector<iovec> vectors;
  vectors.reserve(fields.size());
  for (const std::string& field : fields) {
    // Points into the strings of `fields`, which must stay alive and unchanged until the send
    // returns. The cast only satisfies iovec's non-const pointer.
    vectors.push_back({const_cast<char*>(field.data()), field.size()});
  }
  if (sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) < 0) {
    std::string line = formatLine(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

} // namespace

std::vector<std::string> journalFields(const Record& record) {
  std::vector<std::string> fields;
  fields.push_back("MESSAGE=" + std::string(record.message));
  fields.push_back("PRIORITY=" + std::to_string(syslogPriority(record.level)));
  fields.push_back("SUBSYSTEM=" + std::string(record.subsystem));
  fields.push_back("CATEGORY=" + std::string(record.category));
  for (const Field& field : record.fields) {
    // A mapped name cannot contain "=", so the first one always ends the name and the value may
    // hold more.
    fields.push_back(fieldName(field.name) + "=" + (field.isPrivate ? "<private>" : field.value));
  }
  return fields;
}

bool journalRuns() {
  return access("/run/systemd/journal/socket", W_OK) == 0;
}

bool installJournalSink() {
  // Tested only at installation, and on failure the current sink stays. If the journal goes away
  // later, sendToJournal falls back record by record.
  if (!journalRuns()) {
    return false;
  }
  setSink(sendToJournal);
  return true;
}

} // namespace pellmoor::log
