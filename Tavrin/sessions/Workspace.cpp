// The workspace records' JSON coding.
#include "Tavrin/sessions/Workspace.hpp"

namespace tavrin {

using ossel::Uuid;

// Codes a workspace and the whole snapshot as JSON, field by field, and maps tag colours to
// drawing values. Each key is spelled once in a writer and once in its reader, so the two must
// change together. The readers choose per field how a bad value counts: required stops the read,
// while tolerant leaves the field empty.
void writeWire(ossel::WireWriter& w, const Workspace& v) {
  w.put("id", v.id);
  w.put("title", v.title);
  w.put("cwd", v.cwd);
  w.put("layout", v.layout);
  w.put("focused", v.focused);
  w.put("isPinned", v.isPinned);
  w.put("color", v.color);
  w.put("isUnread", v.isUnread);
  w.put("folderId", v.folderId);
  w.put("worktree", v.worktree);
}

Workspace readWire(ossel::WireReader& r, ossel::WireTag<Workspace>) {
  Workspace v;
  v.id = r.required<Uuid>("id");
  v.title = r.required<std::string>("title");
  v.cwd = r.required<std::string>("cwd");
  v.layout = r.required<PaneNode>("layout");
  v.focused = r.optional<Uuid>("focused");
  v.isPinned = r.optionalOr<bool>("isPinned", false);
  // A later version may name colours or describe worktrees this one cannot read.
  v.color = r.tolerant<ossel::WorkspaceColor>("color");
  v.isUnread = r.optionalOr<bool>("isUnread", false);
  v.folderId = r.optional<Uuid>("folderId");
  v.worktree = r.tolerant<WorktreeInfo>("worktree");
  return v;
}

void writeWire(ossel::WireWriter& w, const WorkspaceSnapshot& v) {
  w.put("workspaces", v.workspaces);
  w.put("panes", v.panes);
  w.put("selected", v.selected);
  w.put("folders", v.folders);
  w.put("collapsedFolders", v.collapsedFolders);
  w.put("recentlyClosed", v.recentlyClosed);
}

// Strictness nests: a workspace without "cwd" fails the whole snapshot, while one whose "color"
// does not read still loads, just without a tag colour.
WorkspaceSnapshot readWire(ossel::WireReader& r, ossel::WireTag<WorkspaceSnapshot>) {
  WorkspaceSnapshot v;
  v.workspaces = r.required<std::vector<Workspace>>("workspaces");
  v.panes = r.required<std::vector<SavedPane>>("panes");
  v.selected = r.optional<Uuid>("selected");
  // Absent folder lists stay empty optionals, so a file without the key remains distinct from one
  // holding an empty list.
  v.folders = r.optional<std::vector<ossel::WorkspaceFolder>>("folders");
  v.collapsedFolders = r.optional<std::vector<Uuid>>("collapsedFolders");
  // One unreadable entry drops the whole list; the rest of the file still loads.
  v.recentlyClosed = r.tolerant<std::vector<ClosedWorkspace>>("recentlyClosed");
  return v;
}

TagColor displayColor(ossel::WorkspaceColor color) {
  using C = ossel::WorkspaceColor;
  switch (color) {
  case C::red:
    return {0.97, 0.44, 0.44};
  case C::orange:
    return {0.98, 0.62, 0.27};
  case C::yellow:
    return {0.98, 0.83, 0.30};
  case C::green:
    return {0.29, 0.84, 0.53};
  case C::teal:
    return {0.31, 0.82, 0.77};
  case C::blue:
    return {0.38, 0.60, 0.98};
  case C::purple:
    return {0.69, 0.55, 0.98};
  case C::pink:
    return {0.96, 0.50, 0.75};
  }
  // The switch has no default label, so a value outside the enumerators ends here and gets the
  // same colour as red.
  return {0.97, 0.44, 0.44};
}

} // namespace tavrin
