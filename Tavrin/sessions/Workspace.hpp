// The workspace records kept in workspaces.json: a workspace of the sidebar with its layout
// (Workspace), what is kept of one pane to start it again (SavedPane), a closed workspace that
// can be reopened (ClosedWorkspace) and the whole file (WorkspaceSnapshot), with their JSON
// coding and its lenient and strict reading rules.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"
#include "Tavrin/sessions/PaneNode.hpp"
#include "Tavrin/sessions/WorktreeInfo.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tavrin {

struct Workspace {
  ossel::Uuid id;
  std::string title;
  std::string cwd;
  PaneNode layout;
  std::optional<ossel::Uuid> focused;
  bool isPinned = false;
  std::optional<ossel::WorkspaceColor> color;
  bool isUnread = false;
  std::optional<ossel::Uuid> folderId;
  std::optional<WorktreeInfo> worktree;

  bool operator==(const Workspace&) const = default;
};

// Read: "isPinned" and "isUnread" may be missing; "color" and "worktree" that do not read are
// dropped instead of failing the workspace.
constexpr std::string_view wireRecordName(ossel::WireTag<Workspace>) {
  return "Workspace";
}
void writeWire(ossel::WireWriter& w, const Workspace& workspace);
Workspace readWire(ossel::WireReader& r, ossel::WireTag<Workspace>);

struct SavedPane {
  ossel::Uuid id;
  std::string title;
  std::string cwd;
  ossel::AgentKind agent = ossel::AgentKind::shell;
  std::optional<ossel::Uuid> accountId;
  std::optional<std::string> claudeSessionId;
  std::optional<std::string> transcriptPath;
  std::optional<ossel::ClaudeLaunchOptions> launch;

  bool operator==(const SavedPane&) const = default;
};

constexpr std::string_view wireRecordName(ossel::WireTag<SavedPane>) {
  return "SavedPane";
}
constexpr auto wireFields(ossel::WireTag<SavedPane>) {
  return std::tuple{ossel::wireField("id", &SavedPane::id),
                    ossel::wireField("title", &SavedPane::title),
                    ossel::wireField("cwd", &SavedPane::cwd),
                    ossel::wireField("agent", &SavedPane::agent),
                    ossel::wireField("accountId", &SavedPane::accountId),
                    ossel::wireField("claudeSessionId", &SavedPane::claudeSessionId),
                    ossel::wireField("transcriptPath", &SavedPane::transcriptPath),
                    ossel::wireField("launch", &SavedPane::launch)};
}

struct ClosedWorkspace {
  Workspace workspace;
  std::vector<SavedPane> savedPanes; // in leaf order of the layout

  bool operator==(const ClosedWorkspace&) const = default;
};

constexpr std::string_view wireRecordName(ossel::WireTag<ClosedWorkspace>) {
  return "ClosedWorkspace";
}
constexpr auto wireFields(ossel::WireTag<ClosedWorkspace>) {
  return std::tuple{ossel::wireField("workspace", &ClosedWorkspace::workspace),
                    ossel::wireField("specs", &ClosedWorkspace::savedPanes)};
}

struct WorkspaceSnapshot {
  std::vector<Workspace> workspaces;
  std::vector<SavedPane> panes;
  std::optional<ossel::Uuid> selected;
  std::optional<std::vector<ossel::WorkspaceFolder>> folders;
  std::optional<std::vector<ossel::Uuid>> collapsedFolders;
  std::optional<std::vector<ClosedWorkspace>> recentlyClosed;

  bool operator==(const WorkspaceSnapshot&) const = default;
};

// Read: "recentlyClosed" that does not read as a whole becomes absent; every other failure
// fails the file.
constexpr std::string_view wireRecordName(ossel::WireTag<WorkspaceSnapshot>) {
  return "WorkspaceSnapshot";
}
void writeWire(ossel::WireWriter& w, const WorkspaceSnapshot& snapshot);
WorkspaceSnapshot readWire(ossel::WireReader& r, ossel::WireTag<WorkspaceSnapshot>);

// The sRGB colour, fully opaque, in which the sidebar draws a workspace or folder tag.
struct TagColor {
  double red;
  double green;
  double blue;
};
TagColor displayColor(ossel::WorkspaceColor color);

} // namespace tavrin
