// Shared pieces of the sessions tests: a private temporary folder, a log recorder, fixed ids
// and file helpers.
#pragma once

#include "Log/Log.hpp"
#include "Ossel/protocol/Uuid.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::testing {

// A fresh folder (0700) removed with everything in it at the end of the test.
class TemporaryFolder {
public:
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellmoor-sessions-XXXXXX").string();
    if (::mkdtemp(pattern.data())) _path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return _path; }

private:
  std::filesystem::path _path;
};

// Records every log line while it lives; the standard-error sink comes back afterwards.
class LogRecorder {
public:
  LogRecorder() {
    pellmoor::log::setSink([this](const pellmoor::log::Record& record) {
      std::lock_guard guard(_mutex);
      _lines.push_back(std::string(record.category) + ": " + std::string(record.message));
    });
  }
  ~LogRecorder() { pellmoor::log::setSink(nullptr); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard guard(_mutex);
    return _lines;
  }
  bool contains(const std::string& prefix) const {
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

private:
  mutable std::mutex _mutex;
  std::vector<std::string> _lines;
};

// A readable fixed id: n in the last byte.
inline ossel::Uuid fixedId(std::uint8_t n, std::uint8_t group = 0) {
  ossel::Uuid::Bytes bytes{};
  bytes[0] = group;
  bytes[15] = n;
  return ossel::Uuid(bytes);
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

} // namespace tavrin::testing
