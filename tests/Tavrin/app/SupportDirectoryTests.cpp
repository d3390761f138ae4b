// The support folder's start-up checks and the private fallback folder.
#include "AppTestSupport.hpp"
#include "Tavrin/app/SupportDirectory.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using pellmoor::testing::LogRecorder;
namespace fs = std::filesystem;
using Kind = SupportDirectoryProblem::Kind;

// Uses lstat, so a link is judged itself and not its target. The mask drops the file type: a
// folder's 040700 becomes 0700. If the call fails, info stays zeroed and the result is 0.
mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(SupportDirectoryTests, ChecksTheFolderBeforeUse) {
  // Without a problem the folder must be accepted and end with modeAfter; with one, the loop moves
  // on before it looks at the mode, so the 0 in those rows is not compared.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::optional<Kind> problem;
    mode_t modeAfter;
  };
  const Case cases[] = {
      {"absent: created private", [](const fs::path&) {}, std::nullopt, 0700},
      {"absent with absent parents", [](const fs::path&) {}, std::nullopt, 0700},
      {"existing private folder kept",
       [](const fs::path& p) {
         // The mode a new folder gets depends on the umask, so chmod sets the starting mode
         // exactly.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0750);
       },
       std::nullopt, 0750},
      {"group and other write removed",
       [](const fs::path& p) {
         // 0777 loses the write bits 022 and must come out as 0755, with reading and searching
         // left to the others.
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       std::nullopt, 0755},
      {"a file in its place", [](const fs::path& p) { std::ofstream(p) << "x"; },
       Kind::notADirectory, 0},
      {"a link to a folder",
       [](const fs::path& p) {
         // The target is a real folder, so a check that followed the link would accept it.
         fs::create_directory(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       Kind::notADirectory, 0},
      {"a dangling link",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "missing", p); },
       Kind::notADirectory, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder folder;
    LogRecorder log;
    // The case's name picks the path: only a name containing "parents" gets the two missing levels
    // a/b above the folder. Renaming a case can change what it tests.
    const fs::path support = std::string(c.name).find("parents") != std::string::npos
                                 ? folder / "a" / "b" / "Pellmoor"
                                 : folder / "Pellmoor";
    c.prepare(support);
    const auto problem = checkSupportDirectory(support);
    // Ends the whole test on a mismatch, which keeps the dereference of c.problem below from
    // reading an empty optional.
    ASSERT_EQ(problem.has_value(), c.problem.has_value());
    if (problem) {
      EXPECT_EQ(problem->kind, *c.problem);
      continue;
    }
    EXPECT_TRUE(fs::is_directory(support));
    EXPECT_EQ(permissionsOf(support), c.modeAfter);
    // Only the case that starts at 0777 expects 0755, so that mode stands for "something was
    // removed": the message must appear there and in no other accepted case.
    EXPECT_EQ(log.count("write access removed") > 0, c.modeAfter == 0755);
  }
}

TEST(SupportDirectoryTests, AFolderOfAnotherUserIsRefused) {
  // Giving a folder away with chown takes root's rights, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  pellmoor::testing::TemporaryFolder folder;
  const auto support = folder / "Pellmoor";
  fs::create_directory(support);
  ASSERT_EQ(::chown(support.c_str(), 65534, 65534), 0);
  const auto problem = checkSupportDirectory(support);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->kind, Kind::notOwned);
}

// A plain file sits where the support folder should be, and it stays there through all cases, so
// each one reports notADirectory and differs only in the candidate folders it passes.
TEST(SupportDirectoryTests, AnUnusableFolderFallsBackToANewPrivateFolder) {
  pellmoor::testing::TemporaryFolder folder;
  const auto support = folder / "Pellmoor";
  std::ofstream(support) << "not a folder";
  fs::create_directory(folder / "runtime");
  fs::create_directory(folder / "tmp");
  const AppPaths paths = pathsIn(support);

  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> temporary;
    fs::path expectedParent;
  };
  const Case cases[] = {
      {"runtime folder first", (folder / "runtime").string(), (folder / "tmp").string(),
       folder / "runtime"},
      {"temporary folder without a runtime folder", std::nullopt, (folder / "tmp").string(),
       folder / "tmp"},
      {"relative runtime folder ignored", std::string("relative"), (folder / "tmp").string(),
       folder / "tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    const PreparedPaths prepared = prepareSupportDirectory(paths, c.runtime, c.temporary);
    ASSERT_TRUE(prepared.problem.has_value());
    EXPECT_EQ(prepared.problem->kind, Kind::notADirectory);
    EXPECT_TRUE(prepared.isFallback);
    const auto fallback = prepared.paths.supportDirectory();
    EXPECT_EQ(fallback.parent_path(), c.expectedParent);
    EXPECT_NE(fallback, c.expectedParent); // a folder of its own, never the shared one
    EXPECT_EQ(permissionsOf(fallback), 0700u);
    EXPECT_EQ(prepared.paths.hookSocketPath(), fallback / "hooks.sock");
    // Only paths below the support folder move; the login shell must be carried over from the
    // original paths.
    EXPECT_EQ(prepared.paths.loginShell(), paths.loginShell());
    EXPECT_GE(log.count("support folder unusable"), 1u);
  }
  // The file that was in the folder's place is left alone.
  EXPECT_TRUE(fs::is_regular_file(support));
}

} // namespace
} // namespace tavrin::app
