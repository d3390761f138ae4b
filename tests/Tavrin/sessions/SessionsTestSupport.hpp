// Shared pieces of the sessions tests: a private temporary folder, a log recorder, fixed ids
// and file helpers.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "tests/support/LogRecorder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

using pellmoor::testing::LogRecorder;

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
