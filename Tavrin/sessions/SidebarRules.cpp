// SidebarRules: the sidebar's lists, counts and menu conditions over the session manager.
#include "Tavrin/sessions/SidebarRules.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WorkspaceOrder.hpp"

#include <algorithm>
#include <cassert>
#include <unordered_set>

namespace tavrin {

using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;

// The layout's leaves drive the result, not the session map, so the order is that of the panes on
// screen. The records are copies: later changes in the manager do not reach them.
std::vector<AgentSession> paneSessions(const SessionManager& manager, const Workspace& workspace) {
  std::vector<AgentSession> out;
  const auto& sessions = manager.sessions();
  for (const Uuid& id : workspace.layout.leafIds()) {
    // A leaf may have no record; it is skipped, so the result can be shorter than the layout's
    // list of leaves and must not be indexed in parallel with it.
    auto found = sessions.find(id);
    if (found != sessions.end()) out.push_back(found->second);
  }
  return out;
}

std::optional<AgentSession> latestSession(const std::vector<AgentSession>& sessions) {
  const AgentSession* latest = nullptr;
  // The strict comparison keeps the earlier record on a tie: update times 5, 9, 9 give the second
  // record. The pointer refers into the argument, which is why a copy is returned.
  for (const auto& session : sessions)
    if (!latest || session.updatedAt() > latest->updatedAt()) latest = &session;
  if (!latest) return std::nullopt;
  return *latest;
}

std::vector<std::string> searchTexts(const SessionManager& manager, const Workspace& workspace) {
  const auto sessions = paneSessions(manager, workspace);
  std::vector<std::string> texts;
  // Upper bound: the folder, plus at most a branch and a title per pane, so three panes need no
  // more than 7 entries.
  texts.reserve(1 + 2 * sessions.size());
  texts.push_back(workspace.cwd);
  // Two passes, so that every branch comes before the first title; a single loop would interleave
  // them.
  for (const auto& session : sessions)
    if (session.gitBranch()) texts.push_back(*session.gitBranch());
  for (const auto& session : sessions) texts.push_back(session.title());
  return texts;
}

// Works on ranks and positions first and copies workspaces only once the order is settled. A
// workspace must pass the scope before its search texts are gathered and ranked.
std::vector<Workspace> filteredWorkspaces(const SessionManager& manager, std::string_view query,
                                          ossel::WorkspaceScope scope) {
  struct Ranked {
    int rank;
    std::size_t position;
  };
  const auto& workspaces = manager.workspaces();
  std::vector<Ranked> kept;
  for (std::size_t position = 0; position < workspaces.size(); ++position) {
    const Workspace& workspace = workspaces[position];
    // One status per pane that has a record; a workspace without such panes hands the scope test
    // an empty list.
    std::vector<AgentStatus> statuses;
    for (const auto& session : paneSessions(manager, workspace))
      statuses.push_back(session.status());
    if (!ossel::WorkspaceFilter::includes(scope, statuses)) continue;
    const auto others = searchTexts(manager, workspace);
    if (auto rank = ossel::WorkspaceFilter::rank(query, workspace.title, others))
      kept.push_back({*rank, position});
  }
  // std::sort is not stable, so the position has to break ties. Rank and position pairs (2, 0),
  // (1, 3), (1, 1) come out as positions 1, 3, 0.
  std::sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.position < b.position;
  });
  std::vector<Workspace> out;
  out.reserve(kept.size());
  for (const auto& entry : kept) out.push_back(workspaces[entry.position]);
  return out;
}

bool isFiltering(std::string_view query, ossel::WorkspaceScope scope) {
  // Blanks alone do not filter; a line break does.
  return scope != ossel::WorkspaceScope::all || !ossel::text::trimWhitespace(query).empty();
}

// Compares against the same name table that storedScope reads, indexed by the enumerator's value,
// so a stored scope reads back as itself as long as table and enumerators keep the same order.
ossel::WorkspaceScope scopeFromStored(std::string_view stored) {
  const auto names = wireNames(ossel::WireTag<ossel::WorkspaceScope>{});
  for (auto scope : ossel::kWorkspaceScopes)
    if (names[static_cast<std::size_t>(scope)] == stored) return scope;
  return ossel::WorkspaceScope::all;
}

std::string_view storedScope(ossel::WorkspaceScope scope) {
  return wireNames(ossel::WireTag<ossel::WorkspaceScope>{})[static_cast<std::size_t>(scope)];
}

SidebarSections SidebarSections::make(const std::vector<Workspace>& workspaces,
                                      const std::vector<ossel::WorkspaceFolder>& folders) {
  // The ids of existing folders, so that a workspace pointing at a deleted folder falls through to
  // the loose lists instead of vanishing from the sidebar.
  std::unordered_set<Uuid> known;
  for (const auto& folder : folders) known.insert(folder.id);
  SidebarSections sections;
  // Each workspace is copied once, into the one section it belongs to.
  for (std::size_t k = 0; k < workspaces.size(); ++k) {
    const Workspace& w = workspaces[k];
    if (w.folderId && known.contains(*w.folderId)) continue;
    (w.isPinned ? sections.pinnedLoose : sections.loose)
        .push_back({w, static_cast<std::int64_t>(k)});
  }
  // Groups follow the order of the folder list, and a folder without workspaces still gets an
  // empty group. Inside a group pinning plays no part: entries stay in list order, each with its
  // index in the full list.
  sections.folders.reserve(folders.size());
  for (const auto& folder : folders) {
    FolderGroup group{folder, {}};
    for (std::size_t k = 0; k < workspaces.size(); ++k)
      if (workspaces[k].folderId == folder.id)
        group.entries.push_back({workspaces[k], static_cast<std::int64_t>(k)});
    sections.folders.push_back(std::move(group));
  }
  return sections;
}

FooterCounts footerCounts(const SessionManager& manager) {
  FooterCounts counts;
  // The panes of allSessions, without copying their records.
  const auto& sessions = manager.sessions();
  for (const Workspace& workspace : manager.workspaces())
    workspace.layout.forEachLeaf([&](const Uuid& id) {
      // Returning from the lambda skips just this leaf. A pane without a record counts nowhere,
      // not even in the total.
      auto found = sessions.find(id);
      if (found == sessions.end()) return;
      ++counts.panes;
      if (found->second.status() == AgentStatus::running) ++counts.running;
      if (found->second.status() == AgentStatus::waitingPermission) ++counts.waitingPermission;
    });
  // This number counts workspaces, while the other three count panes.
  counts.finished =
      static_cast<std::int64_t>(manager.finishedWorkspaceIds(manager.workspaces()).size());
  return counts;
}

// 0 is also the first workspace's place, so the result alone does not tell whether the id was
// found.
std::int64_t workspacePosition(const std::vector<Workspace>& workspaces, const Uuid& id) {
  for (std::size_t i = 0; i < workspaces.size(); ++i)
    if (workspaces[i].id == id) return static_cast<std::int64_t>(i);
  return 0;
}

// Carries out the move on a copy of the order and compares ids, so the menu follows the same rules
// as the move itself. The slot passed for each workspace holds its folder and pinning.
bool canMove(const std::vector<Workspace>& workspaces, std::int64_t position,
             ossel::WorkspaceMove move) {
  const auto moved =
      ossel::WorkspaceOrder::moving(workspaces, position, move, [](const Workspace& w) {
        return ossel::WorkspaceSlot{w.folderId, w.isPinned};
      });
  return !std::equal(moved.begin(), moved.end(), workspaces.begin(), workspaces.end(),
                     [](const Workspace& a, const Workspace& b) { return a.id == b.id; });
}

// Positions start at 0: with three workspaces, position 2 has none below it (2 < 2 fails) and
// position 0 none above.
bool canClose(std::int64_t count, std::int64_t position, ossel::WorkspaceCloseScope scope) {
  switch (scope) {
  case ossel::WorkspaceCloseScope::thisOne:
  case ossel::WorkspaceCloseScope::finished:
    return true;
  case ossel::WorkspaceCloseScope::others:
    return count >= 2;
  case ossel::WorkspaceCloseScope::below:
    return position < count - 1;
  case ossel::WorkspaceCloseScope::above:
    return position > 0;
  }
  return false;
}

std::int64_t folderPosition(const std::vector<ossel::WorkspaceFolder>& folders, const Uuid& id) {
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].id == id) return static_cast<std::int64_t>(i);
  return 0;
}

// Judges each workspace by its combined status, so one with several waiting panes still counts
// once.
std::int64_t needYouCount(const SessionManager& manager, const std::vector<Workspace>& workspaces) {
  return std::count_if(workspaces.begin(), workspaces.end(), [&](const Workspace& workspace) {
    const auto status = manager.workspaceStatus(workspace);
    return status == AgentStatus::waitingPermission || status == AgentStatus::waitingInput ||
           status == AgentStatus::error;
  });
}

bool hasUnread(const std::vector<Workspace>& workspaces) {
  return std::any_of(workspaces.begin(), workspaces.end(),
                     [](const Workspace& w) { return w.isUnread; });
}

// An id that occurs twice is returned twice.
std::vector<Uuid> droppedWorkspaceIds(const std::vector<std::string>& texts) {
  std::vector<Uuid> ids;
  for (const auto& text : texts) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      auto line = ossel::text::trimWhitespaceAndNewlines(rest.substr(0, end));
      if (auto id = Uuid::parse(line)) ids.push_back(*id);
      // Needed to end the loop after the last line: npos + 1 wraps to 0, which would remove
      // nothing and repeat the line forever.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return ids;
}

std::string abbreviatedFolder(std::string_view folder, std::string_view home) {
  // An empty home would match as a prefix of every absolute path and turn "/etc" into "~/etc"; a
  // home of "/" would show the root as "~".
  if (home.empty() || home == "/") return std::string(folder);
  if (folder == home) return "~";
  // The character after the prefix must be a slash: with home "/home/u", "/home/u/src" becomes
  // "~/src" but "/home/user2" stays whole. The size test comes first and keeps that index in
  // range.
  if (folder.size() > home.size() && folder.substr(0, home.size()) == home &&
      folder[home.size()] == '/')
    return "~" + std::string(folder.substr(home.size()));
  return std::string(folder);
}

void removeWorktree(SessionManager& manager, const GitSupport& git, const Uuid& workspaceId,
                    ForceRemoval force, std::function<void(std::optional<GitError>)> done) {
  assert(manager.mainThread().isCurrent());
  const auto& workspaces = manager.workspaces();
  auto found = std::find_if(workspaces.begin(), workspaces.end(),
                            [&](const Workspace& w) { return w.id == workspaceId; });
  if (found == workspaces.end() || !found->worktree) return;
  // Copied because the list may change before git answers; the callback compares against this
  // value and must not hold on to the list's element.
  const WorktreeInfo worktree = *found->worktree;
  git.removeGitWorktree(worktree.repo, worktree.path, force,
                        [&manager, workspaceId, worktree, done = std::move(done)](auto result) {
                          if (!result) {
                            // On failure the workspace and its panes stay open.
                            if (done) done(result.error());
                            return;
                          }
                          // Only the workspace that still has this worktree closes.
                          for (const auto& w : manager.workspaces())
                            if (w.id == workspaceId && w.worktree == worktree) {
                              // Closing may change the list being walked, so the loop must stop
                              // right after it. The id passed is the callback's own copy, not one
                              // inside the list.
                              manager.closeWorkspace(workspaceId);
                              break;
                            }
                          // Reports git's success even if no workspace was closed, because it had
                          // gone or has another worktree by now.
                          if (done) done(std::nullopt);
                        });
}

} // namespace tavrin
