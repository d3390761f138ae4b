// Records every log record while it lives, from any thread. Recorders may nest: each one sees
// what is logged during its own life, and the standard-error sink comes back when the last one
// goes.
#pragma once

#include "Log/Log.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pellmoor::testing {

class LogRecorder {
public:
  struct Entry {
    std::string subsystem;
    std::string category;
    log::Level level;
    std::string message;
    std::vector<log::Field> fields;
    std::chrono::system_clock::time_point time;
    std::string line; // as the standard-error sink prints it
  };

  LogRecorder() {
    Live& live = liveRecorders();
    std::lock_guard lock(live.mutex);
    live.recorders.push_back(_state);
    if (live.recorders.size() == 1) log::setSink(&LogRecorder::deliver);
  }
  ~LogRecorder() {
    Live& live = liveRecorders();
    std::lock_guard lock(live.mutex);
    std::erase(live.recorders, _state);
    if (live.recorders.empty()) log::setSink({});
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(_state->mutex);
    return _state->entries;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(_state->mutex);
    std::vector<std::string> lines;
    for (const Entry& entry : _state->entries) lines.push_back(entry.line);
    return lines;
  }

  // The messages alone, of one category.
  std::vector<std::string> messages(std::string_view category) const {
    std::lock_guard lock(_state->mutex);
    std::vector<std::string> messages;
    for (const Entry& entry : _state->entries)
      if (entry.category == category) messages.push_back(entry.message);
    return messages;
  }

  // The messages of one category logged while `action` runs, each followed by a line feed.
  template <typename Action>
  static std::string messagesDuring(std::string_view category, Action&& action) {
    LogRecorder recorder;
    action();
    std::string logged;
    for (const std::string& message : recorder.messages(category)) logged += message + "\n";
    return logged;
  }

  // How many lines hold `fragment`.
  std::size_t count(std::string_view fragment) const {
    std::lock_guard lock(_state->mutex);
    return static_cast<std::size_t>(
        std::count_if(_state->entries.begin(), _state->entries.end(), [&](const Entry& entry) {
          return entry.line.find(fragment) != std::string::npos;
        }));
  }

private:
  struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
  };
  struct Live {
    std::mutex mutex;
    std::vector<std::shared_ptr<State>> recorders;
  };

  static Live& liveRecorders() {
    static Live live;
    return live;
  }

  // Shared state rather than `this`: a thread already inside the sink when the last recorder
  // goes must find nothing freed.
  static void deliver(const log::Record& record) {
    std::vector<std::shared_ptr<State>> recorders;
    {
      Live& live = liveRecorders();
      std::lock_guard lock(live.mutex);
      recorders = live.recorders;
    }
    const Entry entry{std::string(record.subsystem),
                      std::string(record.category),
                      record.level,
                      std::string(record.message),
                      record.fields,
                      std::chrono::system_clock::now(),
                      log::formatLine(record)};
    for (const auto& state : recorders) {
      std::lock_guard lock(state->mutex);
      state->entries.push_back(entry);
    }
  }

  std::shared_ptr<State> _state = std::make_shared<State>();
};

} // namespace pellmoor::testing
