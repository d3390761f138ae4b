// SidebarView: the sidebar's column, search, footer, menus, prompt and alerts.
#include "Tavrin/window/SidebarView.hpp"

#include "Tavrin/commands/Commands.hpp"
#include "Tavrin/commands/Shortcuts.hpp"
#include "Tavrin/sessions/SidebarRules.hpp"
#include "Tavrin/window/Accessibility.hpp"
#include "Tavrin/window/Dialogs.hpp"
#include "Tavrin/window/FileManager.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/SheetRegistry.hpp"
#include "Tavrin/window/SidebarList.hpp"
#include "Tavrin/window/SidebarModel.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Tavrin/window/WindowModel.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrin::window {

namespace {

// A command without a shortcut gives an empty string, which withShortcut uses to leave the tab
// out.
QString chordText(commands::Command command) {
  const auto chord = commands::shortcutFor(command);
  return chord ? qText(commands::shortcutText(*chord)) : QString();
}

// A menu item's text with its shortcut shown beside it.
QString withShortcut(const QString& title, commands::Command command) {
  // Qt menus set the text after a tab in the shortcut column. The tab is display only: the action
  // itself gets no key sequence here.
  const QString chord = chordText(command);
  return chord.isEmpty() ? title : title + '\t' + chord;
}

// The check only shows the current choice. Picking an item that is already checked still triggers
// it, so the connected command must carry the full value rather than rely on the check state.
QAction* checkedItem(QMenu* menu, const QString& title, bool checked) {
  auto* action = menu->addAction(title);
  action->setCheckable(true);
  action->setChecked(checked);
  return action;
}

// Trailing slashes are cut first, as the part after the last slash would otherwise be empty:
// "/home/me/repo/" becomes "/home/me/repo" and gives "repo". The size test keeps a bare "/" from
// being cut to nothing, and its last part is empty.
QString lastComponent(const std::string& path) {
  QString text = QString::fromStdString(path);
  while (text.size() > 1 && text.endsWith('/')) text.chop(1);
  return text.section('/', -1);
}

// The field row of the search bar: a rounded box that shows whether the field has the keys.
class SearchBox final : public QWidget {
public:
  explicit SearchBox(QWidget* parent) : QWidget(parent) {}
  QLineEdit* field = nullptr;

protected:
  // Reads the field's focus at paint time and keeps no copy of it, so something must repaint the
  // box when focus moves; SidebarSearchField's focus events do that. Until `field` is set the box
  // paints as unfocused.
  void paintEvent(QPaintEvent*) override {
    const bool focused = field && field->hasFocus();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(Theme::raised, focused ? 0.9 : 0.5));
    const QRectF box = QRectF(rect());
    p.drawRoundedRect(box, 7, 7);
    if (focused) {
      p.setPen(QPen(withOpacity(Theme::accent, 0.6), 1));
      p.setBrush(Qt::NoBrush);
      // Inset by half a pixel so the one-pixel pen, which is centred on the path, stays inside the
      // widget and comes out sharp.
      p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    }
  }
};

// A line of the sidebar's hairline colour.
class Hairline final : public QWidget {
public:
  explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), Theme::separator.toQColor());
  }
};

// A scope chip as wide as its title in bold, the weight it takes when on, so choosing it never
// cuts the title.
class ScopeChip final : public QToolButton {
public:
  using QToolButton::QToolButton;
  QSize sizeHint() const override {
    QSize hint = QToolButton::sizeHint();
    QFont bold = font();
    bold.setWeight(QFont::Bold);
    // The 8 matches the side padding in chipStyle and must change with it. A title 40 wide in bold
    // needs at least 40 + 16 + 2 = 58, even when the regular weight would ask for less.
    hint.setWidth(std::max(hint.width(), QFontMetrics(bold).horizontalAdvance(text()) + 2 * 8 + 2));
    return hint;
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

QString chipStyle() {
  const auto accent = Theme::accent.toQColor();
  const auto secondary = Theme::secondaryText.toQColor();
  auto rgba = [](QColor c, double opacity) {
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(opacity);
  };
  // The checked rule stands after the hover rule: the two rank equally and the later one wins, so
  // a chosen chip keeps its colour under the pointer.
  return QString("QToolButton { border: none; border-radius: 9px; padding: 3px 8px; "
                 "background: transparent; color: %1; font-weight: 500; }"
                 "QToolButton:hover { background: %2; }"
                 "QToolButton:checked { background: %3; color: %4; font-weight: 700; }")
      .arg(secondary.name(), rgba(Theme::raised.toQColor(), 0.6), rgba(accent, 0.22),
           accent.name());
}

} // namespace

// ----- SidebarTitle ---------------------------------------------------------------------------

SidebarTitle::SidebarTitle(QWidget* parent) : QLabel(parent) {
  setObjectName("agentsTitle");
  setTextFormat(Qt::PlainText);
  setText("AGENTS");
  QFont font = systemFont(11, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  setFont(font);
  setTextColor(this, Theme::secondaryText.toQColor());
  setToolTip("Drop a workspace here to take it out of its folder");
  setAcceptDrops(true);
}

// Takes a drag only when ownDroppedIds finds workspace ids from our own rows; a drag from
// elsewhere is refused before it can be dropped.
void SidebarTitle::dragEnterEvent(QDragEnterEvent* event) {
  if (ownDroppedIds(event->mimeData(), event->source()).empty())
    event->ignore();
  else
    event->acceptProposedAction();
}

void SidebarTitle::dragMoveEvent(QDragMoveEvent* event) {
  if (ownDroppedIds(event->mimeData(), event->source()).empty())
    event->ignore();
  else
    event->acceptProposedAction();
}

void SidebarTitle::dropEvent(QDropEvent* event) {
  const auto ids = ownDroppedIds(event->mimeData(), event->source());
  // Refused when the ids are empty, no handler is set, or the handler returns false; tested in
  // that order, so an unset onDrop is never called.
  if (ids.empty() || !onDrop || !onDrop(ids)) {
    event->ignore();
    return;
  }
  // Reported as a copy, since a move would by Qt's convention ask the drag's source to remove what
  // it dragged, and here the workspaces only change folder.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

// ----- SidebarSearchField ---------------------------------------------------------------------

SidebarSearchField::SidebarSearchField(QWidget* parent) : QLineEdit(parent) {
  setObjectName("searchField");
  setFrame(false);
  setFont(systemFont(12));
  setPlaceholderText("Find workspace  " + chordText(commands::Command::findWorkspace));
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  colours.setColor(QPalette::Text, Theme::text.toQColor());
  colours.setColor(QPalette::PlaceholderText, Theme::secondaryText.toQColor());
  setPalette(colours);
}

QSize SidebarSearchField::minimumSizeHint() const {
  // The placeholder names the shortcut; the field never cuts it.
  QSize least = QLineEdit::minimumSizeHint();
  const QMargins margins = textMargins();
  // With no text margins and a placeholder 150 wide this asks for 150 + 4 + 2 = 156, and the line
  // edit's own hint still wins if it is larger.
  const int wanted = fontMetrics().horizontalAdvance(placeholderText()) + margins.left() +
                     margins.right() + 2 * 2 + 2;
  least.setWidth(std::max(least.width(), wanted));
  return least;
}

// These keys end here: the event stays accepted and QLineEdit does not see it, so returnPressed is
// not emitted and listeners use `submitted` instead. SidebarView connects the three signals.
void SidebarSearchField::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
  case Qt::Key_Return:
  case Qt::Key_Enter:
    submitted.notify();
    return;
  case Qt::Key_Escape:
    escaped.notify();
    return;
  case Qt::Key_Down:
    downPressed.notify();
    return;
  default:
    QLineEdit::keyPressEvent(event);
  }
}

// The focus ring is painted by the parent SearchBox, which gets no focus event of its own, so it
// is told to repaint here and in focusOutEvent.
void SidebarSearchField::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (parentWidget()) parentWidget()->update();
}

void SidebarSearchField::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (parentWidget()) parentWidget()->update();
}

// ----- SidebarView ----------------------------------------------------------------------------

SidebarView::SidebarView(WindowModel& model, ModelSignals& modelSignals, Settings* defaults,
                         QWidget* parent)
    : QWidget(parent), _model(model), _manager(model.manager()), _signals(modelSignals),
      _defaults(defaults ? defaults : &_ownDefaults),
      _git(std::make_unique<GitSupport>(model.manager().mainThread())) {
  // The order matters: the stored scope is read before the model and chips take it, the list needs
  // the model, and the closing drawIcons and refresh use the buttons, chips, list and footer built
  // in between.
  setObjectName("sidebarView");
  beep = [] { QApplication::beep(); };
  if (auto stored = _defaults->string(sidebarScopeKey)) _scope = scopeFromStored(*stored);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The header.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(14, 14, 14, 10);
  _title = new SidebarTitle(this);
  _title->onDrop = [this](const std::vector<ossel::Uuid>& ids) { return takeOutOfFolder(ids); };
  header->addWidget(_title);
  header->addStretch(1);
  _newButton = new QToolButton(this);
  _newButton->setObjectName("newWorkspace");
  _newButton->setAutoRaise(true);
  _newButton->setToolTip("New workspace (" + chordText(commands::Command::newClaudeAgent) + ")");
  // It shows only an icon: a screen reader says its name.
  _newButton->setAccessibleName("New workspace");
  _newButton->setPopupMode(QToolButton::InstantPopup);
  _newButton->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
  _newButton->setMenu(makeNewWorkspaceMenu(_newButton));
  showMenuToScreenReaders(*_newButton);
  header->addWidget(_newButton);
  column->addLayout(header);

  // The search bar.
  auto* searchBar = new QWidget(this);
  auto* searchColumn = new QVBoxLayout(searchBar);
  searchColumn->setContentsMargins(10, 0, 10, 8);
  searchColumn->setSpacing(6);
  auto* box = new SearchBox(searchBar);
  _searchRow = box;
  auto* fieldRow = new QHBoxLayout(box);
  fieldRow->setContentsMargins(8, 5, 8, 5);
  fieldRow->setSpacing(6);
  fieldRow->addWidget(new SymbolLabel("magnifyingglass", Theme::secondaryText.toQColor(), 12, box));
  _search = new SidebarSearchField(box);
  box->field = _search;
  fieldRow->addWidget(_search, 1);
  _clear = new QToolButton(box);
  _clear->setObjectName("clearSearch");
  _clear->setAutoRaise(true);
  _clear->setToolTip("Clear search");
  _clear->setAccessibleName(_clear->toolTip());
  // Without focus of its own the button leaves the keyboard in the field when it is clicked, so
  // typing can go on.
  _clear->setFocusPolicy(Qt::NoFocus);
  _clear->setVisible(false);
  fieldRow->addWidget(_clear);
  searchColumn->addWidget(box);
  auto* chipRow = new QHBoxLayout;
  chipRow->setSpacing(4);
  auto* chipGroup = new QButtonGroup(this);
  chipGroup->setExclusive(true);
  // _chips keeps the order of kWorkspaceScopes, because refreshSearchBar pairs the two by index;
  // it needs one slot per scope.
  for (std::size_t i = 0; i < ossel::kWorkspaceScopes.size(); ++i) {
    const auto scope = ossel::kWorkspaceScopes[i];
    auto* chip = new ScopeChip(searchBar);
    chip->setObjectName(qText(storedScope(scope)));
    chip->setText(qText(ossel::label(scope)));
    chip->setCheckable(true);
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setFont(systemFont(10.5, QFont::Medium));
    chip->setStyleSheet(chipStyle());
    chipGroup->addButton(chip);
    // Connected to clicked, not toggled: refreshSearchBar sets the checks in code, which emits no
    // clicked, so setScope does not call itself round in a circle.
    connect(chip, &QToolButton::clicked, this, [this, scope] { setScope(scope); });
    _chips[i] = chip;
    chipRow->addWidget(chip);
  }
  chipRow->addStretch(1);
  searchColumn->addLayout(chipRow);
  column->addWidget(searchBar);

  // textChanged fires for changes made in code too, so setQuery, the clear button, Escape and
  // submitSearch filter the list through here without calling setFilter. The lambda uses _rows,
  // which is created further down, so the text must not change before then.
  connect(_search, &QLineEdit::textChanged, this, [this] {
    _rows->setFilter(_search->text().toStdString(), _scope);
    refreshSearchBar();
  });
  connect(_clear, &QToolButton::clicked, this, [this] { _search->clear(); });
  _search->submitted.connect([this] { submitSearch(); });
  // Clearing first brings the list back to the rows of the scope before the focus goes and
  // searchLeft lets its listeners take over.
  _search->escaped.connect([this] {
    _search->clear();
    _search->clearFocus();
    searchLeft.notify();
  });
  _search->downPressed.connect([this] { _list->enterFromSearch(); });

  // The list.
  _rows = new SidebarModel(_manager, this);
  // Applied before the list exists. The model starts with the scope `all`, so a stored scope that
  // filters is in place for the list's first rows; with `all` and no query this does nothing.
  _rows->setFilter({}, _scope);
  _list = new SidebarList(_manager, *_rows, this);
  // popup returns at once, so the menu outlives this call and frees itself when closed.
  // makeWorkspaceMenu copies what its actions need, as the workspace reference need not last that
  // long.
  _list->workspaceMenuRequested.connect([this](const Workspace& workspace, const QPoint& global) {
    auto* menu = makeWorkspaceMenu(workspace, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
  });
  _list->folderMenuRequested.connect(
      [this](const ossel::WorkspaceFolder& folder, const QPoint& global) {
        auto* menu = makeFolderMenu(folder, this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(global);
      });
  column->addWidget(_list, 1);

  // The banner's slot: empty or hidden, it takes no space.
  _bannerSlot = new QWidget(this);
  _bannerSlot->setObjectName("bannerSlot");
  _bannerLayout = new QVBoxLayout(_bannerSlot);
  _bannerLayout->setContentsMargins(0, 0, 0, 0);
  _bannerLayout->setSpacing(0);
  column->addWidget(_bannerSlot);

  // The footer.
  column->addWidget(new Hairline(this));
  _footer = new QWidget(this);
  _footer->setObjectName("attentionFooter");
  auto* footer = new QHBoxLayout(_footer);
  footer->setContentsMargins(14, 10, 14, 10);
  footer->setSpacing(12);
  const QFont footerFont = systemFont(11, QFont::Medium);
  // Makes one icon and count pair and hands the label back through the reference. The icon is
  // named after the label plus "Icon", the name refreshFooter looks it up by: "running" gives
  // "runningIcon".
  auto iconCount = [&](const char* symbol, const char* name, QLabel*& label) {
    auto* pair = new QHBoxLayout;
    pair->setSpacing(4);
    auto* icon = new SymbolLabel(symbol, Theme::secondaryText.toQColor(), 12, _footer);
    icon->setObjectName(QString(name) + "Icon");
    label = plainLabel("0", _footer);
    label->setObjectName(name);
    label->setFont(footerFont);
    pair->addWidget(icon);
    pair->addWidget(label);
    footer->addLayout(pair);
  };
  iconCount("bolt.fill", "running", _running);
  iconCount("hand.raised.fill", "waiting", _waiting);
  footer->addStretch(1);
  _done = new QToolButton(_footer);
  _done->setObjectName("closeFinished");
  _done->setAutoRaise(true);
  _done->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _done->setFont(footerFont);
  _done->setToolTip("Close finished workspaces (they can be reopened)");
  setTextColor(_done, Theme::secondaryText.toQColor());
  connect(_done, &QToolButton::clicked, this, [this] { confirmCloseFinishedWorkspaces(); });
  footer->addWidget(_done);
  _panes = plainLabel("0 panes", _footer);
  _panes->setObjectName("panes");
  _panes->setFont(footerFont);
  setTextColor(_panes, Theme::secondaryText.toQColor());
  footer->addWidget(_panes);
  column->addWidget(_footer);

  for (auto signal : {&ModelSignals::workspacesChanged, &ModelSignals::sessionsChanged,
                      &ModelSignals::selectionChanged, &ModelSignals::exitedChanged,
                      &ModelSignals::foldersChanged})
    connect(&modelSignals, signal, this, [this] { scheduleRefresh(false); });
  connect(&modelSignals, &ModelSignals::collapsedFoldersChanged, this,
          [this] { scheduleRefresh(true); });
  drawIcons();
  refresh();
}

void SidebarView::drawIcons() {
  // Grown with the desktop font, as the texts beside them.
  setSymbolIcon(*_newButton, "plus", Theme::text.toQColor(), 14);
  setSymbolIcon(*_clear, "xmark.circle.fill", Theme::secondaryText.toQColor(), 12);
  setSymbolIcon(*_done, "checkmark.circle", Theme::secondaryText.toQColor(), 12);
}

// The icons are drawn for the font and screen in use, so a change of either needs them drawn anew.
void SidebarView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::ScreenChangeInternal)
    drawIcons();
}

// The dialogs are deleted here, while the members their handlers use still stand; left to
// QWidget's destructor, they would go only after those members were gone.
SidebarView::~SidebarView() {
  _alive.reset();
  delete _prompt.data();
  delete _alert.data();
}

void SidebarView::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), Theme::panel.toQColor());
}

// Empties the slot, then puts the new banner in. Deleting a layout item leaves its widget alive,
// so the old banner is unparented, not deleted, and its owner must dispose of it. Passing the
// banner already shown keeps its parent; null just empties the slot.
void SidebarView::setBanner(QWidget* banner) {
  while (auto* item = _bannerLayout->takeAt(0)) {
    if (auto* old = item->widget(); old && old != banner) old->setParent(nullptr);
    delete item;
  }
  if (banner) _bannerLayout->addWidget(banner);
}

// Gathers changes into one refresh: the first call starts the timer and later calls before it
// fires only add to it. One full request makes the whole batch full, so a collapse followed by a
// session change ends in refresh, not refreshCollapsed.
void SidebarView::scheduleRefresh(bool collapseOnly) {
  _fullRefreshQueued = _fullRefreshQueued || !collapseOnly;
  if (_refreshQueued) return;
  _refreshQueued = true;
  // While restored panes start, each start changes the sessions: one refresh a few times a
  // second shows them all, where one per start would take much of the main loop meanwhile.
  int delay = 0;
  if (_manager.panesWaitingToStart() + _manager.restoredChildrenStarting() > 0) {
    const auto due = _lastRefresh + restoringRefreshInterval;
    const auto now = std::chrono::steady_clock::now();
    // Rounded up, so the timer does not fall short of the due time: with 199.2 ms to go it waits
    // 200. If the interval has already passed, the delay stays 0 and the refresh runs on the next
    // turn of the event loop.
    if (due > now)
      delay = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
  }
  QTimer::singleShot(delay, this, [this] {
    if (_fullRefreshQueued) return refresh();
    // Nothing but folders collapsing or expanding: the rows of those folders only.
    _refreshQueued = false;
    _rows->refreshCollapsed();
  });
}

// The flags are cleared before the rows are rebuilt, so a change reported during the rebuild
// queues a refresh of its own instead of being lost. The selected row is revealed last, since it
// may only have appeared with the new rows.
void SidebarView::refresh() {
  _lastRefresh = std::chrono::steady_clock::now();
  _refreshQueued = false;
  _fullRefreshQueued = false;
  _rows->refresh();
  refreshSearchBar();
  refreshFooter();
  _list->revealSelected();
}

void SidebarView::refreshSearchBar() {
  _clear->setVisible(!_search->text().isEmpty());
  for (std::size_t i = 0; i < _chips.size(); ++i) {
    const bool on = ossel::kWorkspaceScopes[i] == _scope;
    // The exclusive group refuses to uncheck its checked chip; the old one goes off when the new
    // one is turned on, so the result is the same whichever the loop meets first.
    if (_chips[i]->isChecked() != on) _chips[i]->setChecked(on);
    _chips[i]->setAccessibleDescription(on ? "selected" : "");
  }
}

// Reads the counts once and writes them all. The done button and the pane count take turns at the
// right: with a finished count of 2, "2 done" shows and the panes are hidden; with none finished
// and one pane it reads "1 pane".
void SidebarView::refreshFooter() {
  const auto counts = footerCounts(_manager);
  _running->setText(QString::number(counts.running));
  setTextColor(_running, QColor::fromRgbF(0.31f, 0.82f, 0.77f));
  if (auto* icon = _footer->findChild<SymbolLabel*>("runningIcon"))
    icon->setColor(QColor::fromRgbF(0.31f, 0.82f, 0.77f));
  const QColor waiting = counts.waitingPermission >= 1
                             ? statusColor(ossel::AgentStatus::waitingPermission).toQColor()
                             : Theme::secondaryText.toQColor();
  _waiting->setText(QString::number(counts.waitingPermission));
  setTextColor(_waiting, waiting);
  if (auto* icon = _footer->findChild<SymbolLabel*>("waitingIcon")) icon->setColor(waiting);
  _done->setText(QString("%1 done").arg(counts.finished));
  _done->setVisible(counts.finished >= 1);
  _panes->setText(counts.panes == 1 ? QString("1 pane") : QString("%1 panes").arg(counts.panes));
  _panes->setVisible(counts.finished < 1);
}

QString SidebarView::query() const {
  return _search->text();
}

void SidebarView::setQuery(const QString& query) {
  _search->setText(query);
}

// Also runs for a chip that is already on; the model then finds query and scope unchanged and
// leaves the rows alone. The scope is stored at once, for the constructor of a later view to read.
void SidebarView::setScope(ossel::WorkspaceScope scope) {
  _scope = scope;
  _defaults->setString(sidebarScopeKey, std::string(storedScope(scope)));
  _rows->setFilter(_search->text().toStdString(), _scope);
  refreshSearchBar();
}

void SidebarView::focusSearch() {
  _search->setFocus(Qt::ShortcutFocusReason);
  _search->selectAll();
}

void SidebarView::renameWorkspace(const ossel::Uuid& workspaceId) {
  // The row may only now be in the list.
  _rows->refresh();
  // A workspace that the filter or a collapsed folder hides has no row, and beginRename then does
  // nothing.
  _list->beginRename(workspaceId);
}

// Selects the first match, or beeps and leaves the text as it is when there is none. The selection
// is made before the field is cleared, and clearing drops the query but keeps the scope.
void SidebarView::submitSearch() {
  const auto matches = filteredWorkspaces(_manager, _search->text().toStdString(), _scope);
  if (matches.empty()) {
    if (beep) beep();
    return;
  }
  _manager.setSelectedWorkspaceId(matches.front().id);
  _search->clear();
  _search->clearFocus();
}

// An empty target folder means out of any folder. The answer tells the title whether to accept the
// drop: true as soon as there was one id, whatever the manager did with it.
bool SidebarView::takeOutOfFolder(const std::vector<ossel::Uuid>& ids) {
  for (const auto& id : ids)
    _manager.applyWorkspaceAction({ossel::WorkspaceCommand::MoveToFolder{std::nullopt}}, id);
  return !ids.empty();
}

QMenu* SidebarView::makeNewWorkspaceMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName("newWorkspaceMenu");
  connect(menu->addAction("Claude Code Agent…"), &QAction::triggered, this,
          [this] { newWorkspaceRequested.notify(ossel::AgentKind::claude); });
  connect(menu->addAction("Shell…"), &QAction::triggered, this,
          [this] { newWorkspaceRequested.notify(ossel::AgentKind::shell); });
  menu->addSeparator();
  connect(menu->addAction("New Folder…"), &QAction::triggered, this,
          [this] { openFolderPrompt({FolderPrompt::Create{}}); });
  return menu;
}

// The menu shows the workspace as it was when opened: checks, enabled states and the values in the
// commands are fixed here. With a pinned workspace the item reads "Unpin Workspace" and carries
// Pin{false}, so it still asks to unpin if the state changes meanwhile.
QMenu* SidebarView::makeWorkspaceMenu(const Workspace& workspace, QWidget* parent) {
  using ossel::WorkspaceCommand;
  auto* menu = new QMenu(parent);
  menu->setObjectName("workspaceMenu");
  const auto workspaces = _manager.workspaces();
  const auto count = static_cast<std::int64_t>(workspaces.size());
  const auto position = workspacePosition(workspaces, workspace.id);
  const ossel::Uuid id = workspace.id;
  // Each action holds a copy of the id and value and asks the manager by id, so nothing in the
  // menu points at a workspace that may have gone by the time it is chosen.
  auto command = [this, id](WorkspaceCommand::Value value) {
    return [this, id, value] { _manager.applyWorkspaceAction({value}, id); };
  };

  connect(menu->addAction(workspace.isPinned ? "Unpin Workspace" : "Pin Workspace"),
          &QAction::triggered, this, command(WorkspaceCommand::Pin{!workspace.isPinned}));
  connect(menu->addAction(withShortcut("Rename Workspace…", commands::Command::renameWorkspace)),
          &QAction::triggered, this, [this, id] { renameWorkspace(id); });

  auto* colours = menu->addMenu("Tab Color");
  connect(checkedItem(colours, "None", !workspace.color), &QAction::triggered, this,
          command(WorkspaceCommand::Color{std::nullopt}));
  colours->addSeparator();
  for (auto colour : ossel::kWorkspaceColors)
    connect(checkedItem(colours, workspaceColorLabel(colour), workspace.color == colour),
            &QAction::triggered, this, command(WorkspaceCommand::Color{colour}));

  auto* folders = menu->addMenu("Move to Folder");
  connect(folders->addAction("New Folder…"), &QAction::triggered, this,
          [this, id] { openFolderPrompt({FolderPrompt::Create{{id}}}); });
  if (!_manager.folders().empty()) folders->addSeparator();
  for (const auto& folder : _manager.folders())
    connect(
        checkedItem(folders, QString::fromStdString(folder.name), workspace.folderId == folder.id),
        &QAction::triggered, this, command(WorkspaceCommand::MoveToFolder{folder.id}));
  if (workspace.folderId) {
    folders->addSeparator();
    connect(folders->addAction("Remove from Folder"), &QAction::triggered, this,
            command(WorkspaceCommand::MoveToFolder{std::nullopt}));
  }

  menu->addSeparator();
  auto* changes = menu->addAction(withShortcut("Show Changes…", commands::Command::showChanges));
  // Off until a changes sheet is registered with the window.
  changes->setEnabled(hasSheet(Sheet::changes));
  connect(changes, &QAction::triggered, this, [this, id] { _model.setChangesWorkspaceId(id); });
  if (workspace.worktree) {
    const WorktreeInfo worktree = *workspace.worktree;
    connect(menu->addAction("Show Worktree in Files"), &QAction::triggered, this,
            [worktree] { revealInFileManager(QString::fromStdString(worktree.path)); });
    // Holds a copy of the whole workspace as shown; runWorktreeRemoval later checks that copy's
    // worktree against the live one.
    connect(menu->addAction("Remove Worktree…"), &QAction::triggered, this,
            [this, workspace] { removeWorktree(workspace); });
  }

  menu->addSeparator();
  const std::pair<const char*, ossel::WorkspaceMove> moves[] = {
      {"Move Up", ossel::WorkspaceMove::up},
      {"Move Down", ossel::WorkspaceMove::down},
      {"Move to Top", ossel::WorkspaceMove::top}};
  for (const auto& [title, move] : moves) {
    auto* action = menu->addAction(title);
    action->setEnabled(canMove(workspaces, position, move));
    connect(action, &QAction::triggered, this, command(WorkspaceCommand::Move{move}));
  }

  menu->addSeparator();
  const std::pair<QString, ossel::WorkspaceCloseScope> closes[] = {
      {withShortcut("Close Workspace", commands::Command::closeWorkspace),
       ossel::WorkspaceCloseScope::thisOne},
      {"Close Other Workspaces", ossel::WorkspaceCloseScope::others},
      {"Close Workspaces Below", ossel::WorkspaceCloseScope::below},
      {"Close Workspaces Above", ossel::WorkspaceCloseScope::above}};
  for (const auto& [title, scope] : closes) {
    auto* action = menu->addAction(title);
    action->setEnabled(canClose(count, position, scope));
    connect(action, &QAction::triggered, this, command(WorkspaceCommand::Close{scope}));
  }

  menu->addSeparator();
  auto* read = menu->addAction("Mark Workspace as Read");
  read->setEnabled(workspace.isUnread);
  connect(read, &QAction::triggered, this, command(WorkspaceCommand::MarkUnread{false}));
  auto* unread = menu->addAction("Mark Workspace as Unread");
  unread->setEnabled(!workspace.isUnread);
  connect(unread, &QAction::triggered, this, command(WorkspaceCommand::MarkUnread{true}));
  return menu;
}

QMenu* SidebarView::makeFolderMenu(const ossel::WorkspaceFolder& folder, QWidget* parent) {
  using ossel::FolderCommand;
  auto* menu = new QMenu(parent);
  menu->setObjectName("folderMenu");
  const ossel::Uuid id = folder.id;
  auto command = [this, id](FolderCommand::Value value) {
    return [this, id, value] { _manager.applyFolderAction({value}, id); };
  };
  connect(menu->addAction("Rename Folder…"), &QAction::triggered, this,
          [this, folder] { openFolderPrompt({FolderPrompt::Rename{folder}}); });
  auto* colours = menu->addMenu("Folder Color");
  connect(checkedItem(colours, "None", !folder.color), &QAction::triggered, this,
          command(FolderCommand::Color{std::nullopt}));
  colours->addSeparator();
  for (auto colour : ossel::kWorkspaceColors)
    connect(checkedItem(colours, workspaceColorLabel(colour), folder.color == colour),
            &QAction::triggered, this, command(FolderCommand::Color{colour}));
  menu->addSeparator();
  const auto index = folderPosition(_manager.folders(), id);
  // With three folders `last` is 2: the first has Up off, the last has Down off. A single folder
  // has index 0 and last 0, so both are off.
  const auto last = static_cast<std::int64_t>(_manager.folders().size()) - 1;
  auto* up = menu->addAction("Move Folder Up");
  up->setEnabled(index != 0);
  connect(up, &QAction::triggered, this, command(FolderCommand::Move{ossel::WorkspaceMove::up}));
  auto* down = menu->addAction("Move Folder Down");
  down->setEnabled(index < last);
  connect(down, &QAction::triggered, this,
          command(FolderCommand::Move{ossel::WorkspaceMove::down}));
  menu->addSeparator();
  connect(menu->addAction("Delete Folder (Keep Workspaces)"), &QAction::triggered, this,
          command(FolderCommand::Delete{false}));
  connect(menu->addAction("Delete Folder and Close Its Workspaces"), &QAction::triggered, this,
          command(FolderCommand::Delete{true}));
  return menu;
}

// One dialog serves both creating and renaming. It is built when none is up and filled in below on
// every call, so asking again while it is open changes its heading, button and text rather than
// opening a second. The request is kept in _promptRequest until the dialog finishes.
void SidebarView::openFolderPrompt(const FolderPrompt& prompt) {
  const bool rename = std::holds_alternative<FolderPrompt::Rename>(prompt.value);
  if (!_prompt) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName("folderPrompt");
    dialog->setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(dialog);
    auto* heading = plainLabel({}, dialog);
    heading->setObjectName("title");
    heading->setFont(systemFont(13, QFont::Bold));
    column->addWidget(heading);
    _promptField = new QLineEdit(dialog);
    _promptField->setObjectName("folderName");
    _promptField->setPlaceholderText("Folder name");
    column->addWidget(_promptField);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton("Cancel", dialog);
    cancel->setObjectName("cancel");
    cancel->setAutoDefault(false);
    auto* confirm = new QPushButton(dialog);
    confirm->setObjectName("confirm");
    confirm->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
      if (_prompt != dialog) return;
      // The request and text are copied out and the members cleared before the manager is called,
      // so changes that call sets off find no prompt and can open a new one.
      const auto request = _promptRequest;
      const std::string draft = _promptField->text().toStdString();
      _promptRequest.reset();
      _prompt = nullptr;
      _promptField = nullptr;
      dialog->deleteLater();
      if (result != QDialog::Accepted || !request) return;
      // The manager trims the name and ignores one that ends up empty.
      if (auto* r = std::get_if<FolderPrompt::Rename>(&request->value)) {
        _manager.applyFolderAction({ossel::FolderCommand::Rename{draft}}, r->folder.id);
      } else {
        const auto& create = std::get<FolderPrompt::Create>(request->value);
        _manager.applyFolderAction({ossel::FolderCommand::Create{draft, create.workspaceIds}},
                                   ossel::Uuid::random());
      }
    });
    _prompt = dialog;
    openInFront(*dialog);
  }
  // A request while the prompt is up replaces it.
  _promptRequest = prompt;
  const QString heading = rename ? "Rename Folder" : "New Folder";
  _prompt->setWindowTitle(heading);
  _prompt->findChild<QLabel*>("title")->setText(heading);
  _prompt->findChild<QPushButton*>("confirm")->setText(rename ? "Rename" : "Create");
  _promptField->setText(
      rename ? QString::fromStdString(std::get<FolderPrompt::Rename>(prompt.value).folder.name)
             : QString());
  _promptField->selectAll();
  _promptField->setFocus();
}

// Shows one alert at a time: one still up is deleted first. The alert must be fully set up before
// it comes here, because the informative label is looked for in what setInformativeText has
// already made.
void SidebarView::showAlert(QMessageBox* alert,
                            std::function<void(QMessageBox::ButtonRole)> answer) {
  delete _alert.data();
  alert->setWindowModality(Qt::WindowModal);
  // Titles, paths and error texts are shown letter for letter; left to guess, Qt would render text
  // that looks like HTML as rich text.
  alert->setTextFormat(Qt::PlainText);
  if (auto* informative = alert->findChild<QLabel*>("qt_msgbox_informativelabel"))
    informative->setTextFormat(Qt::PlainText);
  _alert = alert;
  connect(alert, &QMessageBox::finished, this, [this, alert, answer = std::move(answer)] {
    // Cleared before `answer` runs, since the answer may show another alert; showAlert would
    // otherwise delete this one in the middle of its own signal.
    if (_alert == alert) _alert = nullptr;
    alert->deleteLater();
    auto* clicked = alert->clickedButton();
    // No clicked button counts as a refusal, so a caller acts only on a role it tests for.
    answer(clicked ? alert->buttonRole(clicked) : QMessageBox::RejectRole);
  });
  openInFront(*alert);
}

void SidebarView::confirmCloseFinishedWorkspaces() {
  const auto count = _manager.finishedWorkspaceIds(_manager.workspaces()).size();
  if (count == 0) {
    if (beep) beep();
    return;
  }
  auto* alert = new QMessageBox(this);
  alert->setObjectName("closeFinishedAlert");
  alert->setText(QString::fromStdString(commands::closeFinishedMessage(count)));
  alert->setInformativeText(QString::fromStdString(commands::closeFinishedInformativeText()));
  auto* close = alert->addButton("Close", QMessageBox::AcceptRole);
  alert->addButton("Cancel", QMessageBox::RejectRole);
  alert->setDefaultButton(close);
  showAlert(alert, [this](QMessageBox::ButtonRole role) {
    // Counted again now: only what is still finished closes.
    if (role == QMessageBox::AcceptRole) _manager.closeFinishedWorkspaces();
  });
}

// Asks first, then removes without force. The worktree is copied for the later steps, as the
// workspace may change or go while the question is open.
void SidebarView::removeWorktree(const Workspace& workspace) {
  if (!workspace.worktree) return;
  const WorktreeInfo worktree = *workspace.worktree;
  const ossel::Uuid id = workspace.id;
  auto* alert = new QMessageBox(this);
  alert->setObjectName("removeWorktreeAlert");
  alert->setText("Remove the worktree for “" + qLine(workspace.title) + "”?");
  alert->setInformativeText("This closes the workspace and deletes " +
                            QString::fromStdString(worktree.path) + ". The branch " +
                            QString::fromStdString(worktree.branch) +
                            " and its commits are kept in " + lastComponent(worktree.repo) + ".");
  auto* remove = alert->addButton("Remove", QMessageBox::AcceptRole);
  alert->addButton("Cancel", QMessageBox::RejectRole);
  alert->setDefaultButton(remove);
  showAlert(alert, [this, id, worktree](QMessageBox::ButtonRole role) {
    if (role == QMessageBox::AcceptRole) runWorktreeRemoval(id, worktree, ForceRemoval::no);
  });
}

void SidebarView::runWorktreeRemoval(const ossel::Uuid& workspaceId, const WorktreeInfo& worktree,
                                     ForceRemoval force) {
  // Each step acts only while the workspace still has the worktree the menu showed.
  const auto& workspaces = _manager.workspaces();
  // Compares the id and the whole worktree record, so a workspace that was closed, or given
  // another worktree while an alert was up, ends the removal quietly.
  const bool stands = std::any_of(workspaces.begin(), workspaces.end(), [&](const Workspace& w) {
    return w.id == workspaceId && w.worktree == worktree;
  });
  if (!stands) return;
  // Qualified, because the member function of the same name would hide the free one. The callback
  // may come after the view is gone; the QPointer is then null and the result is dropped.
  tavrin::removeWorktree(_manager, *_git, workspaceId, force,
                         [self = QPointer<SidebarView>(this), workspaceId, worktree,
                          force](const std::optional<GitError>& error) {
                           if (self)
                             self->worktreeRemoved(workspaceId, worktree,
                                                   force == ForceRemoval::yes, error);
                         });
}

// Success needs no word. A refusal over uncommitted changes offers to go again with force, and
// that second run comes back with `forced` set, so its failure lands in the plain alert below and
// the question does not repeat for ever.
void SidebarView::worktreeRemoved(const ossel::Uuid& workspaceId, const WorktreeInfo& worktree,
                                  bool forced, const std::optional<GitError>& error) {
  if (!error) return;
  auto* alert = new QMessageBox(this);
  if (!forced && error->kind() == GitError::Kind::uncommittedChanges) {
    alert->setObjectName("uncommittedAlert");
    alert->setIcon(QMessageBox::Warning);
    alert->setText("The worktree has uncommitted changes");
    alert->setInformativeText(
        QString::fromStdString(error->description()) +
        "\n\nCommit them on the branch first, or remove anyway and lose them.");
    auto* keep = alert->addButton("Keep Worktree", QMessageBox::RejectRole);
    alert->addButton("Discard Changes and Remove", QMessageBox::DestructiveRole);
    alert->setDefaultButton(keep);
    showAlert(alert, [this, workspaceId, worktree](QMessageBox::ButtonRole role) {
      if (role == QMessageBox::DestructiveRole)
        runWorktreeRemoval(workspaceId, worktree, ForceRemoval::yes);
    });
    return;
  }
  // Any other refusal is not about changes; forcing would not help.
  alert->setObjectName("removeFailedAlert");
  alert->setText("Couldn't remove the worktree");
  alert->setInformativeText(QString::fromStdString(error->description()));
  alert->addButton(QMessageBox::Ok);
  // Nothing follows from the answer, but showAlert calls it, so it must not be empty.
  showAlert(alert, [](QMessageBox::ButtonRole) {});
}

} // namespace tavrin::window
