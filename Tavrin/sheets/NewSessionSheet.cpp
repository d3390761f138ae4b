// NewSessionSheet: the form, its remembered controls and Start.
#include "Tavrin/sheets/NewSessionSheet.hpp"

#include "Tavrin/sheets/AccountPicker.hpp"
#include "Tavrin/sheets/FolderChooser.hpp"
#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/window/Icons.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

namespace tavrin::sheets {

using ossel::AgentKind;

// One line of text cut at its head when too long, so a path keeps its last folders.
class HeadElidedLabel final : public QWidget {
public:
  explicit HeadElidedLabel(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void setText(const QString& text, const QColor& color) {
    // Keeps the whole text. Shortening happens only while painting, so text() returns it uncut.
    _text = text;
    _color = color;
    update();
  }
  QString text() const { return _text; }
  QColor color() const { return _color; }
  QSize sizeHint() const override {
    return {fontMetrics().horizontalAdvance(_text), fontMetrics().height()};
  }
  // A small minimum lets the row squeeze the label, so a long path is cut and doesn't force the
  // sheet wider.
  QSize minimumSizeHint() const override { return {40, fontMetrics().height()}; }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(_color);
    painter.setFont(font());
    // Elided on each paint to the current width, so a resize needs no extra work.
    // "/home/me/work/app" may appear as "…work/app".
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                     fontMetrics().elidedText(_text, Qt::ElideLeft, width()));
  }

private:
  QString _text;
  QColor _color;
};

namespace {

// For the shown label only; the item's data keeps the preset as it is spelled.
QString capitalised(std::string_view preset) {
  QString text = QString::fromUtf8(preset.data(), static_cast<qsizetype>(preset.size()));
  // An empty string has no first character to index.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// Makes one half of the agent switch. The button is only checkable by itself; the button group in
// the constructor makes the two exclude each other. The pixmap is drawn for the parent's pixel
// ratio, so it stays sharp on a scaled display.
QToolButton* segment(const QString& text, std::string_view symbol, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setCheckable(true);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const int pixels = window::iconPixels(14);
  button->setIcon(QIcon(window::symbolPixmap(symbol, window::Theme::text.toQColor(), pixels,
                                             parent->devicePixelRatioF())));
  button->setIconSize(QSize(pixels, pixels));
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

} // namespace

// Makes every row once, including those the current agent or folder doesn't need; refresh() later
// shows and hides them. Remembered values go into the controls before their change signals are
// connected. The outside observers come near the end, followed by the first refresh(). Since
// refresh() touches widgets from all parts of the form, nothing may trigger it before they have
// all been made.
NewSessionSheet::NewSessionSheet(AgentKind agent, const SheetContext& context, QWidget* parent)
    : QDialog(parent), _context(context), _defaults(*context.defaults), _agent(agent),
      _probe(*context.git) {
  setObjectName("newSessionSheet");
  setWindowTitle("New Session");

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(18);

  _header = window::plainLabel({}, this);
  _header->setObjectName("header");
  _header->setFont(window::systemFont(17, QFont::DemiBold));
  column->addWidget(_header);

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addLayout(form);

  // Folder.
  auto* folderRow = new QHBoxLayout;
  _folderLabel = new HeadElidedLabel(this);
  _folderLabel->setObjectName("folder");
  _folderLabel->setFont(monoFont(11));
  _choose = new QPushButton("Choose…", this);
  _choose->setObjectName("choose");
  // Keeps Enter for Start even while this button has the focus; Space still presses it.
  _choose->setAutoDefault(false);
  folderRow->addWidget(_folderLabel, 1);
  folderRow->addWidget(_choose);
  form->addRow("Folder", folderRow);
  connect(_choose, &QPushButton::clicked, this, [this] { chooseFolder(); });

  // Agent, as two segments.
  auto* segments = new QWidget(this);
  auto* segmentRow = new QHBoxLayout(segments);
  segmentRow->setContentsMargins(0, 0, 0, 0);
  segmentRow->setSpacing(0);
  _claudeButton = segment("Claude Code", "sparkle", segments);
  _claudeButton->setObjectName("claude");
  _shellButton = segment("Shell", "terminal", segments);
  _shellButton->setObjectName("shell");
  segmentRow->addWidget(_claudeButton);
  segmentRow->addWidget(_shellButton);
  // The chosen segment carries the accent, as a segmented control does.
  // Its border replaces the style's focus frame, so focus takes the theme's look.
  segments->setStyleSheet("QToolButton { border: 1px solid rgba(255, 255, 255, 40); "
                          "padding: 3px 8px; background: transparent; } "
                          "QToolButton:checked { background: rgba(92, 204, 242, 70); } " +
                          window::focusStyleRule("QToolButton"));
  auto* group = new QButtonGroup(this);
  // Exclusive, so clicking the chosen segment again can't leave both unchecked.
  group->setExclusive(true);
  group->addButton(_claudeButton);
  group->addButton(_shellButton);
  form->addRow("Agent", segments);
  // Listens to clicked, not toggled: refresh() sets the checked state in code, which emits toggled
  // but not clicked, so it never leads back into setAgent().
  connect(_claudeButton, &QToolButton::clicked, this, [this] { setAgent(AgentKind::claude); });
  connect(_shellButton, &QToolButton::clicked, this, [this] { setAgent(AgentKind::shell); });

  // The agent's rows.
  _claudeRows = new QWidget(this);
  auto* claudeForm = new QFormLayout(_claudeRows);
  claudeForm->setContentsMargins(0, 0, 0, 0);
  claudeForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  _accountPicker = new AccountPicker(*context.accounts, context.manager->mainThread(), context.home,
                                     _claudeRows);
  claudeForm->addRow("Account", _accountPicker);
  // The picker lives inside this sheet, so capturing this is enough here.
  _accountPicker->rowsChanged.connect([this] { refresh(); });

  _modelPicker = new QComboBox(_claudeRows);
  _modelPicker->setObjectName("model");
  // Empty data stands for "no model chosen", which launchOptionsFor() turns into no model option.
  _modelPicker->addItem("Default", QString());
  for (auto preset : ossel::ClaudeLaunchOptions::modelPresets)
    _modelPicker->addItem(capitalised(preset),
                          QString::fromUtf8(preset.data(), static_cast<qsizetype>(preset.size())));
  // Done before currentIndexChanged is connected. Otherwise restoring the choice would write it
  // back and call refresh() while the title, error label and Start are still missing.
  _modelPicker->setCurrentIndex(
      _modelPicker->findData(QString::fromStdString(_defaults.launchModel())));
  claudeForm->addRow("Model", _modelPicker);

  // Only modes the agent can start in; a remembered mode it would refuse is not chosen again.
  const bool refusesBypass = _context.agentRefusesBypass && _context.agentRefusesBypass();
  _permissionPicker = new QComboBox(_claudeRows);
  _permissionPicker->setObjectName("permissions");
  // The label is for reading. The raw value in the item's data is what gets stored, compared and
  // passed to the launcher.
  for (auto mode : offeredPermissionModes(refusesBypass)) {
    const auto label = ossel::label(mode);
    const auto raw = ossel::rawValue(mode);
    _permissionPicker->addItem(
        QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size())),
        QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())));
  }
  const auto shown =
      ossel::rawValue(shownPermissionMode(_defaults.launchPermissionMode(), refusesBypass));
  // Also before the connection, which matters more here: when a remembered bypass is not on offer,
  // the picker falls back to the default mode, yet the stored preference stays until the user
  // picks something.
  _permissionPicker->setCurrentIndex(_permissionPicker->findData(
      QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()))));
  claudeForm->addRow("Permissions", _permissionPicker);

  _bypassCaption = captionLabel(
      "Claude will run every tool without asking. Use only in a sandbox or a throwaway checkout.",
      signalAmber(), _claudeRows);
  _bypassCaption->setObjectName("bypassCaption");
  claudeForm->addRow(_bypassCaption);
  _rootCaption = captionLabel(
      "Pellmoor runs as root, where Claude refuses bypass permissions: that mode is not "
      "offered.",
      signalAmber(), _claudeRows);
  _rootCaption->setObjectName("rootCaption");
  claudeForm->addRow(_rootCaption);
  _noAccountsCaption = captionLabel("Add more Claude Code accounts in Settings → Accounts.",
                                    window::Theme::secondaryText.toQColor(), _claudeRows);
  _noAccountsCaption->setObjectName("noAccountsCaption");
  claudeForm->addRow(_noAccountsCaption);
  form->addRow(_claudeRows);

  // Each control's value is remembered as soon as it changes.
  connect(_modelPicker, &QComboBox::currentIndexChanged, this, [this](int row) {
    // A row of -1 means no selection, and its empty data would overwrite the remembered model.
    if (row < 0) return;
    _defaults.setLaunchModel(_modelPicker->itemData(row).toString().toStdString());
    refresh();
  });
  connect(_permissionPicker, &QComboBox::currentIndexChanged, this, [this](int row) {
    // As for the model: no row, nothing to remember.
    if (row < 0) return;
    _defaults.setLaunchPermissionMode(_permissionPicker->itemData(row).toString().toStdString());
    refresh();
  });

  _title = new QLineEdit(this);
  _title->setObjectName("title");
  form->addRow("Title", _title);

  // Box and caption share one widget, so refresh() can hide both at once outside a repository.
  _isolateRow = new QWidget(this);
  auto* isolateColumn = new QVBoxLayout(_isolateRow);
  isolateColumn->setContentsMargins(0, 0, 0, 0);
  _isolate = new QCheckBox("Isolate in a git worktree", _isolateRow);
  _isolate->setObjectName("isolate");
  // Ticked from memory even while the row is hidden; the launcher heeds it only for a repository.
  _isolate->setChecked(_defaults.isolateInWorktree());
  _isolateCaption = captionLabel("A new branch and folder just for this agent, so parallel "
                                 "agents on this repo don't overwrite each other.",
                                 window::Theme::secondaryText.toQColor(), _isolateRow);
  isolateColumn->addWidget(_isolate);
  isolateColumn->addWidget(_isolateCaption);
  form->addRow(_isolateRow);
  connect(_isolate, &QCheckBox::toggled, this,
          [this](bool on) { _defaults.setIsolateInWorktree(on); });

  _errorLabel = captionLabel({}, signalRed(), this);
  _errorLabel->setObjectName("error");
  form->addRow(_errorLabel);

  // The two forms' labels share one column width, so every control starts at the same x.
  claudeForm->setLabelAlignment(form->labelAlignment());
  claudeForm->setHorizontalSpacing(form->horizontalSpacing());
  // First finds the widest label of both forms, then gives that width to all of them. With widest
  // labels of 50 and 80 pixels, every label gets at least 80. Rows that span both columns have no
  // label item and are skipped.
  int labelWidth = 0;
  std::vector<QWidget*> labels;
  for (QFormLayout* each : {form, claudeForm})
    for (int row = 0; row < each->rowCount(); ++row)
      if (QLayoutItem* item = each->itemAt(row, QFormLayout::LabelRole); item && item->widget()) {
        labels.push_back(item->widget());
        labelWidth = std::max(labelWidth, item->widget()->sizeHint().width());
      }
  for (QWidget* label : labels) label->setMinimumWidth(labelWidth);

  auto* buttons = new QHBoxLayout;
  buttons->setObjectName(window::sheetActionsName);
  buttons->addStretch(1);
  _cancel = new QPushButton("Cancel", this);
  _cancel->setObjectName("cancel");
  _cancel->setAutoDefault(false);
  _start = new QPushButton(this);
  _start->setObjectName("start");
  // Enter in the title field presses Start, as long as it is enabled.
  _start->setDefault(true);
  buttons->addWidget(_cancel);
  buttons->addWidget(_start);
  column->addLayout(buttons);
  connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_start, &QPushButton::clicked, this, [this] { create(); });

  _chooser = new FolderChooser(this);
  // The probe is a member and drops answers that arrive after its own end, so a plain this will
  // do.
  _probe.changed.connect([this] { refresh(); });
  // The account store and the launcher come from the context and are shared beyond this sheet, so
  // their callbacks check that the sheet still exists.
  QPointer<NewSessionSheet> self(this);
  _accountsObserver = context.accounts->changed.connect([self](AccountStore::Change) {
    if (self) self->refresh();
  });
  // Start follows the launcher, which another sheet may have left working.
  _creatingListener = context.launcher->creatingChanged.connect([self] {
    if (self) self->refresh();
  });
  // The header, Start, the folder label and the visibility of the optional rows get their first
  // state here.
  refresh();
}

NewSessionSheet::~NewSessionSheet() = default;

QWidget* NewSessionSheet::folderLabel() const {
  return _folderLabel;
}

// The uncut text, with the home folder as "~", or the "No folder chosen" notice.
QString NewSessionSheet::folderText() const {
  return _folderLabel->text();
}

void NewSessionSheet::setAgent(AgentKind agent) {
  _agent = agent;
  refresh();
}

// Without a folder the probe answers at once. With one, this refresh() may still show the previous
// folder's answer; when git replies, the probe's signal refreshes the sheet again and the worktree
// row follows.
void NewSessionSheet::setFolder(const std::optional<std::string>& folder) {
  _folder = folder;
  _probe.check(folder);
  refresh();
}

// Pressing the button again while the chooser is open does nothing, as the chooser ignores a
// second call. Cancelling leaves the folder unchanged.
void NewSessionSheet::chooseFolder() {
  QPointer<NewSessionSheet> self(this);
  _chooser->open([self](const QString& folder) {
    if (self) self->setFolder(folder.toStdString());
  });
}

void NewSessionSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A sheet can be shown more than once. The steps below belong to the first time only: repeated,
  // they would replace an account picked since and ask for a folder again.
  if (_appeared) return;
  _appeared = true;
  _accountPicker->setSelection(_context.accounts->lastUsed());
  _probe.check(_folder);
  if (!_folder) {
    // On the next turn, once the sheet is on screen, so the chooser sits over it.
    QPointer<NewSessionSheet> self(this);
    QTimer::singleShot(0, this, [self] {
      // Looks at the folder again, as setFolder() may have run between the show and this turn.
      if (self && !self->_folder) self->chooseFolder();
    });
  }
}

// The one place that turns state into what is shown. Handlers change _agent, _folder, _error or a
// stored preference and then call this; the probe, the launcher and the account store trigger it
// through their signals. It only reads that state, so extra calls are harmless. The sheet is
// fitted last, once the visible rows are settled.
void NewSessionSheet::refresh() {
  const bool claude = _agent == AgentKind::claude;
  _header->setText(claude ? "New Claude Agent" : "New Shell");
  // The exclusive group ignores unchecking the current button, so when switching, checking the
  // other one is what clears it. Both calls together give the right result in either direction.
  _claudeButton->setChecked(claude);
  _shellButton->setChecked(!claude);
  _claudeRows->setVisible(claude);
  // Sits inside the agent's rows, so with a shell it stays hidden even if bypass is still picked
  // there.
  _bypassCaption->setVisible(chosenModeRaw() == "bypassPermissions");
  _rootCaption->setVisible(_context.agentRefusesBypass && _context.agentRefusesBypass());
  _noAccountsCaption->setVisible(_context.accounts->accounts().empty());

  if (_folder) {
    _folderLabel->setText(QString::fromStdString(displayFolder(*_folder, _context.home.string())),
                          window::Theme::text.toQColor());
  } else {
    _folderLabel->setText("No folder chosen", window::Theme::secondaryText.toQColor());
  }
  _title->setPlaceholderText(QString::fromStdString(titlePlaceholder(_folder)));
  _isolateRow->setVisible(_probe.isGitRepo());
  _errorLabel->setText(_error ? QString::fromStdString(*_error) : QString());
  _errorLabel->setVisible(_error.has_value());
  _start->setText(claude ? "Start Agent" : "Open Shell");
  // Also off while a worktree is being made for another sheet, since the launcher makes one at a
  // time.
  _start->setEnabled(_folder.has_value() && !_context.launcher->isCreating());
  // The width grows only for the desktop's font size; the height follows the rows shown.
  window::fitSheet(*this, sheetWidth);
}

std::string NewSessionSheet::chosenModeRaw() const {
  return _permissionPicker->currentData().toString().toStdString();
}

void NewSessionSheet::create() {
  // The same two conditions under which the launcher refuses. A refused start never calls the
  // completion, so the sheet would get no answer.
  if (!_folder || _context.launcher->isCreating()) return;
  NewSessionForm form;
  form.agent = _agent;
  form.folder = _folder;
  form.accountId = _accountPicker->selection();
  form.title = _title->text().toStdString();
  // Read from the store, which the picker's handler updates on each change. The mode below comes
  // from the picker instead, because the store may still hold a bypass that isn't offered.
  form.model = _defaults.launchModel();
  form.modeRaw = chosenModeRaw();
  form.isolate = _defaults.isolateInWorktree();
  form.isGitRepo = _probe.isGitRepo();
  QPointer<NewSessionSheet> self(this);
  // May run before start() returns, when the pane opens directly, or much later, after git. By
  // then the sheet may be gone, which doesn't stop the session from starting.
  _context.launcher->start(form, [self](const std::optional<std::string>& error) {
    if (!self) return;
    if (error) {
      // On failure the sheet stays open with everything the user entered and shows the reason;
      // only success closes it.
      self->_error = error;
      self->refresh();
      return;
    }
    self->accept();
  });
}

} // namespace tavrin::sheets
