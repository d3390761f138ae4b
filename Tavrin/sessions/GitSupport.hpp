// Git support: the one place that runs git. Finding a folder's repository, its changed files,
// the diff of one file, the current branch, and creating and removing the worktree an agent
// can be isolated in. Every operation runs on a background thread and hands its result to the
// main-thread executor; nothing here keeps state between calls.
//
// Every git child gets "--" before paths, a time limit, both output pipes drained together,
// and is reaped by its own process id.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Tavrin/sessions/ChangedFile.hpp"
#include "Tavrin/sessions/GitError.hpp"
#include "Tavrin/sessions/WorktreeInfo.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

template <class T> using GitResult = ossel::Result<T, GitError>;
template <class T> using GitCompletion = std::function<void(GitResult<T>)>;

enum class ForceRemoval { no, yes };

// Where git lives and how long one command may take; tests point it elsewhere.
struct GitConfiguration {
  std::string gitPath = "/usr/bin/git";
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct GitLimits {
  static constexpr std::size_t maxOutputBytes = 2'097'152;
  static constexpr std::uintmax_t maxPreviewBytes = 262'144;
};

// Blocking forms, for code already on a background thread. Each one runs at most one git child.
namespace git {

GitResult<std::string> runGit(const GitConfiguration& config, const std::vector<std::string>& args,
                              const std::string& folder);
GitResult<std::string> repositoryRoot(const GitConfiguration& config, const std::string& folder);
GitResult<std::vector<ChangedFile>> status(const GitConfiguration& config,
                                           const std::string& folder);
GitResult<std::string> diff(const GitConfiguration& config, const std::string& path,
                            ChangedFile::Kind kind, const std::string& folder);
std::optional<std::string> currentBranch(const GitConfiguration& config, const std::string& folder);
GitResult<WorktreeInfo> createWorktree(const GitConfiguration& config, const std::string& folder,
                                       std::string_view title,
                                       const std::filesystem::path& worktreesRoot);
GitResult<std::string> removeWorktree(const GitConfiguration& config, const std::string& repoRoot,
                                      const std::string& worktreePath, ForceRemoval force);

// The preview shown for an untracked file (no git involved; symbolic links are not followed).
std::string untrackedPreview(const std::filesystem::path& file);
// A byte count in decimal units: "0 bytes", "1 byte", "999 bytes", "312 KB", "1.5 MB", "2.25 GB".
std::string formatByteCount(std::uintmax_t bytes);

} // namespace git

// git status --porcelain=v1 -z output as changed files, in git's order.
std::vector<ChangedFile> parseGitStatus(std::string_view status);
// "pellmoor/" + a slug of the title (at most 32 characters, "agent" when empty) + "-" + suffix.
std::string worktreeBranchName(std::string_view title, std::string_view suffix);

// The asynchronous operations: completions run on `mainThread`. The caller keeps its own weak
// guard in the completion if it may be gone by then. The executor must outlive this object,
// whose destructor waits for the git commands still running (each ends within the time limit).
class GitSupport {
public:
  explicit GitSupport(vantrel::Executor& mainThread, GitConfiguration config = {});
  ~GitSupport();
  GitSupport(const GitSupport&) = delete;
  GitSupport& operator=(const GitSupport&) = delete;

  void runGit(std::vector<std::string> args, std::string folder,
              GitCompletion<std::string> done) const;
  void gitRepositoryRoot(std::string folder, GitCompletion<std::string> done) const;
  void gitStatus(std::string folder, GitCompletion<std::vector<ChangedFile>> done) const;
  void gitDiff(std::string path, ChangedFile::Kind kind, std::string folder,
               GitCompletion<std::string> done) const;
  void gitCurrentBranch(std::string folder,
                        std::function<void(std::optional<std::string>)> done) const;
  void createWorktree(std::string folder, std::string title, std::filesystem::path worktreesRoot,
                      GitCompletion<WorktreeInfo> done) const;
  void removeGitWorktree(std::string repoRoot, std::string worktreePath, ForceRemoval force,
                         GitCompletion<std::string> done) const;

  const GitConfiguration& configuration() const { return _config; }

private:
  template <class T> void inBackground(std::function<T()> work, std::function<void(T)> done) const;

  struct InFlight;

  vantrel::Executor& _mainThread;
  GitConfiguration _config;
  std::shared_ptr<InFlight> _inFlight;
};

} // namespace tavrin
