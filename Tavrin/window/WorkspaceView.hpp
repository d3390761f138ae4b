// WorkspaceView: one workspace's pane tree: nested splitters whose children are keyed by their
// node id (the first leaf id), each leaf a terminal pane. A new layout is reconciled into the
// widgets, never rebuilt: panes keep their widget, splitters keep their sizes and panes their
// focus, and a leaf that turns into a split keeps its slot. EmptyWorkspaceView: the detail
// column while no workspace is selected.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/sessions/PaneNode.hpp"
#include "Tavrin/sessions/Workspace.hpp"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QSplitter;
class QPushButton;

namespace tavrin {
class AccountStore;
}

namespace tavrin::window {

class ModelSignals;
class TerminalPane;

// A node's identity among its siblings: its first leaf id; a node without leaves gets a fresh
// random id each time.
ossel::Uuid paneNodeId(const PaneNode& node);

// The smallest pane, and the smallest size a whole tree of such panes takes with its dividers
// and padding: what a workspace asks of the window.
inline constexpr int minimumPaneWidth = 220;
inline constexpr int minimumPaneHeight = 120;
QSize paneTreeMinimum(const PaneNode& node);
// How long a pane must be along `axis` to hold the two panes a split makes there, each of the
// least size with the space around it and the divider between them.
int splitLeastExtent(SplitAxis axis);

class PaneTreeView;

class WorkspaceView final : public QWidget {
public:
  WorkspaceView(ModelSignals& model, const AccountStore* accounts, const Workspace& workspace,
                QWidget* parent = nullptr);
  ~WorkspaceView() override;

  const ossel::Uuid& workspaceId() const { return _workspaceId; }
  // Reconciles the widgets with the workspace's layout and focus.
  void setWorkspace(const Workspace& workspace);

  TerminalPane* pane(const ossel::Uuid& sessionId) const;
  std::vector<TerminalPane*> panes() const;
  PaneTreeView* root() const { return _root; }

  // What a pane of this view does when its split is refused.
  std::function<void()> beep;

private:
  friend class PaneTreeView;
  TerminalPane* takePane(const ossel::Uuid& id);

  ModelSignals& _model;
  const AccountStore* _accounts;
  ossel::Uuid _workspaceId;
  PaneTreeView* _root = nullptr;
  std::map<ossel::Uuid, QPointer<TerminalPane>> _panes;
  // Panes not yet placed during a reconcile.
  std::map<ossel::Uuid, QPointer<TerminalPane>> _pool;
};

// One node of the tree: a pane (leaf) or a splitter of nested nodes.
class PaneTreeView final : public QWidget {
public:
  PaneTreeView(WorkspaceView& owner, QWidget* parent = nullptr);

  void apply(const PaneNode& node, const std::optional<ossel::Uuid>& focused,
             std::vector<QWidget*>& doomed);
  QSplitter* splitter() const;
  TerminalPane* leafPane() const;
  const ossel::Uuid& nodeId() const { return _id; }
  // A pane is the designed smallest pane wide whatever its content (its header and find bar
  // give way), taller when a banner needs more; a split is what its panes and dividers need.
  QSize minimumSizeHint() const override;

private:
  WorkspaceView& _owner;
  ossel::Uuid _id;
  QPointer<TerminalPane> _pane;
  QPointer<QSplitter> _splitter;
  std::vector<PaneTreeView*> _children;
};

class EmptyWorkspaceView final : public QWidget {
public:
  explicit EmptyWorkspaceView(std::function<void(ossel::AgentKind)> onNew,
                              QWidget* parent = nullptr);
  QPushButton* newAgentButton() const { return _newAgent; }
  QPushButton* shellButton() const { return _shell; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QPushButton* _newAgent;
  QPushButton* _shell;
};

} // namespace tavrin::window
