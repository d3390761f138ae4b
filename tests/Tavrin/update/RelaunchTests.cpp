// The restart at the end of the process: it replaces the process (same id) with the installed
// tree's program, leaves it no descriptor beyond the standard three, and happens only when a
// release was installed and termination armed it. Each case runs in a child of its own, since
// an exec ends the process that makes it.
#include "Tavrin/update/Updater.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::update {
namespace {

namespace fs = std::filesystem;

constexpr int returnedStatus = 3;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RelaunchTests, ReplacesTheProcessOnlyWhenAnInstallWasArmed) {
  struct Case {
    const char* name;
    bool installed;
    bool armed;
    bool hasProgram;
    bool replaced;
  };
  const Case cases[] = {
      {"installed and armed", true, true, true, true},
      {"ordinary quit", false, true, true, false},
      {"installed, termination never armed it", true, false, true, false},
      {"installed tree without its program", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder folder;
    const fs::path root = folder.path() / "pellmoor";
    const fs::path report = folder.path() / "report";
    fs::create_directories(root / "bin");
    if (c.hasProgram) {
      // The new version reports its process id and its open descriptors.
      std::ofstream(root / "bin" / "pellmoor")
          << "#!/bin/sh\necho $$ > '" << report.string() << "'\nls /proc/$$/fd >> '"
          << report.string() << "'\n";
      ::chmod((root / "bin" / "pellmoor").c_str(), 0755);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A descriptor someone forgot to mark close-on-exec, at a number the shell leaves alone.
      const int stray = ::open("/dev/null", O_RDONLY);
      if (stray < 0 || ::dup2(stray, 42) != 42) ::_exit(99);
      if (c.installed) Updater::noteInstalled(root);
      if (c.armed) Updater::relaunchIfInstalled();
      Updater::execRelaunchIfArmed();
      ::_exit(returnedStatus);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (!c.replaced) {
      EXPECT_EQ(WEXITSTATUS(status), returnedStatus);
      EXPECT_FALSE(fs::exists(report));
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::istringstream lines(readFile(report));
    std::string pid;
    std::getline(lines, pid);
    EXPECT_EQ(pid, std::to_string(child));
    for (std::string fd; std::getline(lines, fd);) EXPECT_NE(fd, "42");
  }
}

} // namespace
} // namespace tavrin::update
