// AccountsSettings: the rows, adding and logging in, and the menu's dialogs.
#include "Tavrin/sheets/AccountsSettings.hpp"

#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/sheets/SheetText.hpp"
#include "Tavrin/window/Accessibility.hpp"
#include "Tavrin/window/Dialogs.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/Style.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrin::sheets {

namespace {

// A titled group of rows on the raised colour, as a grouped form shows a section.
QWidget* section(QWidget* parent, QVBoxLayout*& rows) {
  // A caller needs both results: the box to place in its own column, and the layout, handed back
  // through `rows`, to fill.
  auto* box = new QWidget(parent);
  // Asks Qt to paint the style sheet's background on a bare QWidget.
  box->setAttribute(Qt::WA_StyledBackground);
  box->setObjectName("section");
  // The id selector keeps the fill and radius off the labels and fields inside; a rule without a
  // selector would cascade to them.
  box->setStyleSheet("#section { background: rgba(255, 255, 255, 10); border-radius: 8px; }");
  rows = new QVBoxLayout(box);
  rows->setContentsMargins(12, 10, 12, 10);
  rows->setSpacing(10);
  return box;
}

// Spaces and tabs only: the button's own test of a blank name.
bool blank(const QString& text) {
  // Empty text never enters the loop and so is blank; a newline counts as content, so " \t" is
  // blank and " \n" is not.
  for (QChar c : text)
    if (c != ' ' && c != '\t') return false;
  return true;
}

} // namespace

// Builds the frame once: the default row, an empty `_rows` layout for the accounts and the add
// form. Later data changes go through rebuildRows(), which refills `_rows` and leaves the frame in
// place. The closing calls to rebuildRows() and refreshAddButton() use `_defaultEmail`, `_rows`,
// `_add` and `_name`, so those must be created first.
AccountsSettings::AccountsSettings(const SettingsContext& context, QWidget* parent)
    : QWidget(parent), _context(context), _loader(context.manager->mainThread()) {
  setObjectName("accountsSettings");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);

  QVBoxLayout* listRows = nullptr;
  column->addWidget(section(this, listRows));
  _defaultRow = new QWidget(this);
  _defaultRow->setObjectName("defaultRow");
  auto* defaultLine = new QHBoxLayout(_defaultRow);
  defaultLine->setContentsMargins(0, 0, 0, 0);
  defaultLine->addWidget(window::plainLabel("Default", _defaultRow));
  defaultLine->addStretch(1);
  // E-mails and names are the user's: they elide, so no row is wider than the window.
  _defaultEmail = new window::ElidedLabel({}, _defaultRow);
  _defaultEmail->setObjectName("email");
  _defaultEmail->setTextColor(window::Theme::secondaryText.toQColor());
  defaultLine->addWidget(_defaultEmail);
  listRows->addWidget(_defaultRow);
  // A layout of its own for the account rows: index 0 is the first account, and clearing it cannot
  // take the default row along.
  _rows = new QVBoxLayout;
  _rows->setSpacing(10);
  listRows->addLayout(_rows);
  column->addWidget(captionLabel(qt(footerText), window::Theme::secondaryText.toQColor(), this));
  column->addSpacing(12);

  auto* addTitle = window::plainLabel("Add account", this);
  addTitle->setFont(window::systemFont(headingPoints, QFont::DemiBold));
  column->addWidget(addTitle);
  QVBoxLayout* addRows = nullptr;
  column->addWidget(section(this, addRows));
  auto* addLine = new QHBoxLayout;
  _name = new QLineEdit(this);
  _name->setObjectName("newName");
  _name->setPlaceholderText("Name (e.g. Work)");
  // "&&": a plain ampersand, not a shortcut mark.
  _add = new QPushButton("Add && Log In", this);
  _add->setObjectName("add");
  // In a QDialog, Return could press an auto-default button as well as emit returnPressed, which
  // would run add() twice.
  _add->setAutoDefault(false);
  addLine->addWidget(_name, 1);
  addLine->addWidget(_add);
  addRows->addLayout(addLine);
  _errorLabel = captionLabel({}, signalRed(), this);
  _errorLabel->setObjectName("error");
  _errorLabel->hide();
  addRows->addWidget(_errorLabel);
  column->addStretch(1);

  connect(_name, &QLineEdit::textChanged, this, [this] { refreshAddButton(); });
  // Return adds even with a blank name, so the reason shows.
  connect(_name, &QLineEdit::returnPressed, this, [this] { add(); });
  connect(_add, &QPushButton::clicked, this, [this] { add(); });
  // A login in a pane writes the e-mail while the user is elsewhere.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            // Before the first show there is nothing to refresh; showEvent() does that load.
            if (state == Qt::ApplicationActive && _loadedOnShow) loadEmails();
          });

  // The callback holds a QPointer, not `this`, so a notification that comes once the widget is
  // gone does nothing.
  QPointer<AccountsSettings> self(this);
  _observer = context.accounts->changed.connect([self](AccountStore::Change change) {
    if (!self || change != AccountStore::Change::accounts) return;
    // The rows follow the list at once with the e-mails already known; a new account reads "Not
    // logged in" until the load below has an address for it.
    self->rebuildRows();
    self->loadEmails();
  });
  // `_emails` is still empty here, so the default row shows "~/.claude" and the accounts show as
  // not logged in until a load is applied.
  rebuildRows();
  refreshAddButton();
}

AccountsSettings::~AccountsSettings() = default;

void AccountsSettings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The flag is never cleared, so hiding and showing the tab again does not load from here;
  // reloads then come from activation and list changes.
  if (_loadedOnShow) return;
  _loadedOnShow = true;
  loadEmails();
}

void AccountsSettings::loadEmails() {
  // The result can arrive after the tab is closed, so the callback checks this pointer before it
  // touches a member.
  QPointer<AccountsSettings> self(this);
  _loader.load(_context.home, _context.accounts->accounts(), [self](const AccountEmailList& list) {
    if (!self) return;
    // The whole result is replaced, so an address that is no longer found disappears from its row.
    // The counter rises last: whoever sees a new loadsApplied() also sees the rebuilt rows.
    self->_emails = list;
    self->rebuildRows();
    ++self->_loadsApplied;
  });
}

QWidget* AccountsSettings::accountRow(int index) const {
  // QLayout::itemAt() returns null for an index outside the layout, and the caller then gets null
  // too.
  auto* item = _rows->itemAt(index);
  return item ? item->widget() : nullptr;
}

int AccountsSettings::accountRowCount() const {
  return _rows->count();
}

// Joins the store's current accounts with `_emails` by id and builds each row anew. Row widgets
// taken from accountRow() before a call are on their way to deletion after it, so they must not be
// kept.
void AccountsSettings::rebuildRows() {
  _defaultEmail->setText(_emails.defaultEmail ? QString::fromStdString(*_emails.defaultEmail)
                                              : QString("~/.claude"));
  // Later: a row's own button or menu may be what changed the list.
  while (auto* item = _rows->takeAt(0)) {
    // The old row stays alive until the event loop deletes it; unhidden, it would still be painted
    // over the new ones.
    item->widget()->hide();
    item->widget()->deleteLater();
    // takeAt() passes ownership of the layout item to the caller. Deleting the item leaves the
    // widget alone, which deleteLater() handles.
    delete item;
  }
  for (const auto& account : _context.accounts->accounts()) {
    const auto found = _emails.emails.find(account.id);
    // Logged in means only that the last load has an address for this id. It picks the second line
    // and the button's word; the button calls logIn() in both cases.
    const bool loggedIn = found != _emails.emails.end();
    auto* row = new QWidget(this);
    row->setObjectName("account");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new window::ElidedLabel({}, row);
    name->setObjectName("name");
    name->setText(window::qLine(account.name));
    auto* email = new window::ElidedLabel({}, row);
    email->setObjectName("email");
    email->setFont(window::systemFont(10));
    email->setTextColor(window::Theme::secondaryText.toQColor());
    email->setText(loggedIn ? window::qLine(found->second) : QString("Not logged in"));
    names->addWidget(name);
    names->addWidget(email);
    line->addLayout(names, 1);
    auto* open = new QPushButton(loggedIn ? "Open" : "Log In", row);
    open->setObjectName("open");
    open->setAutoDefault(false);
    line->addWidget(open);
    auto* more = new QToolButton(row);
    more->setObjectName("more");
    more->setAutoRaise(true);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    window::setSymbolIcon(*more, "ellipsis.circle", window::Theme::text.toQColor(), 16);
    // Only an icon shows: a screen reader says what it is for, and for which account.
    more->setAccessibleName("Actions for " + window::qLine(account.name));
    auto* menu = new QMenu(more);
    // The handlers outlive this loop, so they capture a copy of the account as drawn and not the
    // loop's reference.
    const ClaudeAccount shown = account;
    connect(menu->addAction("Rename\u2026"), &QAction::triggered, this,
            [this, shown] { rename(shown); });
    connect(menu->addAction("Show in Files"), &QAction::triggered, this,
            [this, shown] { reveal(shown); });
    menu->addSeparator();
    connect(menu->addAction("Remove\u2026"), &QAction::triggered, this,
            [this, shown] { remove(shown); });
    more->setMenu(menu);
    window::showMenuToScreenReaders(*more);
    line->addWidget(more);
    connect(open, &QPushButton::clicked, this, [this, shown] { logIn(shown); });
    _rows->addWidget(row);
  }
}

void AccountsSettings::refreshAddButton() {
  _add->setEnabled(!blank(_name->text()));
}

// Return reaches this without the button's blank test, so the store's answer decides. The old
// error is dropped first, which lets a success after a failure hide the label.
void AccountsSettings::add() {
  _error.reset();
  auto added = _context.accounts->add(_name->text().toStdString());
  if (!added.ok()) {
    // On failure the typed name stays in the field for correction.
    _error = added.error().description();
  } else {
    // Clearing emits textChanged, which disables the button again through refreshAddButton().
    _name->clear();
  }
  _errorLabel->setText(_error ? QString::fromStdString(*_error) : QString());
  _errorLabel->setVisible(_error.has_value());
  if (added.ok()) logIn(added.value());
}

// Only opens the pane; nothing here waits for the login or learns its result. The address appears
// with a later e-mail load. An account named "Work" gives the title "Work login".
void AccountsSettings::logIn(const ClaudeAccount& account) {
  PaneLauncher::PaneRequest request;
  request.title = account.name + " login";
  request.folder = _context.home.string();
  request.agent = ossel::AgentKind::claude;
  request.requestedAccount = account.id;
  _context.panes->createPane(request);
  if (_context.showMainWindow) _context.showMainWindow();
}

void AccountsSettings::rename(const ClaudeAccount& account) {
  // One rename dialog at a time: a second request is ignored while the first is open.
  // WA_DeleteOnClose deletes the closed dialog and the QPointer turns null, which allows the next.
  if (_renameDialog) return;
  auto* dialog = new QDialog(this);
  dialog->setObjectName("renameDialog");
  dialog->setWindowTitle("Rename account");
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(dialog);
  auto* title = window::plainLabel("Rename account", dialog);
  title->setFont(window::systemFont(headingPoints, QFont::DemiBold));
  column->addWidget(title);
  auto* field = new QLineEdit(QString::fromStdString(account.name), dialog);
  field->setObjectName("renameText");
  field->setPlaceholderText("Name");
  field->selectAll();
  column->addWidget(field);
  auto* buttons = new QDialogButtonBox(dialog);
  auto* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  cancel->setObjectName("cancel");
  auto* confirm = buttons->addButton("Rename", QDialogButtonBox::AcceptRole);
  confirm->setObjectName("rename");
  confirm->setDefault(true);
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // The id is enough to name the account when the dialog is answered, even if its other details
  // changed meanwhile.
  const ossel::Uuid id = account.id;
  // WA_DeleteOnClose deletes through the event loop, so `field` still exists when accepted is
  // emitted.
  connect(dialog, &QDialog::accepted, this, [this, id, field] {
    // A blank name changes nothing; the store says nothing either.
    _context.accounts->rename(id, field->text().toStdString());
  });
  _renameDialog = dialog;
  window::openInFront(*dialog);
}

void AccountsSettings::reveal(const ClaudeAccount& account) {
  // The platform hook is optional; without one the menu entry does nothing.
  if (_context.platform.revealFolder)
    _context.platform.revealFolder(QString::fromStdString(account.configDir));
}

void AccountsSettings::remove(const ClaudeAccount& account) {
  if (_removeDialog) return;
  auto* dialog = new QMessageBox(this);
  dialog->setObjectName("removeDialog");
  dialog->setIcon(QMessageBox::Warning);
  dialog->setText("Remove \u201c" + QString::fromStdString(account.name) + "\u201d?");
  dialog->setInformativeText(qt(removeMessage));
  // QMessageBox guesses the format by default; plain text shows a name such as "<b>Work</b>" as
  // typed.
  dialog->setTextFormat(Qt::PlainText);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* deleting = dialog->addButton("Remove and delete its login", QMessageBox::DestructiveRole);
  deleting->setObjectName("removeAndDelete");
  auto* keeping = dialog->addButton("Remove, keep files", QMessageBox::AcceptRole);
  keeping->setObjectName("removeKeepFiles");
  auto* cancel = dialog->addButton(QMessageBox::Cancel);
  cancel->setObjectName("cancel");
  // Return on the freshly opened dialog cancels, so removing takes a deliberate choice.
  dialog->setDefaultButton(cancel);
  const ossel::Uuid id = account.id;
  connect(dialog, &QMessageBox::finished, this, [this, dialog, deleting, keeping, id] {
    // Cancel and Escape match neither button below, so the account stays as it is.
    auto* clicked = dialog->clickedButton();
    if (clicked == deleting) _context.accounts->remove(id, DeleteFiles::yes);
    if (clicked == keeping) _context.accounts->remove(id, DeleteFiles::no);
  });
  _removeDialog = dialog;
  window::openInFront(*dialog);
}

} // namespace tavrin::sheets
