// The sidebar's workspace and folder commands: pin, colour, unread mark, moves, closes in
// groups, folders, collapsing and drag and drop. Commands come unchecked from the sidebar and
// from phones; an id that names nothing does nothing.
#include "Ossel/protocol/WorkspaceOrder.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>

namespace tavrin {

namespace {

using ossel::FolderCommand;
using ossel::Uuid;
using ossel::WorkspaceCommand;

// Applies each command to the stored workspace and folder lists by copying a list, changing the
// copy and handing it back through setWorkspaces or setFolders. Commands are variants: std::visit
// picks the matching lambda from an Overloaded set, and an alternative that no lambda accepts does
// not compile. Ids are turned into indexes first, and an index holds only until its list changes.
// Edits that touch folders, pins or drag order call arrangeWorkspaces once the new lists are
// stored, and save comes after that.
template <class... Cases> struct Overloaded : Cases... { using Cases::operator()...; };
// Lets Overloaded{...} deduce its base types from the lambdas, whose types have no name to write.
template <class... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

} // namespace

// The result is a position in the current _folders, so look it up again after setFolders.
std::optional<std::size_t> SessionManager::indexOfFolder(const Uuid& id) const {
  for (std::size_t i = 0; i < _folders.size(); ++i)
    if (_folders[i].id == id) return i;
  return std::nullopt;
}

// The edit runs on a copy, so nothing stored changes until the result has been compared with the
// original.
void SessionManager::updateWorkspace(const Uuid& workspaceId,
                                     const std::function<void(Workspace&)>& edit) {
  auto index = indexOfWorkspace(workspaceId);
  if (!index) return;
  // A reference into the live list: read it only before replaceWorkspace or setWorkspaces runs
  // below.
  const Workspace& stored = _workspaces[*index];
  Workspace changed = stored;
  edit(changed);
  // A repeated command, such as pinning what is already pinned, ends here without a save.
  if (changed == stored) return;
  // Only a change of pin moves the workspace in the list; any other edit leaves it in place.
  if (changed.isPinned == stored.isPinned) {
    replaceWorkspace(changed);
  } else {
    // A newly pinned workspace ends the pinned run, a newly unpinned one starts the other.
    std::vector<Workspace> list;
    for (const Workspace& w : _workspaces)
      if (w.id != workspaceId && w.isPinned) list.push_back(w);
    // One position serves both directions. With A and B pinned and C and D not, pinning D gives A,
    // B, D, C, and unpinning A gives B, A, C, D.
    list.push_back(changed);
    for (const Workspace& w : _workspaces)
      if (w.id != workspaceId && !w.isPinned) list.push_back(w);
    setWorkspaces(std::move(list));
    arrangeWorkspaces();
  }
  save();
}

void SessionManager::applyWorkspaceAction(const WorkspaceCommand& command,
                                          const Uuid& workspaceId) {
  auto index = indexOfWorkspace(workspaceId);
  // This covers every command, even closing the finished workspaces, which otherwise makes no use
  // of the index.
  if (!index) return;
  std::visit(Overloaded{
                 [&](const WorkspaceCommand::Pin& pin) {
                   updateWorkspace(workspaceId, [&](Workspace& w) { w.isPinned = pin.pinned; });
                 },
                 [&](const WorkspaceCommand::Color& color) {
                   updateWorkspace(workspaceId, [&](Workspace& w) { w.color = color.color; });
                 },
                 [&](const WorkspaceCommand::MarkUnread& mark) {
                   updateWorkspace(workspaceId, [&](Workspace& w) { w.isUnread = mark.unread; });
                 },
                 [&](const WorkspaceCommand::Move& move) {
                   // The callback hands over the folder and pin state as the key to compare
                   // workspaces by; the folder move further down gives all folders the same key.
                   setWorkspaces(ossel::WorkspaceOrder::moving(
                       _workspaces, static_cast<std::int64_t>(*index), move.direction,
                       [](const Workspace& w) {
                         return ossel::WorkspaceSlot{w.folderId, w.isPinned};
                       }));
                   save();
                 },
                 [&](const WorkspaceCommand::Close& close) {
                   if (close.scope == ossel::WorkspaceCloseScope::finished) {
                     closeFinishedWorkspaces();
                     return;
                   }
                   // Ids first: every close changes the list.
                   std::vector<Uuid> ids;
                   // The answer comes as positions, which are good only for the list as it is now,
                   // so they become ids before the first close.
                   for (std::int64_t i : ossel::WorkspaceOrder::closing(
                            static_cast<std::int64_t>(_workspaces.size()),
                            static_cast<std::int64_t>(*index), close.scope))
                     ids.push_back(_workspaces[static_cast<std::size_t>(i)].id);
                   for (const Uuid& id : ids) closeWorkspace(id);
                 },
                 [&](const WorkspaceCommand::MoveToFolder& move) {
                   // No folder id is a valid request and takes the workspace out of its folder; an
                   // id must name an existing folder, or the workspace would point at nothing.
                   if (move.folderId && !indexOfFolder(*move.folderId)) return;
                   // Without this, a move to the folder it is already in would send the workspace
                   // to the end of the list.
                   if (_workspaces[*index].folderId == move.folderId) return;
                   Workspace moved = _workspaces[*index];
                   moved.folderId = move.folderId;
                   std::vector<Workspace> list;
                   for (const Workspace& w : _workspaces)
                     if (w.id != workspaceId) list.push_back(w);
                   // Added last, it follows the folder's present members: with A and C in the
                   // folder and B outside, moving B in gives A, C, B.
                   list.push_back(moved);
                   setWorkspaces(std::move(list));
                   arrangeWorkspaces();
                   save();
                 },
             },
             command.value);
}

// A missing index is no error up front: Create needs an id not yet in use, while the other
// commands need an existing folder, so each case checks for itself.
void SessionManager::applyFolderAction(const FolderCommand& command, const Uuid& folderId) {
  const auto index = indexOfFolder(folderId);
  std::visit(Overloaded{
                 [&](const FolderCommand::Create& create) {
                   // A repeated Create neither renames the existing folder nor adds members to it.
                   if (index) return;
                   auto name = ossel::WorkspaceFolder::sanitizedName(create.name);
                   if (!name) return;
                   std::vector<ossel::WorkspaceFolder> folders = _folders;
                   folders.emplace_back(folderId, *name, std::nullopt);
                   setFolders(std::move(folders));
                   std::vector<Workspace> list = _workspaces;
                   // Listed workspaces leave whatever folder they were in; listed ids that match
                   // no workspace are passed over.
                   for (Workspace& w : list)
                     if (std::find(create.workspaceIds.begin(), create.workspaceIds.end(), w.id) !=
                         create.workspaceIds.end())
                       w.folderId = folderId;
                   setWorkspaces(std::move(list));
                   arrangeWorkspaces();
                   save();
                 },
                 [&](const FolderCommand::Rename& rename) {
                   if (!index) return;
                   auto name = ossel::WorkspaceFolder::sanitizedName(rename.name);
                   if (!name) return;
                   std::vector<ossel::WorkspaceFolder> folders = _folders;
                   folders[*index] = folders[*index].with(std::string_view(*name));
                   setFolders(std::move(folders));
                   arrangeWorkspaces();
                   save();
                 },
                 [&](const FolderCommand::Color& color) {
                   if (!index) return;
                   std::vector<ossel::WorkspaceFolder> folders = _folders;
                   // The first argument is the name, left empty here because only the colour is
                   // being set.
                   folders[*index] = folders[*index].with(std::nullopt, color.color);
                   setFolders(std::move(folders));
                   arrangeWorkspaces();
                   save();
                 },
                 [&](const FolderCommand::Move& move) {
                   if (!index) return;
                   // Every folder is a peer of every other.
                   setFolders(ossel::WorkspaceOrder::moving(
                       _folders, static_cast<std::int64_t>(*index), move.direction,
                       [](const ossel::WorkspaceFolder&) { return 0; }));
                   arrangeWorkspaces();
                   save();
                 },
                 [&](const FolderCommand::Delete& remove) {
                   if (!index) return;
                   // Collected while folderId still marks the members; once it is cleared below,
                   // nothing tells them from other workspaces.
                   std::vector<Uuid> members;
                   for (const Workspace& w : _workspaces)
                     if (w.folderId == folderId) members.push_back(w.id);
                   std::vector<ossel::WorkspaceFolder> folders = _folders;
                   folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(*index));
                   setFolders(std::move(folders));
                   std::set<Uuid> collapsed = _collapsedFolderIds;
                   // Otherwise a folder created later with the same id would start out collapsed.
                   collapsed.erase(folderId);
                   setCollapsedFolderIds(std::move(collapsed));
                   // Cleared before closing, so the closed ones are remembered without the folder.
                   std::vector<Workspace> list = _workspaces;
                   // Members that are not to be closed stay in the list, outside any folder.
                   for (Workspace& w : list)
                     if (w.folderId == folderId) w.folderId.reset();
                   setWorkspaces(std::move(list));
                   if (remove.closeWorkspaces)
                     for (const Uuid& id : members) closeWorkspace(id);
                   arrangeWorkspaces();
                   save();
                 },
             },
             command.value);
}

// Unknown folders are refused, so the set gains no id without a folder. Setting the state it
// already has changes nothing but still saves.
void SessionManager::setFolderCollapsed(bool collapsed, const Uuid& folderId) {
  if (!indexOfFolder(folderId)) return;
  std::set<Uuid> ids = _collapsedFolderIds;
  if (collapsed)
    ids.insert(folderId);
  else
    ids.erase(folderId);
  setCollapsedFolderIds(std::move(ids));
  save();
}

// Puts the dragged workspace directly before the target, whichever way it travels. From A, B, C,
// D, dropping A on C gives B, A, C, D, and dropping D on B gives A, D, B, C.
void SessionManager::moveWorkspace(const Uuid& dragged, const Uuid& target) {
  // Needed for more than speed: with equal indexes the loop below would skip the workspace before
  // inserting it, and it would drop out of the list.
  if (dragged == target) return;
  auto draggedIndex = indexOfWorkspace(dragged);
  auto targetIndex = indexOfWorkspace(target);
  if (!draggedIndex || !targetIndex) return;
  Workspace moved = _workspaces[*draggedIndex];
  // The dragged workspace joins the target's folder, or leaves its own when the target has none.
  // Its pin state stays as it was.
  moved.folderId = _workspaces[*targetIndex].folderId;
  std::vector<Workspace> list;
  for (std::size_t i = 0; i < _workspaces.size(); ++i) {
    if (i == *draggedIndex) continue;
    if (i == *targetIndex) list.push_back(moved);
    list.push_back(_workspaces[i]);
  }
  setWorkspaces(std::move(list));
  arrangeWorkspaces();
  save();
}

} // namespace tavrin
