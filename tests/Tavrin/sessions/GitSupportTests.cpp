// Git support: status parsing, branch names and previews as tables; real git in temporary
// repositories for roots, status, diffs, branches and worktrees; stand-in git programs for
// failures, time limits and output that fills both pipes.
#include "Tavrin/sessions/GitSupport.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

// The git support is called at two levels here: the functions in git:: hand back their result
// directly, while GitSupport takes a callback that comes through a run loop, so its tests pump the
// loop until a local optional is filled. GitConfiguration carries the program and the time limit,
// which lets one fixture use the real git and the other a script without touching the PATH. Both
// fixtures work inside their own temporary folder, and the later steps of a test build on the
// files and branches that its earlier steps left.
extern char** environ;

namespace tavrin {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay above the one that follows. It names the path, kind and old path in
// a failed comparison.
void PrintTo(const ChangedFile& file, std::ostream* out) {
  *out << "{" << file.path << ", kind " << static_cast<int>(file.kind) << ", "
       << file.oldPath.value_or("(none)") << "}";
}

namespace {

namespace fs = std::filesystem;
using Kind = ChangedFile::Kind;
using namespace std::string_literals;

// Each record is two status letters, a space and a path, ended by a NUL. A rename or copy puts the
// new path first and the old one in a record of its own.
TEST(GitStatusParsing, CodesAndRenames) {
  struct Case {
    // The rows use the s suffix because a plain C string would end at the first NUL.
    std::string text;
    std::vector<ChangedFile> files;
  };
  // A deletion in either column wins, so "AD" and "MD" are deleted, while "AM" stays added; "DD"
  // and "AA" are conflicts although their letters alone say otherwise. A rename that lacks its
  // second record is kept without an old path. The malformed record "xy" is skipped and parsing
  // goes on with " M ok".
  const Case cases[] = {
      {"", {}},
      {" M a.txt\0M  b\0MM c\0"s,
       {{"a.txt", Kind::modified, {}}, {"b", Kind::modified, {}}, {"c", Kind::modified, {}}}},
      {"?? new file\0A  x\0AM y\0"s,
       {{"new file", Kind::untracked, {}}, {"x", Kind::added, {}}, {"y", Kind::added, {}}}},
      {" D gone\0AD z\0MD w\0"s,
       {{"gone", Kind::deleted, {}}, {"z", Kind::deleted, {}}, {"w", Kind::deleted, {}}}},
      {"DU a\0UD b\0AU c\0UA d\0UU e\0AA f\0DD g\0"s,
       {{"a", Kind::conflicted, {}},
        {"b", Kind::conflicted, {}},
        {"c", Kind::conflicted, {}},
        {"d", Kind::conflicted, {}},
        {"e", Kind::conflicted, {}},
        {"f", Kind::conflicted, {}},
        {"g", Kind::conflicted, {}}}},
      {"R  new name\0old name\0RM n2\0o2\0C  copy\0orig\0"s,
       {{"new name", Kind::renamed, "old name"},
        {"n2", Kind::renamed, "o2"},
        {"copy", Kind::renamed, "orig"}}},
      {"R  last\0"s, {{"last", Kind::renamed, std::nullopt}}},
      {"?? odd \"quote\"\nline é\0xy\0 M ok\0"s,
       {{"odd \"quote\"\nline é", Kind::untracked, {}}, {"ok", Kind::modified, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseGitStatus(c.text), c.files);
  }
}

TEST(GitBranchNames, SlugRules) {
  struct Case {
    const char* title;
    const char* branch;
  };
  // Runs of anything but ASCII letters and digits become one hyphen, and outer hyphens are
  // dropped; "agent" stands in when nothing is left. The cut to 32 characters comes after that
  // trimming: 31 letters and digits plus the hyphen for the space fill it, so that hyphen stays
  // and meets the one before the suffix.
  const Case cases[] = {
      {"Add dark mode!", "pellmoor/add-dark-mode-3fa9c2"},
      {"", "pellmoor/agent-3fa9c2"},
      {"¿¡ ... !?", "pellmoor/agent-3fa9c2"},
      {"Ünïcode test", "pellmoor/n-code-test-3fa9c2"},
      {"  --Fix   the__bug--  ", "pellmoor/fix-the-bug-3fa9c2"},
      {"abcdefghijklmnopqrstuvwxyz01234 6789", "pellmoor/abcdefghijklmnopqrstuvwxyz01234--3fa9c2"},
      {"\xE2\x84\xAA"
       "elvin",
       "pellmoor/kelvin-3fa9c2"}, // KELVIN SIGN lower-cases to ASCII k
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(worktreeBranchName(c.title, "3fa9c2"), c.branch);
  }
}

TEST(GitUntrackedPreview, SizesTextBinaryAndLinks) {
  pellmoor::testing::TemporaryFolder folder;
  // The stream is a temporary, so the file is flushed and closed before its path is returned and
  // read.
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  };
  const std::string dash = " \u2014 ";
  struct Case {
    const char* name;
    fs::path file;
    std::string preview;
  };
  // Every piece between newlines gets a plus sign, the empty one after a final newline too, so
  // "one\n\ntwo\n" gives four lines and an empty file gives one. The limit of 262,144 bytes is
  // inclusive. The notice used above it also serves a file that cannot be read, with 0 bytes for a
  // missing one.
  const Case cases[] = {
      {"lines", write("a.txt", "one\n\ntwo\n"), "+one\n+\n+two\n+"},
      {"empty", write("empty", ""), "+"},
      {"exactly the limit", write("limit", std::string(262'144, 'x')),
       "+" + std::string(262'144, 'x')},
      {"one byte over", write("over", std::string(262'145, 'x')),
       "(new file, 262 KB" + dash + "too large to preview)"},
      {"invalid UTF-8", write("bin", "ab\xff\xfe"), "(new binary file)"},
      {"missing", folder / "nothing", "(new file, 0 bytes" + dash + "too large to preview)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(git::untrackedPreview(c.file), c.preview);
  }

  auto secret = write("secret", "do not show\n");
  fs::create_symlink(secret, folder / "link");
  EXPECT_EQ(git::untrackedPreview(folder / "link"), "+" + secret.string())
      << "a link shows where it points, never the target's content";
  // Opening a pipe for reading blocks until a writer comes, and none ever does here, so a preview
  // that tried would hang the test.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(git::untrackedPreview(folder / "fifo"),
            "(new file, 0 bytes" + dash + "too large to preview)")
      << "a pipe is never opened for reading";

  // The size comes from the file's metadata, which needs no read permission on the file: "hidden"
  // is still reported as 6 bytes.
  auto unreadable = write("locked", "hidden");
  fs::permissions(unreadable, fs::perms::none);
  if (::access(unreadable.c_str(), R_OK) != 0) { // root reads anything
    EXPECT_EQ(git::untrackedPreview(unreadable),
              "(new file, 6 bytes" + dash + "too large to preview)");
  }
}

TEST(GitByteCounts, DecimalUnits) {
  struct Case {
    std::uintmax_t bytes;
    const char* text;
  };
  // Units step by 1000 and round to the nearest: 312,499 is 312 KB. 999,999 would round to 1000 KB
  // and so moves up to 1 MB.
  const Case cases[] = {{0, "0 bytes"},    {1, "1 byte"},         {999, "999 bytes"},
                        {1000, "1 KB"},    {262'145, "262 KB"},   {312'499, "312 KB"},
                        {999'999, "1 MB"}, {1'500'000, "1.5 MB"}, {2'250'000'000, "2.25 GB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(git::formatByteCount(c.bytes), c.text);
  }
}

// A repository with one commit, made with the real git.
class GitRepositoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    repo = folder / "webapp";
    fs::create_directories(repo);
    // The branch is named here because the machine's own git settings could choose another
    // default, and a test expects "main".
    ASSERT_TRUE(run({"init", "-q", "-b", "main"}));
    // Git refuses to commit without an identity, and the machine running the tests may have none
    // set.
    ASSERT_TRUE(run({"config", "user.email", "test@example.com"}));
    ASSERT_TRUE(run({"config", "user.name", "Test"}));
    std::ofstream(repo / "tracked.txt") << "one\n";
    std::ofstream(repo / "gone.txt") << "bye\n";
    std::ofstream(repo / "old name.txt") << "moving\n";
    ASSERT_TRUE(run({"add", "--", "."}));
    ASSERT_TRUE(run({"commit", "-q", "-m", "first"}));
  }

  // Tells only whether git succeeded; its output and error text are dropped.
  bool run(const std::vector<std::string>& args) {
    return git::runGit(config, args, repo.string()).ok();
  }

  pellmoor::testing::TemporaryFolder folder;
  fs::path repo;
  GitConfiguration config;
};

TEST_F(GitRepositoryTest, RootStatusDiffAndBranch) {
  fs::create_directories(repo / "sub");
  EXPECT_EQ(git::repositoryRoot(config, (repo / "sub").string()).valueOr(""), repo.string());

  std::ofstream(repo / "tracked.txt") << "one\ntwo\n";
  fs::remove(repo / "gone.txt");
  // Git stages this move itself, so status can pair both names as a rename. A plain move on disk
  // would show as a deletion and an untracked file.
  ASSERT_TRUE(run({"mv", "--", "old name.txt", "new name.txt"}));
  // Spaces and a "--" inside the name show that paths are taken whole.
  std::ofstream(repo / "sub" / "fresh -- file.txt") << "new\n";
  auto status = git::status(config, repo.string());
  ASSERT_TRUE(status.ok()) << status.error().description();
  // The order counts: tracked changes sorted by path, then untracked files. Git by default
  // shortens a wholly untracked folder to "sub/", so the full path here depends on asking for
  // every file.
  EXPECT_EQ(*status, (std::vector<ChangedFile>{{"gone.txt", Kind::deleted, {}},
                                               {"new name.txt", Kind::renamed, "old name.txt"},
                                               {"tracked.txt", Kind::modified, {}},
                                               {"sub/fresh -- file.txt", Kind::untracked, {}}}));

  auto diff = git::diff(config, "tracked.txt", Kind::modified, repo.string());
  ASSERT_TRUE(diff.ok());
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;
  EXPECT_EQ(diff->find("\x1b["), std::string::npos) << "no colour";
  // Git has nothing to compare an untracked file with, so the kind sends this call to the preview
  // instead of a git diff.
  EXPECT_EQ(git::diff(config, "sub/fresh -- file.txt", Kind::untracked, repo.string()).valueOr(""),
            "+new\n+");
  // Read as an option, this would print the staged rename. As a path it matches nothing, and the
  // fallback "x" tells that empty success from a failure.
  EXPECT_EQ(git::diff(config, "--cached", Kind::modified, repo.string()).valueOr("x"), "")
      << "a path that looks like an option is still a path";
  auto escape = git::diff(config, "../../etc/passwd", Kind::untracked, repo.string());
  EXPECT_FALSE(escape.ok()) << "an untracked preview stays inside the folder";

  EXPECT_EQ(git::currentBranch(config, repo.string()), "main");
  ASSERT_TRUE(run({"checkout", "-q", "--detach"}));
  // A detached checkout gives the literal "HEAD", not an empty optional.
  EXPECT_EQ(git::currentBranch(config, repo.string()), "HEAD");
}

TEST_F(GitRepositoryTest, OutsideAnyRepository) {
  auto outside = folder / "plain";
  fs::create_directories(outside);
  auto root = git::repositoryRoot(config, outside.string());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().description(), "This folder isn't inside a git repository.");
  auto status = git::status(config, outside.string());
  ASSERT_FALSE(status.ok());
  // The sentence the changes sheet shows, never git's own "fatal: …".
  EXPECT_EQ(status.error().kind(), GitError::Kind::notARepository);
  EXPECT_EQ(status.error().description(), "This folder isn't inside a git repository.");
  EXPECT_EQ(git::currentBranch(config, outside.string()), std::nullopt);
}

TEST_F(GitRepositoryTest, RepositoryWithoutCommits) {
  auto empty = folder / "empty";
  fs::create_directories(empty);
  ASSERT_TRUE(git::runGit(config, {"init", "-q"}, empty.string()).ok());
  std::ofstream(empty / "a") << "x";
  ASSERT_TRUE(git::runGit(config, {"add", "--", "a"}, empty.string()).ok());
  // The diff is taken against HEAD, which names no commit yet, so even a staged file cannot be
  // compared.
  EXPECT_FALSE(git::diff(config, "a", Kind::added, empty.string()).ok());
  EXPECT_EQ(git::currentBranch(config, empty.string()), std::nullopt);
}

TEST_F(GitRepositoryTest, WorktreeIsCreatedListedAndRemoved) {
  vantrel::ManualRunLoop loop;
  GitSupport support(loop, config);
  auto worktrees = folder / "home" / ".pellmoor" / "worktrees";
  std::optional<GitResult<WorktreeInfo>> created;
  // The trailing "." checks that the result names the repository's root rather than the path
  // passed in. The worktrees folder does not exist yet, so creation has to make its parents.
  support.createWorktree((repo / ".").string(), "Add dark mode!", worktrees,
                         [&](GitResult<WorktreeInfo> r) { created.emplace(std::move(r)); });
  ASSERT_TRUE(loop.runUntil([&] { return created.has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(created->ok()) << created->error().description();
  const auto& info = created->value();
  EXPECT_EQ(info.repo, repo.string());
  EXPECT_EQ(info.branch.rfind("pellmoor/add-dark-mode-", 0), 0u);
  auto suffix = info.branch.substr(std::string("pellmoor/add-dark-mode-").size());
  EXPECT_EQ(suffix.size(), 6u);
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The folder takes the repository's name and then the branch without its "pellmoor/" prefix:
  // with suffix 3fa9c2 it ends in webapp/add-dark-mode-3fa9c2.
  EXPECT_EQ(info.path, (worktrees / "webapp" / ("add-dark-mode-" + suffix)).string());
  EXPECT_TRUE(fs::exists(fs::path(info.path) / "tracked.txt"));

  auto list = git::runGit(config, {"worktree", "list", "--porcelain"}, repo.string());
  ASSERT_TRUE(list.ok());
  // The newline in the search text stops a longer path from matching by its beginning.
  EXPECT_NE(list->find("worktree " + info.path + "\n"), std::string::npos) << *list;
  EXPECT_NE(list->find("branch refs/heads/" + info.branch + "\n"), std::string::npos) << *list;
  EXPECT_EQ(git::currentBranch(config, info.path), info.branch);

  // An edit to a tracked file makes git refuse to remove the worktree unless forced.
  std::ofstream(fs::path(info.path) / "tracked.txt") << "dirty\n";
  std::optional<GitResult<std::string>> removed;
  support.removeGitWorktree(info.repo, info.path, ForceRemoval::no,
                            [&](GitResult<std::string> r) { removed.emplace(std::move(r)); });
  ASSERT_TRUE(loop.runUntil([&] { return removed.has_value(); }, std::chrono::seconds(60)));
  ASSERT_FALSE(removed->ok()) << "a dirty worktree needs force";
  EXPECT_EQ(removed->error().kind(), GitError::Kind::uncommittedChanges);
  EXPECT_NE(removed->error().description().find("modified or untracked"), std::string::npos);
  // Without this reset the next wait would end at once on the earlier result.
  removed.reset();
  support.removeGitWorktree(info.repo, info.path, ForceRemoval::yes,
                            [&](GitResult<std::string> r) { removed.emplace(std::move(r)); });
  ASSERT_TRUE(loop.runUntil([&] { return removed.has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(removed->ok());
  EXPECT_FALSE(fs::exists(info.path));
  EXPECT_TRUE(run({"rev-parse", "--verify", "-q", info.branch})) << "the branch stays";

  std::optional<GitResult<WorktreeInfo>> refused;
  // "home" exists by now because the worktree was created beneath it, yet neither it nor a folder
  // above it is a repository.
  support.createWorktree((folder / "home").string(), "x", worktrees,
                         [&](GitResult<WorktreeInfo> r) { refused.emplace(std::move(r)); });
  ASSERT_TRUE(loop.runUntil([&] { return refused.has_value(); }, std::chrono::seconds(60)));
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().kind(), GitError::Kind::notARepository);
}

// Stand-in git programs: one shell script per behaviour.
class FakeGitTest : public ::testing::Test {
protected:
  // Each call overwrites the same script, so a configuration from an earlier call runs the newest
  // body.
  GitConfiguration fakeGit(const std::string& body) {
    auto path = folder / "git";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return GitConfiguration{path.string(), std::chrono::seconds(60)};
  }
  pellmoor::testing::TemporaryFolder folder;
};

TEST_F(FakeGitTest, FailureMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Text on standard error becomes the message. When there is none, the message is built from the
  // subcommand, alike for an exit code and a signal. The byte \377 is not valid UTF-8 and becomes
  // the replacement character, EF BF BD.
  const Case cases[] = {
      {"standard error, trimmed", "echo '  fatal: broken  ' >&2; exit 1", "fatal: broken"},
      {"silent failure", "exit 3", "git status failed"},
      {"killed by a signal", "kill -9 $$", "git status failed"},
      {"invalid UTF-8 on standard error", "printf 'bad \\377\\n' >&2; exit 1", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = git::runGit(fakeGit(c.body), {"status"}, "/");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), c.message);
  }
  auto missing = GitConfiguration{(folder / "no-git").string(), std::chrono::seconds(60)};
  auto result = git::runGit(missing, {"status"}, "/");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description(), "Could not run git: No such file or directory");
  // A git that cannot be started counts as "not a repository" here, so callers see a single kind
  // of failure.
  EXPECT_EQ(git::repositoryRoot(missing, "/").error().kind(), GitError::Kind::notARepository);
  EXPECT_EQ(git::currentBranch(missing, "/"), std::nullopt);
}

TEST_F(FakeGitTest, ArgumentsAndEnvironmentReachGit) {
  // Brackets around each argument show where it begins and ends, so a path split at its space
  // would be noticed.
  auto config = fakeGit(R"(for a in "$@"; do printf '[%s]' "$a"; done
printf '\n%s %s' "$GIT_TERMINAL_PROMPT" "$LC_ALL")");
  auto result = git::diff(config, "-p x", Kind::modified, "/some folder");
  ASSERT_TRUE(result.ok());
  // The folder goes to git through -C and need not exist for this script. A zero for
  // GIT_TERMINAL_PROMPT keeps git from waiting for credentials, and the C locale keeps its
  // messages untranslated.
  EXPECT_EQ(*result, "[-C][/some folder][diff][HEAD][--no-color][--][-p x]\n0 C");
}

TEST_F(FakeGitTest, BothPipesAreDrainedAndOutputIsCut) {
  // 1 MiB on standard error before anything on standard output: a reader of one pipe at a time
  // would stall here.
  auto config = fakeGit("head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                        "head -c 3000000 /dev/zero | tr '\\0' o");
  auto result = git::runGit(config, {"show"}, "/");
  ASSERT_TRUE(result.ok()) << result.error().description();
  // Output past the limit is cut without turning success into failure. Reading has to go on after
  // the cut: closing the pipe early would kill the last tr with SIGPIPE and make the script fail.
  EXPECT_EQ(result->size(), GitLimits::maxOutputBytes);
  EXPECT_EQ(result->find_first_not_of('o'), std::string::npos);
}

TEST_F(FakeGitTest, OnlyItsOwnChildIsReaped) {
  // Another part of the application has a child that ended and is not collected yet.
  pid_t other = 0;
  // posix_spawn wants pointers to non-const characters but does not change them.
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/true", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  // WNOWAIT waits for the child to end yet leaves it uncollected, so it is surely there to be
  // taken while git runs.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

  EXPECT_TRUE(git::runGit(fakeGit("exit 0"), {"status"}, "/").ok());
  // Waiting for any child inside runGit would have collected this one, and the call would then
  // return -1.
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), other)
      << "the other child was reaped by git support";
}

TEST_F(FakeGitTest, CommandThatHangsIsStoppedAtTheTimeLimit) {
  // With exec the sleep replaces the shell, so stopping the child stops the sleep too and no
  // grandchild keeps the pipes open.
  auto config = fakeGit("exec sleep 30");
  config.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto result = git::runGit(config, {"fetch"}, "/");
  // The bound lies between the 300 ms limit and the 30 s sleep, so a slow machine passes but
  // waiting for the sleep to end does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().description().rfind("git fetch did not finish", 0), 0u);
}

TEST_F(FakeGitTest, CompletionsArriveOnTheMainThread) {
  vantrel::ManualRunLoop loop;
  GitSupport support(loop, fakeGit("echo 'feature/x'"));
  // The outer optional tells whether the callback has come, the inner one whether there was a
  // branch.
  std::optional<std::optional<std::string>> branch;
  bool onLoop = false;
  support.gitCurrentBranch("/", [&](std::optional<std::string> b) {
    onLoop = loop.isCurrent();
    branch = std::move(b);
  });
  // The loop has not run yet, so a result here would mean the callback had bypassed it.
  EXPECT_FALSE(branch.has_value());
  ASSERT_TRUE(loop.runUntil([&] { return branch.has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(onLoop);
  // The newline that echo adds is trimmed from the name.
  EXPECT_EQ(*branch, "feature/x");
}

} // namespace
} // namespace tavrin
