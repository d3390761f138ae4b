// Session log: one escaped line per event, 0600, silent failures, rotation.
#include "Tavrin/unity/SessionLog.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

class SessionLogTests : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/pellmoor-session-log-XXXXXX";
    _folder = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(_folder); }

  std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  fs::path _folder;
};

TEST_F(SessionLogTests, EscapesControlAndFormatCharactersOnly) {
  struct Case {
    const char* input;
    const char* escaped;
  };
  const Case cases[] = {
      {"start device=Ann\n\tPhone", "start device=Ann\\u{a}\\u{9}Phone"},
      {"Zoë 📱 café", "Zoë 📱 café"},
      {"a\u200Db\uFEFF\u2028c\u2029", "a\\u{200d}b\\u{feff}\\u{2028}c\\u{2029}"},
      {"\x1b[31m\xC2\x85", "\\u{1b}[31m\\u{85}"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.input);
    EXPECT_EQ(SessionLog::escape(testCase.input), testCase.escaped);
  }
}

TEST_F(SessionLogTests, AppendsOneLinePerEventInANewOwnerOnlyFile) {
  const fs::path path = _folder / "remote-desktop.log";
  SessionLog log(path.string());
  const auto when = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9) +
                    std::chrono::minutes(15) + std::chrono::milliseconds(2'900);
  log.append("start device=Ann\nforged target=unity", when);
  log.append("stop reason=device", when);

  EXPECT_EQ(read(path), "2025-03-01T09:15:02Z start device=Ann\\u{a}forged target=unity\n"
                        "2025-03-01T09:15:02Z stop reason=device\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST_F(SessionLogTests, MissingFolderOrNoPathLosesTheLineSilently) {
  SessionLog((_folder / "missing" / "remote-desktop.log").string()).append("settings");
  SessionLog(std::nullopt).append("settings");
  EXPECT_FALSE(fs::exists(_folder / "missing"));
}

TEST_F(SessionLogTests, AFullFileRotatesKeepingOnePrevious) {
  const fs::path path = _folder / "remote-desktop.log";
  { std::ofstream(path) << std::string(SessionLog::rotationSize - 10, 'x'); }
  SessionLog log(path.string());
  log.append("unity play device=Ann");
  EXPECT_EQ(fs::file_size(path.string() + ".1"), SessionLog::rotationSize - 10);
  EXPECT_NE(read(path).find("unity play device=Ann\n"), std::string::npos);
}

} // namespace
} // namespace tavrin
