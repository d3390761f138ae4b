// A fresh folder under the system's temporary folder for one test, removed with its contents
// when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pellmoor::testing {

class TemporaryFolder {
public:
  TemporaryFolder() {
    auto base = std::filesystem::temp_directory_path() / "pellmoor-test-XXXXXX";
    std::string pattern = base.string();
    if (::mkdtemp(pattern.data())) _path = pattern;
    // Resolve symbolic links (a temporary folder under a linked /tmp) so paths compare equal
    // to what child processes report.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(_path, ec);
    if (!ec) _path = canonical;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    std::filesystem::permissions(_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(_path, ec);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return _path / relative;
  }

private:
  std::filesystem::path _path;
};

} // namespace pellmoor::testing
