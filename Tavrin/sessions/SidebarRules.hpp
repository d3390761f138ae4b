// SidebarRules: what the sidebar shows and allows, worked out from the session manager without
// widgets: the texts a search may match, the filtered and ranked list, the grouped sections,
// the footer's counts, which moves and closes a workspace's menu offers, the ids a drop
// carries, and removing a workspace's git worktree. Main thread; nothing here is cached.
#pragma once

#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WorkspaceFilter.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sessions/Workspace.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The further texts a query may match besides the title: the folder, then each pane's git
// branch, then each pane's title (panes in layout order, those without a record skipped).
std::vector<std::string> searchTexts(const SessionManager& manager, const Workspace& workspace);

// The workspaces in scope that the query matches, best rank first, equal ranks in list order.
std::vector<Workspace> filteredWorkspaces(const SessionManager& manager, std::string_view query,
                                          ossel::WorkspaceScope scope);

// Whether the sidebar shows the filtered list: a scope other than all, or a query that is not
// blank (line breaks count as text).
bool isFiltering(std::string_view query, ossel::WorkspaceScope scope);

// The scope setting: its key, and the stored text read back (anything unknown is all).
inline constexpr std::string_view sidebarScopeKey = "sidebarScope";
ossel::WorkspaceScope scopeFromStored(std::string_view stored);
std::string_view storedScope(ossel::WorkspaceScope scope);

// The sectioned list: pinned loose workspaces, one group per folder, unpinned loose ones. A
// workspace whose folder no longer exists is loose. Each entry keeps its place in the full list.
struct SidebarSections {
  struct Entry {
    Workspace workspace;
    std::int64_t index = 0;
  };
  struct FolderGroup {
    ossel::WorkspaceFolder folder;
    std::vector<Entry> entries;
  };

  std::vector<Entry> pinnedLoose;
  std::vector<FolderGroup> folders;
  std::vector<Entry> loose;

  static SidebarSections make(const std::vector<Workspace>& workspaces,
                              const std::vector<ossel::WorkspaceFolder>& folders);
};

// The footer's numbers: running agents, agents waiting for a permission answer, all panes, and
// finished workspaces.
struct FooterCounts {
  std::int64_t running = 0;
  std::int64_t waitingPermission = 0;
  std::int64_t panes = 0;
  std::int64_t finished = 0;
  bool operator==(const FooterCounts&) const = default;
};
FooterCounts footerCounts(const SessionManager& manager);

// A workspace's place in the list; 0 when it is not there.
std::int64_t workspacePosition(const std::vector<Workspace>& workspaces, const ossel::Uuid& id);
// Whether the move changes the order (peers share folder and pinning).
bool canMove(const std::vector<Workspace>& workspaces, std::int64_t position,
             ossel::WorkspaceMove move);
// Whether a close with this scope has anything to close.
bool canClose(std::int64_t count, std::int64_t position, ossel::WorkspaceCloseScope scope);
// A folder's place among the folders; 0 when it is not there.
std::int64_t folderPosition(const std::vector<ossel::WorkspaceFolder>& folders,
                            const ossel::Uuid& id);

// Folder headers: how many workspaces need the user, and whether any is unread.
std::int64_t needYouCount(const SessionManager& manager, const std::vector<Workspace>& workspaces);
bool hasUnread(const std::vector<Workspace>& workspaces);

// The ids a drop carries, in order: one per text (lines of a text count as texts) that is a
// UUID; everything else is skipped.
std::vector<ossel::Uuid> droppedWorkspaceIds(const std::vector<std::string>& texts);

// The row's folder text: the home folder as "~", a folder inside it as "~/…", others as given.
std::string abbreviatedFolder(std::string_view folder, std::string_view home);

// A workspace's pane records in layout order, and the one updated last (the first of equals).
std::vector<ossel::AgentSession> paneSessions(const SessionManager& manager,
                                              const Workspace& workspace);
std::optional<ossel::AgentSession> latestSession(const std::vector<ossel::AgentSession>& sessions);

// Runs `git worktree remove` (forced or not) for the workspace's worktree; on success closes
// the workspace's panes. `done` gets the git failure, or nothing on success; it is not called
// when the workspace is missing or has no worktree. The worktree is the one the workspace has
// when this is called; a workspace gone by the time git answers is left alone. The manager must
// outlive the answer.
void removeWorktree(SessionManager& manager, const GitSupport& git, const ossel::Uuid& workspaceId,
                    ForceRemoval force, std::function<void(std::optional<GitError>)> done);

} // namespace tavrin
