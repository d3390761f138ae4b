// SidebarModel: the sidebar's list as one flat run of rows (workspaces, folder headers, the
// divider and the empty-list text), worked out afresh from the session manager, the query and
// the scope. A refresh applies only the difference, row by row and keyed by id, so the view's
// scroll position, hover, current row and an open rename survive every change.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/WorkspaceFilter.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sessions/Workspace.hpp"

#include <QAbstractListModel>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::window {

enum class SidebarRowKind { workspace, folder, divider, text };

struct SidebarRow {
  SidebarRowKind kind = SidebarRowKind::text;
  // "w" + workspace id, "f" + folder id, "divider", "text": what identifies a row across refreshes.
  std::string key;

  // Workspace rows.
  Workspace workspace;
  // The workspace's place among all workspaces as far as the row shows it (its shortcut): up
  // to lastShownIndex, and lastShownIndex + 1 for every later place.
  static constexpr std::int64_t lastShownIndex = 8;
  std::int64_t index = 0;
  bool isSelected = false;
  // Rows of the sectioned list take drops; rows of the filtered list do not.
  bool reorders = false;
  // Inside an expanded folder: indented, with the folder's guide line.
  bool inFolder = false;
  std::optional<ossel::WorkspaceColor> folderColor;
  ossel::AgentStatus status = ossel::AgentStatus::idle;
  // One mark per pane with a record, in layout order.
  struct PaneMark {
    ossel::AgentStatus status = ossel::AgentStatus::idle;
    std::string title;
    bool operator==(const PaneMark&) const = default;
  };
  std::vector<PaneMark> panes;
  // The branch and last message of the pane updated last.
  std::optional<std::string> branch;
  std::optional<std::string> message;

  // Folder headers.
  ossel::WorkspaceFolder folder;
  std::int64_t memberCount = 0;
  bool isCollapsed = false;
  std::int64_t needYou = 0;
  bool hasUnread = false;

  // The text row.
  QString text;

  bool operator==(const SidebarRow&) const = default;
};

// The rows for the manager's state: the filtered list while a query or scope filters, the
// sectioned list otherwise.
std::vector<SidebarRow> sidebarRows(const SessionManager& manager, std::string_view query,
                                    ossel::WorkspaceScope scope);

// "Client work folder, 3 workspaces, collapsed".
QString folderAccessibleName(const SidebarRow& row);

class SidebarModel final : public QAbstractListModel {
  Q_OBJECT

public:
  explicit SidebarModel(SessionManager& manager, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const SidebarRow& row(int row) const { return _rows[static_cast<std::size_t>(row)]; }
  const std::vector<SidebarRow>& rows() const { return _rows; }
  // The row of a workspace or folder, if shown.
  std::optional<int> rowOfWorkspace(const ossel::Uuid& id) const;
  std::optional<int> rowOfFolder(const ossel::Uuid& id) const;

  const std::string& query() const { return _query; }
  ossel::WorkspaceScope scope() const { return _scope; }
  void setFilter(std::string query, ossel::WorkspaceScope scope);

  // Works the rows out again and applies the difference.
  void refresh();
  // For a change of which folders are collapsed and nothing else: the headers whose state
  // changed, and their members' rows taken out or put back, leaving every other row alone.
  void refreshCollapsed();
  // Replaces the rows by `rows` with removals, moves, insertions and changes only.
  void apply(std::vector<SidebarRow> rows);

private:
  // Steps 1 to 3 of apply: removals, moves and insertions, leaving the keys in `rows`' order.
  void applyStructure(const std::vector<SidebarRow>& rows);

  SessionManager& _manager;
  std::string _query;
  ossel::WorkspaceScope _scope = ossel::WorkspaceScope::all;
  std::vector<SidebarRow> _rows;
};

} // namespace tavrin::window
