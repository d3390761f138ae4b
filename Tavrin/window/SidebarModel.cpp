// SidebarModel: the sidebar's rows and their keyed differences.
#include "Tavrin/window/SidebarModel.hpp"

#include "Tavrin/sessions/SidebarRules.hpp"
#include "Tavrin/window/Style.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tavrin::window {

namespace {

// Takes the workspace by value, so a caller can move a section's entry in or pass a copy. A caller
// that has already worked out the status hands it in; otherwise the manager is asked here.
// memberRow builds on this for rows inside a folder.
SidebarRow workspaceRow(const SessionManager& manager, Workspace workspace, std::int64_t index,
                        bool reorders, std::optional<ossel::AgentStatus> status = std::nullopt) {
  SidebarRow row;
  row.kind = SidebarRowKind::workspace;
  row.key = "w" + workspace.id.toString();
  row.workspace = std::move(workspace);
  // Past the shortcut range a row shows nothing of its place, so a move elsewhere in the list
  // changes only the rows it really moves.
  row.index = std::min<std::int64_t>(index, SidebarRow::lastShownIndex + 1);
  row.isSelected = manager.selectedWorkspaceId() == row.workspace.id;
  row.reorders = reorders;
  row.status = status ? *status : manager.workspaceStatus(row.workspace);
  // Only what the row shows is kept: rows are built and compared on every change.
  const auto& sessions = manager.sessions();
  const ossel::AgentSession* latest = nullptr;
  // A leaf with no session record is passed over, so three leaves with one unrecorded give two
  // marks. With no record at all the marks, branch and message stay empty.
  for (const auto& id : row.workspace.layout.leafIds()) {
    auto found = sessions.find(id);
    if (found == sessions.end()) continue;
    const auto& session = found->second;
    row.panes.push_back({session.status(), session.title()});
    // Strictly later wins: when two panes were updated at the same moment, the first in layout
    // order supplies the branch and message.
    if (!latest || session.updatedAt() > latest->updatedAt()) latest = &session;
  }
  if (latest) {
    row.branch = latest->gitBranch();
    row.message = latest->lastMessage();
  }
  return row;
}

// A member's row inside its expanded folder.
SidebarRow memberRow(const SessionManager& manager, Workspace workspace, std::int64_t index,
                     const ossel::WorkspaceFolder& folder, ossel::AgentStatus status) {
  auto row = workspaceRow(manager, std::move(workspace), index, true, status);
  row.inFolder = true;
  row.folderColor = folder.color;
  return row;
}

SidebarRow textRow(QString text) {
  SidebarRow row;
  row.kind = SidebarRowKind::text;
  row.key = "text";
  row.text = std::move(text);
  return row;
}

} // namespace

// The sectioned list runs: pinned loose workspaces, then each folder's header with its members
// right behind it unless collapsed, then a divider and the other loose workspaces.
// refreshCollapsed relies on members standing directly after their header. The filtered list is
// one flat run, or a single text row when nothing matches.
std::vector<SidebarRow> sidebarRows(const SessionManager& manager, std::string_view query,
                                    ossel::WorkspaceScope scope) {
  std::vector<SidebarRow> rows;
  const auto& workspaces = manager.workspaces();
  if (isFiltering(query, scope)) {
    const auto matches = filteredWorkspaces(manager, query, scope);
    if (matches.empty()) {
      const bool calm = scope == ossel::WorkspaceScope::needsMe && query.empty();
      rows.push_back(textRow(calm ? "Nothing needs you right now" : "No matching workspaces"));
    }
    // The position is looked up among all workspaces, not among the matches: a match standing at
    // place 5 of the whole list keeps index 5 even when it is the first row shown.
    for (const auto& workspace : matches)
      rows.push_back(
          workspaceRow(manager, workspace, workspacePosition(workspaces, workspace.id), false));
    return rows;
  }

  auto sections = SidebarSections::make(workspaces, manager.folders());
  rows.reserve(workspaces.size() + sections.folders.size() + 1);
  for (auto& entry : sections.pinnedLoose)
    rows.push_back(workspaceRow(manager, std::move(entry.workspace), entry.index, true));
  for (auto& group : sections.folders) {
    std::int64_t needYou = 0;
    bool unread = false;
    // Worked out once for the header and the member's row.
    std::vector<ossel::AgentStatus> statuses;
    statuses.reserve(group.entries.size());
    for (const auto& entry : group.entries) {
      const auto status = statuses.emplace_back(manager.workspaceStatus(entry.workspace));
      // The comparison adds 1 or 0, so members that are waitingInput, idle and error give 2.
      needYou += status == ossel::AgentStatus::waitingPermission ||
                 status == ossel::AgentStatus::waitingInput || status == ossel::AgentStatus::error;
      unread = unread || entry.workspace.isUnread;
    }
    SidebarRow header;
    header.kind = SidebarRowKind::folder;
    header.key = "f" + group.folder.id.toString();
    header.folder = group.folder;
    header.memberCount = static_cast<std::int64_t>(group.entries.size());
    header.isCollapsed = manager.collapsedFolderIds().contains(group.folder.id);
    header.needYou = needYou;
    header.hasUnread = unread;
    rows.push_back(std::move(header));
    // The header is already complete here, so a collapsed folder still shows its count, attention
    // number and unread state.
    if (manager.collapsedFolderIds().contains(group.folder.id)) continue;
    for (std::size_t i = 0; i < group.entries.size(); ++i) {
      auto& entry = group.entries[i];
      rows.push_back(
          memberRow(manager, std::move(entry.workspace), entry.index, group.folder, statuses[i]));
    }
  }
  // Pinned loose rows above the folders do not call for a divider; it stands only between folders
  // and the loose rows below them.
  if (!sections.folders.empty() && !sections.loose.empty()) {
    SidebarRow divider;
    divider.kind = SidebarRowKind::divider;
    divider.key = "divider";
    rows.push_back(std::move(divider));
  }
  for (auto& entry : sections.loose)
    rows.push_back(workspaceRow(manager, std::move(entry.workspace), entry.index, true));
  return rows;
}

QString folderAccessibleName(const SidebarRow& row) {
  QString name = qLine(row.folder.name) + QString(" folder, %1 workspaces").arg(row.memberCount);
  if (row.isCollapsed) name += ", collapsed";
  return name;
}

SidebarModel::SidebarModel(SessionManager& manager, QObject* parent)
    : QAbstractListModel(parent), _manager(manager) {
  refresh();
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const SidebarRow& r = row(index.row());
  switch (role) {
  case Qt::DisplayRole:
    switch (r.kind) {
    case SidebarRowKind::workspace:
      return qLine(r.workspace.title);
    case SidebarRowKind::folder:
      return qLine(r.folder.name);
    case SidebarRowKind::text:
      return r.text;
    case SidebarRowKind::divider:
      return {};
    }
    return {};
  case Qt::EditRole:
    return r.kind == SidebarRowKind::workspace ? QString::fromStdString(r.workspace.title)
                                               : QVariant();
  case Qt::AccessibleTextRole:
    if (r.kind == SidebarRowKind::folder) return folderAccessibleName(r);
    if (r.kind == SidebarRowKind::workspace) return qLine(r.workspace.title);
    return r.text;
  default:
    return {};
  }
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  switch (row(index.row()).kind) {
  case SidebarRowKind::workspace:
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
  case SidebarRowKind::folder:
    return Qt::ItemIsEnabled;
  case SidebarRowKind::divider:
  case SidebarRowKind::text:
    return Qt::NoItemFlags;
  }
  return Qt::NoItemFlags;
}

// A linear search by key; the prefix keeps workspace and folder ids apart. A workspace inside a
// collapsed folder or filtered out has no row and gives nullopt.
std::optional<int> SidebarModel::rowOfWorkspace(const ossel::Uuid& id) const {
  const std::string key = "w" + id.toString();
  for (std::size_t i = 0; i < _rows.size(); ++i)
    if (_rows[i].key == key) return static_cast<int>(i);
  return std::nullopt;
}

std::optional<int> SidebarModel::rowOfFolder(const ossel::Uuid& id) const {
  const std::string key = "f" + id.toString();
  for (std::size_t i = 0; i < _rows.size(); ++i)
    if (_rows[i].key == key) return static_cast<int>(i);
  return std::nullopt;
}

void SidebarModel::setFilter(std::string query, ossel::WorkspaceScope scope) {
  if (query == _query && scope == _scope) return;
  _query = std::move(query);
  _scope = scope;
  refresh();
}

void SidebarModel::refresh() {
  apply(sidebarRows(_manager, _query, _scope));
}

void SidebarModel::refreshCollapsed() {
  // The filtered list has no folders.
  if (isFiltering(_query, _scope)) return;
  const auto& collapsed = _manager.collapsedFolderIds();
  for (std::size_t i = 0; i < _rows.size(); ++i) {
    if (_rows[i].kind != SidebarRowKind::folder) continue;
    // A copy, because the erase and insert below move the elements of _rows and a reference into
    // it could dangle.
    const ossel::WorkspaceFolder folder = _rows[i].folder;
    const bool isCollapsed = collapsed.contains(folder.id);
    if (_rows[i].isCollapsed == isCollapsed) continue;
    _rows[i].isCollapsed = isCollapsed;
    const int header = static_cast<int>(i);
    emit dataChanged(index(header), index(header));
    if (isCollapsed) {
      std::size_t end = i + 1;
      while (end < _rows.size() && _rows[end].inFolder) ++end;
      // An empty folder has no rows to take out, and Qt must not be told of a range whose last row
      // precedes its first.
      if (end == i + 1) continue;
      // With the header at row 4 and three members, end is 8 and rows 5 to 7 go.
      beginRemoveRows({}, header + 1, static_cast<int>(end) - 1);
      _rows.erase(_rows.begin() + header + 1, _rows.begin() + static_cast<std::ptrdiff_t>(end));
      endRemoveRows();
      continue;
    }
    std::vector<SidebarRow> members;
    const auto& workspaces = _manager.workspaces();
    for (std::size_t k = 0; k < workspaces.size(); ++k)
      if (workspaces[k].folderId == folder.id)
        members.push_back(memberRow(_manager, workspaces[k], static_cast<std::int64_t>(k), folder,
                                    _manager.workspaceStatus(workspaces[k])));
    if (members.empty()) continue;
    beginInsertRows({}, header + 1, header + static_cast<int>(members.size()));
    _rows.insert(_rows.begin() + header + 1, std::make_move_iterator(members.begin()),
                 std::make_move_iterator(members.end()));
    endInsertRows();
    // Steps over the rows just inserted; with i at 4 and two members the loop goes on at row 7.
    i += members.size();
  }
}

void SidebarModel::applyStructure(const std::vector<SidebarRow>& rows) {
  // 1. Rows whose key is gone, removed in runs from the end.
  std::unordered_set<std::string_view> wanted;
  for (const auto& r : rows) wanted.insert(r.key);
  // Going from the end keeps the lower row numbers valid after each removal. If rows 2 and 3 of
  // five are unwanted, i stops at 3, first falls to 2, both go in one signal and the search goes
  // on at row 1.
  for (int i = static_cast<int>(_rows.size()) - 1; i >= 0;) {
    if (wanted.contains(_rows[static_cast<std::size_t>(i)].key)) {
      --i;
      continue;
    }
    int first = i;
    while (first > 0 && !wanted.contains(_rows[static_cast<std::size_t>(first - 1)].key)) --first;
    beginRemoveRows({}, first, i);
    _rows.erase(_rows.begin() + first, _rows.begin() + i + 1);
    endRemoveRows();
    i = first - 1;
  }

  // 2. The rows kept, brought into the new order by single moves.
  // Views into `rows` only: the kept rows move below.
  std::unordered_set<std::string_view> present;
  {
    std::unordered_set<std::string_view> kept;
    for (const auto& r : _rows) kept.insert(r.key);
    for (const auto& r : rows)
      if (kept.contains(r.key)) present.insert(r.key);
  }
  std::vector<std::string_view> order;
  for (const auto& r : rows)
    if (present.contains(r.key)) order.push_back(r.key);
  // Rows before `target` are already in order, so the wanted key is further down and the search
  // ends, given that keys are unique. From a, b, c to c, a, b: target 0 finds c at row 2 and moves
  // it up, and the other two then match.
  for (std::size_t target = 0; target < order.size(); ++target) {
    if (_rows[target].key == order[target]) continue;
    std::size_t from = target + 1;
    while (_rows[from].key != order[target]) ++from;
    const int source = static_cast<int>(from);
    const int destination = static_cast<int>(target);
    // Rows only move up here. Qt counts the destination before the row is taken out, which for an
    // upward move is also where it ends, so `destination` serves the signal and the insert alike.
    beginMoveRows({}, source, source, {}, destination);
    SidebarRow moving = std::move(_rows[from]);
    _rows.erase(_rows.begin() + source);
    _rows.insert(_rows.begin() + destination, std::move(moving));
    endMoveRows();
  }

  // 3. New rows inserted where they belong, in runs.
  for (std::size_t i = 0; i < rows.size();) {
    // After the moves the kept keys stand in the new order, so a mismatch at i means rows[i] is
    // new and the run below holds at least one row.
    if (i < _rows.size() && _rows[i].key == rows[i].key) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rows.size() && !present.contains(rows[end].key)) ++end;
    beginInsertRows({}, static_cast<int>(i), static_cast<int>(end) - 1);
    // Copied, not moved: apply still compares these rows with `rows` afterwards, and equal content
    // spares them a second signal.
    _rows.insert(_rows.begin() + static_cast<std::ptrdiff_t>(i),
                 rows.begin() + static_cast<std::ptrdiff_t>(i),
                 rows.begin() + static_cast<std::ptrdiff_t>(end));
    endInsertRows();
    i = end;
  }
}

void SidebarModel::apply(std::vector<SidebarRow> rows) {
  // Most changes keep every row in its place: only the content of the rows they touch is told.
  const bool sameKeys = std::equal(_rows.begin(), _rows.end(), rows.begin(), rows.end(),
                                   [](const auto& a, const auto& b) { return a.key == b.key; });
  if (!sameKeys) applyStructure(rows);

  // 4. Rows whose content changed, told in runs.
  for (std::size_t i = 0; i < rows.size();) {
    // Both lists now have the same keys and length, so the index is good for both.
    if (_rows[i] == rows[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    // Each differing row is taken over as the run grows. If rows 1, 2 and 5 differ, two signals go
    // out, for 1 to 2 and for 5.
    for (; end < rows.size() && !(_rows[end] == rows[end]); ++end)
      _rows[end] = std::move(rows[end]);
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(end) - 1));
    i = end;
  }
}

} // namespace tavrin::window
