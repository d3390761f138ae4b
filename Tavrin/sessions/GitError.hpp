// GitError: the one failure of git support; its description is what the user sees.
#pragma once

#include <string>

namespace tavrin {

class GitError {
public:
  // uncommittedChanges: git refused to remove a worktree holding modified or untracked files;
  // its description is git's message, as for failed.
  enum class Kind { failed, notARepository, uncommittedChanges };

  static GitError failed(std::string message) { return GitError(Kind::failed, std::move(message)); }
  static GitError uncommittedChanges(std::string message) {
    return GitError(Kind::uncommittedChanges, std::move(message));
  }
  static GitError notARepository() { return GitError(Kind::notARepository, {}); }

  Kind kind() const { return _kind; }
  std::string description() const {
    return _kind == Kind::notARepository ? "This folder isn't inside a git repository." : _message;
  }

  bool operator==(const GitError&) const = default;

private:
  GitError(Kind kind, std::string message) : _kind(kind), _message(std::move(message)) {}

  Kind _kind;
  std::string _message;
};

} // namespace tavrin
