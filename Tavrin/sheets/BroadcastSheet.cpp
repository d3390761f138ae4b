// BroadcastSheet: the editor, the snippets menu, the agent list and sending.
#include "Tavrin/sheets/BroadcastSheet.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/sheets/Broadcast.hpp"
#include "Tavrin/sheets/SheetStyle.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::sheets {

namespace {
// Sends one prompt to a chosen set of agents, with `_selected` as the record of what is ticked. A
// tick, All or None changes that set, brings the check boxes into line and calls refresh(), which
// recomputes the buttons, the count, the failure line and the size. Sending reads the editor and
// the set, then closes the dialog or keeps it open with the failures. Snippet changes go through
// storeSnippets(), which writes the defaults and rebuilds the menu. The agent list is read when it
// is built, not watched.
constexpr int sessionIdRole = Qt::UserRole + 1;
}

BroadcastSheet::BroadcastSheet(const SheetContext& context, QWidget* parent)
    : QDialog(parent), _context(context), _defaults(*context.defaults) {
  setObjectName("broadcastSheet");
  setWindowTitle("Send a prompt to several agents");
  setFixedSize(QSize(sheetSize, sheetSize).boundedTo(window::windowRoom(*this)));
  _snippets.items = _defaults.promptSnippets();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* title = window::plainLabel("Send a prompt to several agents", this);
  title->setFont(window::systemFont(13, QFont::DemiBold));
  column->addWidget(title);

  _editor = new QPlainTextEdit(this);
  _editor->setObjectName("prompt");
  _editor->setFont(monoFont(13));
  _editor->setMinimumHeight(110);
  // Tab moves to the next control; otherwise the editor would take it as text and hold the
  // keyboard focus.
  _editor->setTabChangesFocus(true);
  _editor->setStyleSheet("QPlainTextEdit { border: 1px solid rgba(255, 255, 255, 46); "
                         "border-radius: 6px; } " +
                         window::focusStyleRule("QPlainTextEdit"));
  column->addWidget(_editor, 1);
  connect(_editor, &QPlainTextEdit::textChanged, this, [this] { refresh(); });

  _snippetsButton = new QToolButton(this);
  _snippetsButton->setObjectName("snippets");
  _snippetsButton->setText("Snippets");
  _snippetsButton->setPopupMode(QToolButton::InstantPopup);
  // Created once and owned by the button; rebuildSnippetsMenu() fetches it with menu() and only
  // replaces its contents.
  _snippetsButton->setMenu(new QMenu(_snippetsButton));
  column->addWidget(_snippetsButton, 0, Qt::AlignLeft);

  auto* agentsRow = new QHBoxLayout;
  auto* agents = window::plainLabel("Agents", this);
  agents->setFont(window::systemFont(11, QFont::DemiBold));
  _all = new QPushButton("All", this);
  _all->setObjectName("all");
  _all->setAutoDefault(false);
  _none = new QPushButton("None", this);
  _none->setObjectName("none");
  _none->setAutoDefault(false);
  agentsRow->addWidget(agents);
  agentsRow->addStretch(1);
  agentsRow->addWidget(_all);
  agentsRow->addWidget(_none);
  column->addLayout(agentsRow);
  connect(_all, &QPushButton::clicked, this, [this] { selectAll(); });
  connect(_none, &QPushButton::clicked, this, [this] { selectNone(); });

  // With no Claude agent open the list's place says so, rather than standing empty.
  _listPane = new QStackedWidget(this);
  _listPane->setMinimumHeight(140);
  _list = new QListWidget(_listPane);
  _list->setObjectName("agents");
  _list->setSelectionMode(QAbstractItemView::NoSelection);
  _listPane->addWidget(_list);
  _noAgents = captionLabel("No Claude agents are open. Start one with New Claude Agent…",
                           window::Theme::secondaryText.toQColor(), _listPane);
  _noAgents->setObjectName("noAgents");
  _noAgents->setAlignment(Qt::AlignCenter);
  _noAgents->setWordWrap(true);
  _listPane->addWidget(_noAgents);
  column->addWidget(_listPane, 1);

  _failureLabel = captionLabel({}, signalRed(), this);
  _failureLabel->setObjectName("failures");
  column->addWidget(_failureLabel);

  auto* buttons = new QHBoxLayout;
  _save = new QPushButton("Save as Snippet", this);
  _save->setObjectName("save");
  _save->setAutoDefault(false);
  _cancel = new QPushButton("Cancel", this);
  _cancel->setObjectName("cancel");
  _cancel->setAutoDefault(false);
  // Has no text yet: refresh() writes it with the count.
  _send = new QPushButton(this);
  _send->setObjectName("send");
  _send->setAutoDefault(false);
  buttons->addWidget(_save);
  buttons->addStretch(1);
  buttons->addWidget(_cancel);
  buttons->addWidget(_send);
  column->addLayout(buttons);
  connect(_save, &QPushButton::clicked, this, [this] { saveSnippet(); });
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_send, &QPushButton::clicked, this, [this] { send(); });
  // Return belongs to the editor; sending takes the application's chord for the command key.
  auto* sendKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return), this);
  connect(sendKey, &QShortcut::activated, this, [this] {
    // The shortcut does not pass through the button, so it has to respect the button's disabled
    // state itself.
    if (_send->isEnabled()) send();
  });

  // Nothing is ticked yet, as the preselection waits for the first show. refresh() comes last
  // because it measures the layout, which depends on the snippets button being visible or not.
  rebuildList();
  rebuildSnippetsMenu();
  refresh();
}

BroadcastSheet::~BroadcastSheet() = default;

void BroadcastSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show preselects; showing the dialog again keeps the user's ticks.
  if (_appeared) return;
  _appeared = true;
  // Replaces the whole set, so ticks made before the first show are lost. The list was built with
  // the earlier set and is rebuilt to match.
  _selected = broadcastPreselection(*_context.manager);
  rebuildList();
  refresh();
  _editor->setFocus();
}

// Makes each row anew from the manager's current sessions and takes its tick from `_selected`, so
// callers change the set first and rebuild after.
void BroadcastSheet::rebuildList() {
  _list->clear();
  const auto candidates = broadcastCandidates(*_context.manager);
  _listPane->setCurrentWidget(candidates.empty() ? static_cast<QWidget*>(_noAgents) : _list);
  _all->setEnabled(!candidates.empty());
  _none->setEnabled(!candidates.empty());
  for (const auto& session : candidates) {
    auto* item = new QListWidgetItem(_list);
    // Stored as text, which is how setTicked() finds the row that belongs to an id.
    item->setData(sessionIdRole, QString::fromStdString(session.id().toString()));
    auto* row = new QWidget(_list);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 2, 4, 2);
    auto* tick = new QCheckBox(row);
    tick->setObjectName("tick");
    // Set before toggled is connected below, so filling the list does not call setTicked().
    tick->setChecked(_selected.count(session.id()) > 0);
    auto* name = window::plainLabel(window::qText(session.title()), row);
    name->setObjectName("title");
    const auto words = window::statusLabel(session.status());
    auto* status = window::plainLabel(window::qText(words), row);
    status->setObjectName("status");
    status->setFont(window::systemFont(10));
    window::setTextColor(status, window::statusColor(session.status()).toQColor());
    layout->addWidget(tick);
    layout->addWidget(name);
    layout->addWidget(status);
    layout->addStretch(1);
    // A list item does not take its size from the widget placed on it; without the hint the row
    // could be cut off.
    item->setSizeHint(row->sizeHint());
    _list->setItemWidget(item, row);
    // The handler outlives `candidates`, so it keeps its own copy of the id.
    const auto id = session.id();
    connect(tick, &QCheckBox::toggled, this, [this, id](bool on) { setTicked(id, on); });
  }
}

void BroadcastSheet::rebuildSnippetsMenu() {
  QMenu* menu = _snippetsButton->menu();
  menu->clear();
  for (const auto& snippet : _snippets.items) {
    auto* insert = menu->addAction(QString::fromStdString(snippetMenuTitle(snippet)));
    // Captures the text itself, since `_snippets` is replaced whenever a snippet is saved or
    // deleted.
    connect(insert, &QAction::triggered, this, [this, snippet] { insertSnippet(snippet); });
  }
  menu->addSeparator();
  QMenu* remove = menu->addMenu("Delete");
  for (const auto& snippet : _snippets.items) {
    auto* action = remove->addAction(QString::fromStdString(snippetMenuTitle(snippet)));
    connect(action, &QAction::triggered, this, [this, snippet] { deleteSnippet(snippet); });
  }
  // With no snippets left the menu would hold just an empty Delete submenu, so the button goes
  // too.
  _snippetsButton->setVisible(!_snippets.items.empty());
}

void BroadcastSheet::refresh() {
  const std::string text = _editor->toPlainText().toStdString();
  const bool blank = ossel::text::trimWhitespaceAndNewlines(text).empty();
  // Saving needs text alone, sending a tick as well: with "hi" typed and nothing ticked, Save is
  // enabled and Send is not.
  _save->setEnabled(!blank);
  _send->setText(QString("Send to %1").arg(_selected.size()));
  _send->setEnabled(canBroadcast(text, _selected));
  _failureLabel->setVisible(!_failures.empty());
  _failureLabel->setText(QString::fromStdString(broadcastFailureText(_failures)));
  // The designed square, larger when the buttons need more at the current fonts, within the
  // screen.
  setFixedSize(QSize(sheetSize, sheetSize)
                   .expandedTo(layout()->totalMinimumSize())
                   .boundedTo(window::windowRoom(*this)));
}

// Serves a click on a row's box as well as a call from code, so it updates the set and then finds
// the matching box. An id without a row still enters or leaves the set.
void BroadcastSheet::setTicked(const ossel::Uuid& id, bool ticked) {
  if (ticked)
    _selected.insert(id);
  else
    _selected.erase(id);
  for (int row = 0; row < _list->count(); ++row) {
    auto* item = _list->item(row);
    if (item->data(sessionIdRole).toString().toStdString() != id.toString()) continue;
    if (auto* tick = _list->itemWidget(item)->findChild<QCheckBox*>("tick")) {
      // Without the blocker a changed box would emit toggled and call this method again.
      const QSignalBlocker quiet(tick);
      tick->setChecked(ticked);
    }
  }
  refresh();
}

void BroadcastSheet::selectAll() {
  _selected.clear();
  // Asks the manager again, so agents opened since the list was built are included; the rebuild
  // then gives them rows.
  for (const auto& session : broadcastCandidates(*_context.manager)) _selected.insert(session.id());
  rebuildList();
  refresh();
}

void BroadcastSheet::selectNone() {
  _selected.clear();
  rebuildList();
  refresh();
}

void BroadcastSheet::send() {
  const std::string text = _editor->toPlainText().toStdString();
  // A direct call does not pass the button's enabled state, so the condition is tested here too.
  if (!canBroadcast(text, _selected)) return;
  // Replaces the failures of the previous attempt, so the label names only those of this one.
  _failures = broadcast(*_context.manager, text, _selected);
  if (_failures.empty()) {
    accept();
    return;
  }
  // Reached when at least one agent failed: the prompt and ticks stay as they were, and the label
  // names the failures.
  refresh();
}

void BroadcastSheet::storeSnippets(PromptSnippets snippets) {
  // Must come before the other two steps: the defaults are written from this member and the menu
  // is built from it.
  _snippets = std::move(snippets);
  _defaults.setPromptSnippets(_snippets.items);
  rebuildSnippetsMenu();
}

void BroadcastSheet::saveSnippet() {
  storeSnippets(_snippets.adding(_editor->toPlainText().toStdString()));
}

void BroadcastSheet::insertSnippet(const std::string& snippet) {
  // Replaces the whole prompt, not just the selected text; the resulting textChanged runs
  // refresh().
  _editor->setPlainText(QString::fromStdString(snippet));
}

void BroadcastSheet::deleteSnippet(const std::string& snippet) {
  storeSnippets(_snippets.removing(snippet));
}

} // namespace tavrin::sheets
