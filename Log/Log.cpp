// Process-wide sink behind a shared pointer, so a sink being replaced stays alive for callers
// already inside it.
#include "Log/Log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace pellmoor::log {
namespace {

// Turns log records into text and hands each to one process-wide sink, or to standard error while
// none is installed. Writers copy the sink's pointer under the mutex and call it unlocked, so a
// sink may itself log or replace the sink without deadlocking on that mutex.
std::mutex sinkMutex;
std::shared_ptr<const Sink> installedSink;

void writeToStandardError(const Record& record) {
  std::string line = formatLine(record);
  line.push_back('\n');
  // Line and newline go out in one call, so lines from different threads do not mix within the
  // stream.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace

std::string_view levelName(Level level) {
  switch (level) {
  case Level::debug:
    return "debug";
  case Level::info:
    return "info";
  case Level::notice:
    return "notice";
  case Level::warning:
    return "warning";
  case Level::error:
    return "error";
  case Level::fault:
    return "fault";
  }
  return "info";
}

std::string formatLine(const Record& record) {
  std::string line;
  line.append(record.subsystem).append(".").append(record.category);
  line.append(" [").append(levelName(record.level)).append("] ").append(record.message);
  for (const Field& field : record.fields) {
    line.append(" ").append(field.name).append("=");
    line.append(field.isPrivate ? "<private>" : field.value);
  }
  // One record is one line: control characters from outside input must not forge others.
  for (char& c : line) {
    // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from being blanked;
    // "a\nb" becomes "a b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return line;
}

void write(std::string_view subsystem, std::string_view category, Level level,
           std::string_view message, std::vector<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard guard(sinkMutex);
    sink = installedSink;
  }
  // The record only refers to the caller's text and to `fields`, so a sink that keeps it past the
  // call must copy them.
  const Record record{subsystem, category, level, message, fields};
  if (sink) {
    (*sink)(record);
  } else {
    writeToStandardError(record);
  }
}

Sink currentSink() {
  std::lock_guard guard(sinkMutex);
  return installedSink ? *installedSink : Sink();
}

void standardErrorSink(const Record& record) {
  writeToStandardError(record);
}

void setSink(Sink sink) {
  // An empty function becomes a null pointer, which is what `write` tests.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard guard(sinkMutex);
  installedSink = std::move(next);
}

} // namespace pellmoor::log
