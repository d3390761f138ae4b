// WorkspaceView: the pane tree reconciled into nested splitters; the empty state.
#include "Tavrin/window/WorkspaceView.hpp"

#include "Tavrin/commands/Shortcuts.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrin::window {

namespace {

// Keeps a workspace's terminal panes in nested splitters that follow its layout, and builds the
// page for when there is no workspace to show. setWorkspace puts the current panes in a pool and
// has the root PaneTreeView apply the layout recursively, each leaf claiming its pane through
// takePane. Views and splitters that drop out are collected in doomed and deleted only after the
// whole walk, because a pane still inside one may be claimed by a later part of the tree. The free
// functions deal with minimum sizes and with the id that matches a view to a node.
constexpr int kChildPadding = 2;
constexpr int kHandleWidth = 3;

QSize treeMinimum(const PaneNode& node, int padding) {
  // Padding counts on both sides: with a padding of 2 a leaf asks for 224 by 124, with 0 for the
  // bare 220 by 120.
  if (node.isLeaf()) return {minimumPaneWidth + 2 * padding, minimumPaneHeight + 2 * padding};
  QSize total;
  const bool across = node.axis() == SplitAxis::horizontal;
  for (const auto& child : node.children()) {
    const QSize least = treeMinimum(child, kChildPadding);
    if (across)
      total = {total.width() + least.width(), std::max(total.height(), least.height())};
    else
      total = {std::max(total.width(), least.width()), total.height() + least.height()};
  }
  // There is one divider between neighbours, so three children add 2 * 3 = 6 pixels along the
  // axis; the max keeps a node without children from adding a negative length.
  const int handles = kHandleWidth * std::max<int>(0, static_cast<int>(node.children().size()) - 1);
  return across ? total + QSize(handles, 0) : total + QSize(0, handles);
}

} // namespace

QSize paneTreeMinimum(const PaneNode& node) {
  return treeMinimum(node, 0);
}

// Side by side this is 2 * (220 + 4) + 3 = 451 pixels, one above the other 2 * (120 + 4) + 3 =
// 251.
int splitLeastExtent(SplitAxis axis) {
  const int least = axis == SplitAxis::horizontal ? minimumPaneWidth : minimumPaneHeight;
  return 2 * (least + 2 * kChildPadding) + kHandleWidth;
}

// The random id matches no existing view, so a child node without leaves gets a new view on each
// reconcile.
ossel::Uuid paneNodeId(const PaneNode& node) {
  const auto ids = node.leafIds();
  return ids.empty() ? ossel::Uuid::random() : ids.front();
}

// ----- WorkspaceView ------------------------------------------------------------------------

WorkspaceView::WorkspaceView(ModelSignals& model, const AccountStore* accounts,
                             const Workspace& workspace, QWidget* parent)
    : QWidget(parent), _model(model), _accounts(accounts), _workspaceId(workspace.id) {
  setObjectName("workspaceView");
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Theme::background.toQColor());
  setPalette(colours);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  _root = new PaneTreeView(*this, this);
  layout->addWidget(_root);
  // Needs _root, and already creates the first panes, before the caller has had a chance to set
  // beep.
  setWorkspace(workspace);
}

WorkspaceView::~WorkspaceView() = default;

void WorkspaceView::setWorkspace(const Workspace& workspace) {
  // A copy: _panes stays the full register while takePane removes each claimed id from the pool,
  // so what remains afterwards is what the layout no longer names.
  _pool = _panes;
  std::vector<QWidget*> doomed;
  _root->apply(workspace.layout, workspace.focused, doomed);
  // Panes no leaf asked for were closed.
  for (auto& [id, pane] : _pool) {
    // The pointer is null if the pane was already destroyed elsewhere; deleting null does nothing,
    // and the id still has to leave the register.
    delete pane.data();
    _panes.erase(id);
  }
  _pool.clear();
  for (QWidget* widget : doomed) delete widget;
}

TerminalPane* WorkspaceView::takePane(const ossel::Uuid& id) {
  if (auto found = _pool.find(id); found != _pool.end()) {
    QPointer<TerminalPane> pane = found->second;
    _pool.erase(found);
    // A pooled entry whose pane has been destroyed falls through, and a new pane is made under the
    // same id.
    if (pane) return pane;
  }
  auto* pane = new TerminalPane(_model, _accounts, id);
  // Reads the view's beep at the moment of the call, so a handler set or replaced later also
  // reaches panes that already exist.
  pane->beep = [this] {
    if (beep) beep();
  };
  // The pane has no parent yet; the leaf that asked for it adds it to its layout, which gives it
  // one.
  _panes[id] = pane;
  return pane;
}

// Null both for an id this view doesn't hold and for a pane that has been destroyed.
TerminalPane* WorkspaceView::pane(const ossel::Uuid& sessionId) const {
  auto found = _panes.find(sessionId);
  return found == _panes.end() ? nullptr : found->second.data();
}

// The order is that of the ids in the map, not that of the panes on screen.
std::vector<TerminalPane*> WorkspaceView::panes() const {
  std::vector<TerminalPane*> all;
  for (const auto& [id, pane] : _panes)
    if (pane) all.push_back(pane);
  return all;
}

// ----- PaneTreeView -------------------------------------------------------------------------

PaneTreeView::PaneTreeView(WorkspaceView& owner, QWidget* parent) : QWidget(parent), _owner(owner) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

// With the 2-pixel margins of a nested view a leaf reports a width of 224 even if its content asks
// for more, and a height of 124 or whatever larger height the content needs.
QSize PaneTreeView::minimumSizeHint() const {
  const QMargins margins = layout()->contentsMargins();
  const QSize pane(minimumPaneWidth + margins.left() + margins.right(),
                   minimumPaneHeight + margins.top() + margins.bottom());
  if (_splitter) return QWidget::minimumSizeHint().expandedTo(pane);
  return {pane.width(), std::max(pane.height(), QWidget::minimumSizeHint().height())};
}

QSplitter* PaneTreeView::splitter() const {
  return _splitter;
}

TerminalPane* PaneTreeView::leafPane() const {
  return _pane;
}

// Makes this view show the node, reusing what it can. It runs inside setWorkspace, which fills the
// pool beforehand and deletes what is added to doomed afterwards.
void PaneTreeView::apply(const PaneNode& node, const std::optional<ossel::Uuid>& focused,
                         std::vector<QWidget*>& doomed) {
  _id = paneNodeId(node);
  if (node.isLeaf()) {
    // A split has become a leaf. The old child views sit inside the splitter and go with it, so
    // the list is only cleared; the splitter itself must outlive the walk, since the pane wanted
    // here may still be inside it.
    if (_splitter) {
      _splitter->hide();
      layout()->removeWidget(_splitter);
      doomed.push_back(_splitter);
      _splitter = nullptr;
      _children.clear();
    }
    TerminalPane* pane = _owner.takePane(node.leafId());
    // A pane already in place is left untouched, which is how it keeps its keyboard focus. The
    // parent is checked too, as another view may have taken the pane over.
    if (pane != _pane || pane->parentWidget() != this) {
      if (_pane && _pane->parentWidget() == this) layout()->removeWidget(_pane);
      _pane = pane;
      layout()->addWidget(pane);
    }
    // Qt hides a widget when its parent changes, so a pane that moved has to be shown again.
    pane->show();
    pane->setFocusedPane(focused && *focused == node.leafId());
    return;
  }

  if (_pane) {
    // A leaf turned split: the pane goes to whichever child names it.
    if (_pane->parentWidget() == this) layout()->removeWidget(_pane);
    _pane = nullptr;
  }
  const auto orientation = node.axis() == SplitAxis::horizontal ? Qt::Horizontal : Qt::Vertical;
  if (!_splitter) {
    _splitter = new QSplitter(orientation, this);
    _splitter->setChildrenCollapsible(false);
    _splitter->setHandleWidth(kHandleWidth);
    layout()->addWidget(_splitter);
  }
  _splitter->setOrientation(orientation);

  // Read before any child is added or removed, as both change the sizes. The entries line up with
  // _children by index; a splitter just made has none, which leaves oldSize empty.
  const QList<int> oldSizes = _splitter->sizes();
  std::map<const PaneTreeView*, int> oldSize;
  for (std::size_t i = 0; i < _children.size() && i < static_cast<std::size_t>(oldSizes.size());
       ++i)
    oldSize[_children[i]] = oldSizes[static_cast<qsizetype>(i)];

  // A matched view is struck from this list, so no view serves two nodes. When leaf A becomes a
  // split of A and B, the node's id is still A, and its view keeps its slot. When A is closed and
  // B moves up, the id becomes B, and B's pane gets a new view.
  std::vector<PaneTreeView*> unused = _children;
  std::vector<PaneTreeView*> next;
  for (const auto& child : node.children()) {
    const ossel::Uuid id = paneNodeId(child);
    auto found = std::find_if(unused.begin(), unused.end(),
                              [&](const PaneTreeView* view) { return view->nodeId() == id; });
    PaneTreeView* view = nullptr;
    if (found != unused.end()) {
      view = *found;
      unused.erase(found);
    } else {
      view = new PaneTreeView(_owner, _splitter);
      view->layout()->setContentsMargins(kChildPadding, kChildPadding, kChildPadding,
                                         kChildPadding);
    }
    view->apply(child, focused, doomed);
    next.push_back(view);
  }
  // Taking the parent away removes the view from the splitter, so the splitter's widgets match the
  // sizes computed below.
  for (PaneTreeView* view : unused) {
    view->hide();
    view->setParent(nullptr);
    doomed.push_back(view);
  }
  // insertWidget moves a widget that is already in the splitter, so going through the list from
  // the front leaves the children in layout order.
  for (std::size_t i = 0; i < next.size(); ++i)
    _splitter->insertWidget(static_cast<int>(i), next[i]);

  // Kept children keep their sizes; a new child takes half of the one before it.
  const bool known = !oldSize.empty();
  QList<int> sizes;
  for (std::size_t i = 0; i < next.size(); ++i) {
    auto found = oldSize.find(next[i]);
    if (found != oldSize.end()) {
      sizes.push_back(found->second);
      continue;
    }
    // A kept child of 401 followed by a new one gives half = 200 and the sizes 201 and 200; a
    // second new child then halves the last 200 into 100 and 100. A new child in first place has
    // nothing before it to halve and gets 0.
    if (!sizes.isEmpty() && sizes.back() > 0) {
      const int half = sizes.back() / 2;
      sizes.back() -= half;
      sizes.push_back(half);
    } else {
      sizes.push_back(0);
    }
  }
  // A zero means there was no usable size to start from, for instance before the splitter was
  // first laid out; Qt's own distribution is then left as it is.
  const bool anyZero = std::any_of(sizes.begin(), sizes.end(), [](int size) { return size <= 0; });
  if (known && !anyZero) _splitter->setSizes(sizes);
  // Stored in splitter order, which the index matching of sizes at the next reconcile relies on.
  _children = std::move(next);
}

// ----- EmptyWorkspaceView -------------------------------------------------------------------

EmptyWorkspaceView::EmptyWorkspaceView(std::function<void(ossel::AgentKind)> onNew, QWidget* parent)
    : QWidget(parent) {
  setObjectName("emptyWorkspaceView");
  auto* column = new QVBoxLayout(this);
  column->setSpacing(18);
  column->addStretch(1);
  auto* icon = new SymbolLabel("sparkles.rectangle.stack", Theme::accent.toQColor(), 48, this);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = plainLabel("Run your first agent", this);
  title->setFont(systemFont(26, QFont::Bold));
  setTextColor(title, Theme::text.toQColor());
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* explanation = plainLabel("Pick a project folder. Pellmoor starts Claude Code there\n"
                                 "and tracks every agent's state, here and on your phone.",
                                 this);
  explanation->setAlignment(Qt::AlignHCenter);
  explanation->setFont(systemFont(13));
  setTextColor(explanation, Theme::secondaryText.toQColor());
  column->addWidget(explanation, 0, Qt::AlignHCenter);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  _newAgent = new QPushButton("New Claude Agent", this);
  _newAgent->setDefault(true);
  _newAgent->setMinimumHeight(32);
  _newAgent->setStyleSheet(QString("QPushButton { background: %1; color: black; border-radius: 6px;"
                                   " padding: 4px 14px; font-weight: 600; }")
                               .arg(Theme::accent.toQColor().name()));
  _shell = new QPushButton("Plain Shell", this);
  _shell->setMinimumHeight(32);
  buttons->addStretch(1);
  buttons->addWidget(_newAgent);
  buttons->addWidget(_shell);
  buttons->addStretch(1);
  column->addLayout(buttons);
  // Each button's handler holds its own copy of onNew, and an empty function makes a click do
  // nothing.
  connect(_newAgent, &QPushButton::clicked, this, [onNew] {
    if (onNew) onNew(ossel::AgentKind::claude);
  });
  connect(_shell, &QPushButton::clicked, this, [onNew] {
    if (onNew) onNew(ossel::AgentKind::shell);
  });

  // A command without a shortcut gives an empty text, and its entry in the hint then shows only
  // the words.
  auto key = [](commands::Command command) {
    auto chord = commands::shortcutFor(command);
    return chord ? commands::shortcutText(*chord) : std::string();
  };
  auto workspaceOne = commands::shortcutFor(commands::Command::workspace1);
  std::string switchKeys = workspaceOne ? commands::shortcutText(*workspaceOne) : "";
  // The last character is taken to be the workspace digit: a text such as Alt+1 becomes Alt+1–9.
  if (!switchKeys.empty()) switchKeys.back() = '1', switchKeys += "–9";
  // No-break spaces inside each entry: a narrow window wraps the line only between entries.
  const std::string hint = key(commands::Command::newClaudeAgent) + "\u00a0new\u00a0agent · " +
                           key(commands::Command::splitRight) + "\u00a0split\u00a0right · " +
                           key(commands::Command::splitDown) + "\u00a0split\u00a0down · " +
                           switchKeys + "\u00a0switch";
  column->addSpacing(8);
  auto* hintLabel = plainLabel(qText(hint), this);
  hintLabel->setObjectName("shortcutHint");
  hintLabel->setFont(Theme::monoFont());
  setTextColor(hintLabel, withOpacity(Theme::secondaryText, 0.7));
  // Wraps between its shortcuts rather than widening the window.
  hintLabel->setWordWrap(true);
  hintLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(hintLabel);
  column->addStretch(1);
}

void EmptyWorkspaceView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::background.toQColor());
}

} // namespace tavrin::window
