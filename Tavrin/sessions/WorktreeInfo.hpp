// WorktreeInfo: the git worktree made for a workspace whose agent was isolated from the user's
// own checkout; kept in the workspace record and its file.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <string>

namespace tavrin {

struct WorktreeInfo {
  std::string repo;   // root of the main checkout
  std::string path;   // the worktree folder
  std::string branch; // with its "pellmoor/" prefix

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
