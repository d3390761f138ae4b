// Records every log line's message while it lives; the standard sink comes back afterwards.
#pragma once

#include "Log/Log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace vantrel::testing {

class LogLines {
public:
  LogLines() {
    pellmoor::log::setSink([this](const pellmoor::log::Record& record) {
      std::lock_guard lock(_lock);
      _lines.emplace_back(record.message);
    });
  }
  ~LogLines() { pellmoor::log::setSink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // How many lines hold `fragment`.
  int count(const std::string& fragment) const {
    std::lock_guard lock(_lock);
    int n = 0;
    for (const auto& line : _lines) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }

private:
  mutable std::mutex _lock;
  std::vector<std::string> _lines;
};

} // namespace vantrel::testing
