// The one logging call of every Pellmoor library and its process-wide sink. A message names
// its subsystem ("pellmoor", "ossel", "vantrel") and category ("hooks", "sessions", ...);
// fields marked private never reach a log in the clear.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pellmoor::log {

enum class Level { debug, info, notice, warning, error, fault };

struct Field {
  std::string name;
  std::string value;
  bool isPrivate = false;
};

struct Record {
  std::string_view subsystem;
  std::string_view category;
  Level level;
  std::string_view message;
  const std::vector<Field>& fields;
};

using Sink = std::function<void(const Record&)>;

void write(std::string_view subsystem, std::string_view category, Level level,
           std::string_view message, std::vector<Field> fields = {});

// Replaces the process-wide sink; an empty sink restores the standard-error one. Safe to call
// while other threads log.
void setSink(Sink sink);

// The sink in place; empty while the standard-error one is.
Sink currentSink();

// The standard-error sink itself, for a sink that passes records on to it.
void standardErrorSink(const Record& record);

// The line the standard-error sink prints for a record, private values shown as "<private>".
std::string formatLine(const Record& record);

std::string_view levelName(Level level);

} // namespace pellmoor::log
