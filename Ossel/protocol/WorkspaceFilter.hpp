// WorkspaceScope and WorkspaceFilter: the sidebar's scope chips and search, and the tests by
// which the session manager decides that a workspace has finished. Pure functions over plain
// values handed in by the caller; nothing here knows the workspace type.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

enum class WorkspaceScope : std::uint8_t { all, needsMe, running };
constexpr std::array<std::string_view, 3> wireNames(WireTag<WorkspaceScope>) {
  return {"all", "needsMe", "running"};
}
inline constexpr std::array kWorkspaceScopes{WorkspaceScope::all, WorkspaceScope::needsMe,
                                             WorkspaceScope::running};
// "All", "Needs Me", "Running".
std::string_view label(WorkspaceScope scope);

struct WorkspaceFilter {
  // Whether a workspace with panes in these statuses shows under the scope.
  static bool includes(WorkspaceScope scope, std::span<const AgentStatus> statuses);
  // 0: the title starts with the query; 1: every query word is in the title; 2: every word is
  // in the title or the other texts; absent: no match. An empty query ranks 0.
  static std::optional<int> rank(std::string_view query, std::string_view title,
                                 std::span<const std::string> others);
  // Whether every word of the query occurs in at least one of the texts (case and
  // diacritics folded). A query without words matches everything.
  static bool matches(std::string_view query, std::span<const std::string> texts);

  // An ended pane is done unless it ended in error: that one still needs the user.
  static bool paneIsDone(AgentStatus status, bool exited) {
    return status == AgentStatus::done || (exited && status != AgentStatus::error);
  }
  // Unpinned, with at least one pane, every pane done.
  static bool isFinished(bool isPinned, const std::vector<bool>& panesDone);
  // The same from counts: `panes` panes, `panesDone` of them done.
  static bool isFinished(bool isPinned, std::size_t panes, std::size_t panesDone) {
    return !isPinned && panes > 0 && panesDone == panes;
  }
};

} // namespace ossel
