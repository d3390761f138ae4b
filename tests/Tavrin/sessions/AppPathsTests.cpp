// The application's folders from the environment, skerrit's location, the login shell and the
// private support folder.
#include "SessionsTestSupport.hpp"
#include "Tavrin/sessions/AppPaths.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Checks the locations AppPaths works out, using a lookup function over a map in place of the
// process's own environment. Each table row or temporary folder sets up one situation, resolve or
// resolveLoginShell turns it into paths, and the results are compared. The tests for the helper
// tool, the shell and the support folder also need real files, since the answer there depends on
// what is on disk.
AppPaths::Environment environment(std::map<std::string, std::string> variables) {
  // The map is captured by copy because the returned function outlives the parameter. An unset
  // variable gives nullopt, which is not the same as one set to an empty text.
  return [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// Permissions are set after writing and replace the old ones, so the result does not depend on the
// umask.
void makeFile(const fs::path& path, fs::perms permissions) {
  testing::writeFile(path, "#!/bin/sh\n");
  fs::permissions(path, permissions);
}

TEST(AppPathsTests, FoldersFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* support;
    const char* uploads;
    const char* worktrees;
  };
  // Worktrees sit under HOME whatever the XDG values say. An empty XDG value falls back just as a
  // relative one does. The test folder outranks XDG_DATA_HOME and takes in uploads and worktrees
  // too.
  const Case cases[] = {
      {"XDG folders",
       {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/data"}, {"XDG_CACHE_HOME", "/cache"}},
       "/data/Pellmoor",
       "/cache/Pellmoor/uploads",
       "/home/ada/.pellmoor/worktrees"},
      {"defaults under home",
       {{"HOME", "/home/ada"}},
       "/home/ada/.local/share/Pellmoor",
       "/home/ada/.cache/Pellmoor/uploads",
       "/home/ada/.pellmoor/worktrees"},
      {"relative XDG values are ignored",
       {{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", ""}},
       "/home/ada/.local/share/Pellmoor",
       "/home/ada/.cache/Pellmoor/uploads",
       "/home/ada/.pellmoor/worktrees"},
      {"tests keep everything in one folder",
       {{"HOME", "/home/ada"},
        {"XDG_DATA_HOME", "/data"},
        {"PELLMOOR_TEST_SUPPORT_DIR", "/t/support"}},
       "/t/support",
       "/t/support/uploads",
       "/t/support/worktrees"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppPaths paths = AppPaths::resolve(environment(c.variables), std::nullopt);
    EXPECT_EQ(paths.supportDirectory(), c.support);
    EXPECT_EQ(paths.uploadsDirectory(), c.uploads);
    EXPECT_EQ(paths.worktreesDirectory(), c.worktrees);
    // Both files lie directly in the support folder, so they move with it in every row.
    EXPECT_EQ(paths.workspacesFile(), fs::path(c.support) / "workspaces.json");
    EXPECT_EQ(paths.hookSocketPath(), fs::path(c.support) / "hooks.sock");
  }
}

TEST(AppPathsTests, HelperToolIsAnExecutableSkerritBesideTheProgram) {
  TemporaryFolder folder;
  auto env = environment({{"PELLMOOR_TEST_SUPPORT_DIR", folder.path().string()}});
  EXPECT_FALSE(AppPaths::resolve(env, folder.path()).helperToolURL().has_value());
  // The file now exists but lacks the execute bit, so it still does not count as the tool. Paths
  // are resolved afresh after each change to see the current state.
  makeFile(folder.path() / "skerrit", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(AppPaths::resolve(env, folder.path()).helperToolURL().has_value());
  fs::permissions(folder.path() / "skerrit", fs::perms::owner_all);
  EXPECT_EQ(AppPaths::resolve(env, folder.path()).helperToolURL(), folder.path() / "skerrit");
}

TEST(AppPathsTests, LoginShellTakesTheFirstExecutableCandidate) {
  TemporaryFolder folder;
  const fs::path mine = folder.path() / "myshell";
  // A folder usually has execute bits as well, so a check of those bits alone would take it for a
  // shell.
  const fs::path notAFile = folder.path();
  makeFile(mine, fs::perms::owner_all);
  struct Case {
    std::optional<std::string> shellVariable;
    std::optional<std::string> userShell;
    fs::path expected;
  };
  // The variable is tried first, even when the user's shell is usable too, then the user's shell,
  // and finally /bin/bash. A candidate that is missing or is a folder is passed over, not
  // reported.
  const Case cases[] = {
      {mine.string(), "/bin/sh", mine},
      {(folder.path() / "missing").string(), mine.string(), mine},
      {notAFile.string(), std::nullopt, "/bin/bash"},
      {std::nullopt, "/nonexistent/zsh", "/bin/bash"},
      {std::nullopt, "/bin/sh", "/bin/sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EXPECT_EQ(AppPaths::resolveLoginShell(c.shellVariable, c.userShell), c.expected);
  }
}

TEST(AppPathsTests, SupportFolderIsCreatedPrivateAndAFileInItsPlaceIsAnError) {
  TemporaryFolder folder;
  // The parent a does not exist yet, so creating the support folder has to make both levels.
  auto env =
      environment({{"PELLMOOR_TEST_SUPPORT_DIR", (folder.path() / "a" / "Pellmoor").string()}});
  AppPaths paths = AppPaths::resolve(env, std::nullopt);
  // An empty result means success; a value is the error.
  ASSERT_FALSE(paths.createSupportDirectory().has_value());
  // The word struct is required because the function stat hides the type of the same name.
  struct stat info {};
  ASSERT_EQ(::stat(paths.supportDirectory().c_str(), &info), 0);
  // The mask strips the file type bits from the mode, leaving 0700: access for the owner and
  // nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(paths.createSupportDirectory().has_value()); // already there

  // A plain file where the folder should be must be reported as notADirectory, unlike an existing
  // folder, which counts as success.
  testing::writeFile(folder.path() / "file", "x");
  AppPaths blocked = AppPaths::resolve(
      environment({{"PELLMOOR_TEST_SUPPORT_DIR", (folder.path() / "file").string()}}),
      std::nullopt);
  auto failure = blocked.createSupportDirectory();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, SupportDirectoryError::Kind::notADirectory);
}

} // namespace
} // namespace tavrin
