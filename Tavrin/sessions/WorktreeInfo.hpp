// WorktreeInfo: the git worktree made for a workspace whose agent was isolated: the repository
// it came from, the worktree's folder and its branch. Kept in the workspace record and file.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <string>
#include <string_view>
#include <tuple>

namespace tavrin {

struct WorktreeInfo {
  std::string repo;
  std::string path;
  std::string branch;

  bool operator==(const WorktreeInfo&) const = default;
};

constexpr std::string_view wireRecordName(ossel::WireTag<WorktreeInfo>) {
  return "WorktreeInfo";
}
constexpr auto wireFields(ossel::WireTag<WorktreeInfo>) {
  return std::tuple{ossel::wireField("repo", &WorktreeInfo::repo),
                    ossel::wireField("path", &WorktreeInfo::path),
                    ossel::wireField("branch", &WorktreeInfo::branch)};
}

} // namespace tavrin
