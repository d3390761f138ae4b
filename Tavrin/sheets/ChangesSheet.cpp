// ChangesSheet: header, file list with its empty states, and the diff.
#include "Tavrin/sheets/ChangesSheet.hpp"

#include "Tavrin/sheets/DiffView.hpp"
#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/window/FileManager.hpp"
#include "Tavrin/window/Style.hpp"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

namespace tavrin::sheets {

namespace {

// Item data role for a file's full path. A row shows the name and folder apart, so the list's
// handler and applyList() both go by this value to match rows with the model's selection.
constexpr int pathRole = Qt::UserRole + 1;

// Builds one row: the badge at the left, the file name over its folder. "src/ui/Main.cpp" gives
// the name "Main.cpp" and the folder "src/ui".
QWidget* fileRow(const ChangedFile& file, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(6, 3, 6, 3);
  layout->setSpacing(8);
  const std::filesystem::path path(file.path);
  auto* name = new window::ElidedLabel(QString::fromStdString(path.filename().string()), row);
  name->setObjectName("name");
  auto* badge = new QLabel(ChangesSheet::badgeLetter(file.kind), row);
  badge->setObjectName("badge");
  badge->setFont(monoFont(10, QFont::Bold));
  // 14 wide, or the letter's width at a large desktop font; its baseline on the name's.
  const QFontMetrics letter(badge->font());
  // Measuring 'W' instead of the row's own letter gives each badge the same width, so the names
  // start at one left edge.
  badge->setFixedWidth(std::max(14, letter.horizontalAdvance(QChar('W')) + 2));
  badge->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The top margin is the difference of the two ascents: a name's 14 over a letter's 10 moves the
  // letter down by 4. A taller letter gets no margin, as a negative one would cut it.
  badge->setContentsMargins(0, std::max(0, name->fontMetrics().ascent() - letter.ascent()), 0, 0);
  window::setTextColor(badge, ChangesSheet::badgeColor(file.kind));
  layout->addWidget(badge, 0, Qt::AlignTop);

  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  // A path with no slash gets an empty folder. Without the check, substr(0, npos) would repeat the
  // file name there.
  const auto slash = file.path.rfind('/');
  auto* folder = new window::ElidedLabel(
      slash == std::string::npos ? QString() : QString::fromStdString(file.path.substr(0, slash)),
      row);
  folder->setObjectName("folder");
  folder->setFont(window::systemFont(9));
  folder->setTextColor(window::Theme::secondaryText.toQColor());
  // Cut at its start, a long folder keeps its innermost part, the one nearest the file.
  folder->setElideMode(Qt::ElideLeft);
  folder->setToolTip(folder->text());
  names->addWidget(name);
  names->addWidget(folder);
  layout->addLayout(names, 1);
  return row;
}

} // namespace

// Each channel goes 15% of the way from the panel to the accent: an accent of 1.0 over a panel of
// 0.2 gives 0.2 + 0.8 * 0.15 = 0.32. The result is opaque, so it does not depend on what is
// painted below it.
QColor ChangesSheet::selectionColor() {
  const QColor accent = window::Theme::accent.toQColor();
  const QColor base = window::Theme::panel.toQColor();
  constexpr double tint = 0.15;
  auto mix = [&](double a, double b) { return static_cast<float>(b + (a - b) * tint); };
  return QColor::fromRgbF(mix(accent.redF(), base.redF()), mix(accent.greenF(), base.greenF()),
                          mix(accent.blueF(), base.blueF()));
}

QString ChangesSheet::badgeLetter(ChangedFile::Kind kind) {
  const auto letter = kindLetter(kind);
  return QString::fromLatin1(letter.data(), static_cast<qsizetype>(letter.size()));
}

// The switch has no default, so a compiler can warn when a new kind is left out. A value outside
// the enumerators falls through to an invalid QColor.
QColor ChangesSheet::badgeColor(ChangedFile::Kind kind) {
  switch (kind) {
  case ChangedFile::Kind::modified:
  case ChangedFile::Kind::renamed:
    return signalAmber();
  case ChangedFile::Kind::added:
  case ChangedFile::Kind::untracked:
    return signalGreen();
  case ChangedFile::Kind::deleted:
  case ChangedFile::Kind::conflicted:
    return signalRed();
  }
  return {};
}

// Builds the widgets around a model that exists first, then fills them from its starting state.
// Git is not asked here but in the first showEvent(). The model keeps a reference to the context's
// manager, which must therefore outlive the sheet.
ChangesSheet::ChangesSheet(ossel::Uuid workspaceId, ChangesSource source,
                           const SheetContext& context, QWidget* parent)
    : QDialog(parent),
      _model(std::make_unique<ChangesModel>(*context.manager, workspaceId, std::move(source))) {
  setObjectName("changesSheet");
  setWindowTitle("Changes");
  // A first bound only; the final minimum is set at the end, once the layout knows what its texts
  // and buttons need.
  setMinimumSize(QSize(minimumWidth, minimumHeight).boundedTo(window::windowRoom(*this)));
  reveal = [](const QString& folder) { window::revealInFileManager(folder); };

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // A plain QBoxLayout, since its direction may be turned to top-to-bottom below.
  auto* header = new QBoxLayout(QBoxLayout::LeftToRight);
  header->setContentsMargins(12, 12, 12, 12);
  header->setSpacing(10);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  // The workspace's name is the user's: cut with an ellipsis, whole in the tooltip.
  _title = new window::ElidedLabel({}, this);
  _title->setObjectName("title");
  _title->setFont(window::systemFont(13, QFont::DemiBold));
  titles->addWidget(_title);
  _branch = new QWidget(this);
  _branch->setObjectName("branch");
  auto* branchRow = new QHBoxLayout(_branch);
  branchRow->setContentsMargins(0, 0, 0, 0);
  branchRow->setSpacing(4);
  branchRow->addWidget(new window::SymbolLabel(
      "arrow.triangle.branch", window::Theme::secondaryText.toQColor(), 12, _branch));
  // A branch name is the user's too: cut with an ellipsis.
  _branchText = new window::ElidedLabel({}, _branch);
  _branchText->setFont(window::systemFont(10));
  _branchText->setTextColor(window::Theme::secondaryText.toQColor());
  branchRow->addWidget(_branchText);
  branchRow->addStretch(1);
  titles->addWidget(_branch);
  header->addLayout(titles, 1);
  _reveal = new QPushButton("Show in Files", this);
  _reveal->setObjectName("reveal");
  // Push buttons in a dialog are auto-default and would take over Enter when focused. Switching
  // that off here and for Refresh leaves Done as the dialog's default.
  _reveal->setAutoDefault(false);
  _refresh = new QPushButton("Refresh", this);
  _refresh->setObjectName("refresh");
  _refresh->setAutoDefault(false);
  _done = new QPushButton("Done", this);
  _done->setObjectName("done");
  _done->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addWidget(_reveal);
  buttons->addWidget(_refresh);
  buttons->addWidget(_done);
  header->addLayout(buttons);
  column->addLayout(header);
  connect(_reveal, &QPushButton::clicked, this, [this] {
    // The workspace is looked up at the click, as it may have gone since the button was last
    // shown; then nothing happens.
    if (auto shown = _model->workspace(); shown && reveal)
      reveal(QString::fromStdString(shown->cwd));
  });
  connect(_refresh, &QPushButton::clicked, this, [this] { _model->refresh(); });
  connect(_done, &QPushButton::clicked, this, &QDialog::accept);
  auto* refreshKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), this);
  connect(refreshKey, &QShortcut::activated, this, [this] { _model->refresh(); });

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  window::setTextColor(divider, window::Theme::separator.toQColor());
  column->addWidget(divider);

  _splitter = new QSplitter(Qt::Horizontal, this);
  // Without this, dragging the handle could shrink a pane to nothing in spite of its minimum
  // width.
  _splitter->setChildrenCollapsible(false);
  _listPane = new QStackedWidget(_splitter);
  _listPane->setMinimumWidth(listMinimum);
  _listPane->setMaximumWidth(listMaximum);
  _list = new QListWidget(_listPane);
  _list->setObjectName("files");
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The rows keep their own text colours, so the selection is a dark tint of the accent under
  // which names, folders and badge letters all keep a contrast of 4.5:1 or more.
  QPalette listColours = _list->palette();
  // Both groups are set so the selected row looks the same when the window loses the focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    listColours.setColor(group, QPalette::Highlight, selectionColor());
    listColours.setColor(group, QPalette::HighlightedText, window::Theme::text.toQColor());
  }
  _list->setPalette(listColours);
  _listPane->addWidget(_list);
  _panel = new QWidget(_listPane);
  _panel->setObjectName("emptyPanel");
  auto* panelColumn = new QVBoxLayout(_panel);
  panelColumn->addStretch(1);
  _panelSymbol = new window::SymbolLabel("checkmark.seal", window::Theme::secondaryText.toQColor(),
                                         32, _panel);
  panelColumn->addWidget(_panelSymbol, 0, Qt::AlignHCenter);
  _panelTitle = window::plainLabel({}, _panel);
  _panelTitle->setObjectName("panelTitle");
  _panelTitle->setFont(window::systemFont(13, QFont::DemiBold));
  _panelTitle->setAlignment(Qt::AlignCenter);
  _panelTitle->setWordWrap(true);
  panelColumn->addWidget(_panelTitle);
  _panelText = captionLabel({}, window::Theme::secondaryText.toQColor(), _panel);
  _panelText->setObjectName("panelText");
  _panelText->setAlignment(Qt::AlignCenter);
  panelColumn->addWidget(_panelText);
  panelColumn->addStretch(1);
  _listPane->addWidget(_panel);
  _diffView = new DiffView(_splitter);
  _diffView->setMinimumWidth(diffMinimum);
  // A screen narrower than both least widths shares what it holds between them, so the diff
  // and its scroll bar stay inside the sheet.
  const int spare = window::windowRoom(*this).width() - _splitter->handleWidth();
  if (listMinimum + diffMinimum > spare) {
    // The split keeps the ratio 220 to 420. With 500 to spare, the list gets 500 * 220 / 640 = 171
    // and the diff the remaining 329. The lower bound of 1 keeps both widths positive.
    const int list = std::max(1, spare * listMinimum / (listMinimum + diffMinimum));
    _listPane->setMinimumWidth(list);
    _diffView->setMinimumWidth(std::max(1, spare - list));
  }
  _splitter->addWidget(_listPane);
  _splitter->addWidget(_diffView);
  // Pane 0 is the list and pane 1 the diff, in the order they were added. Width gained by
  // enlarging the sheet goes to the diff.
  _splitter->setStretchFactor(0, 0);
  _splitter->setStretchFactor(1, 1);
  _splitter->setSizes({listInitial, minimumWidth - listInitial});
  column->addWidget(_splitter, 1);

  // Only the user's own choices reach the model. applyList() also changes the current item, and
  // passing that on would call select() from inside the model's change signal. No current item
  // becomes an empty selection.
  connect(_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    if (_applyingList) return;
    _model->select(item ? std::optional(item->data(pathRole).toString().toStdString())
                        : std::nullopt);
  });
  _modelChanges = _model->changed.connect([this] { apply(); });
  apply();
  // A screen too narrow for the buttons beside the titles' least width puts them under them.
  if (header->minimumSize().width() > window::windowRoom(*this).width()) {
    header->setDirection(QBoxLayout::TopToBottom);
    // On a row of their own the buttons would spread out; the leading stretch keeps them at the
    // right.
    buttons->insertStretch(0, 1);
  }
  // At least the designed size, more when the header's texts and buttons need it at the
  // desktop's font size; never more than the screen holds.
  layout()->activate();
  // The whole name where the screen holds it; cut, it keeps a few letters.
  setMinimumSize(QSize(minimumWidth, minimumHeight)
                     .expandedTo(layout()->totalMinimumSize())
                     .expandedTo(QSize(header->sizeHint().width(), 0))
                     .boundedTo(window::windowRoom(*this)));
  resize(minimumSize());
}

// Disconnects while the members still exist, so no late change signal can run apply() on a partly
// destroyed sheet.
ChangesSheet::~ChangesSheet() {
  _modelChanges.disconnect();
}

// Only the first show asks git. A sheet that is hidden and shown again keeps its state until
// Refresh or its shortcut is used.
void ChangesSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (_appeared) return;
  _appeared = true;
  _model->refresh();
}

// Brings the rows and the current row in line with the model. The flag stays set throughout,
// because both clear() and setCurrentItem() can emit currentItemChanged.
void ChangesSheet::applyList() {
  _applyingList = true;
  // Rows are rebuilt only for a different file list, so a change of diff or selection alone leaves
  // the row widgets and the scroll position in place.
  if (_model->files() != _shownFiles) {
    _list->clear();
    for (const auto& file : _model->files()) {
      auto* item = new QListWidgetItem(_list);
      item->setData(pathRole, QString::fromStdString(file.path));
      auto* row = fileRow(file, _list);
      // No width of its own: each row is as wide as the list, and its names elide to fit.
      item->setSizeHint(QSize(0, row->sizeHint().height()));
      _list->setItemWidget(item, row);
    }
    _shownFiles = _model->files();
  }
  const auto& selection = _model->selection();
  QListWidgetItem* current = nullptr;
  // With no selection the loop does not run, and with an unlisted path it finds nothing. Either
  // way the current item stays null and the list's selection is cleared below.
  for (int i = 0; selection && i < _list->count(); ++i)
    if (_list->item(i)->data(pathRole).toString().toStdString() == *selection)
      current = _list->item(i);
  _list->setCurrentItem(current);
  _applyingList = false;
}

// Copies the model's whole state to the widgets after any change. It does not learn what changed,
// so the costly parts, rows and diff, compare with what was last shown.
void ChangesSheet::apply() {
  const auto shown = _model->workspace();
  _title->setText(QString::fromStdString(_model->title()));
  _branch->setVisible(shown && shown->worktree);
  if (shown && shown->worktree)
    _branchText->setText(QString::fromStdString(shown->worktree->branch));
  _reveal->setVisible(shown.has_value());

  switch (_model->panel()) {
  case ChangesModel::Panel::error:
    static_cast<window::SymbolLabel*>(_panelSymbol)->setSymbol("exclamationmark.triangle");
    _panelTitle->setText("No changes to show");
    // Relies on the model holding an error text whenever panel() answers error; an empty optional
    // must not be dereferenced.
    _panelText->setText(QString::fromStdString(*_model->error()));
    _listPane->setCurrentWidget(_panel);
    break;
  case ChangesModel::Panel::clean:
    static_cast<window::SymbolLabel*>(_panelSymbol)->setSymbol("checkmark.seal");
    _panelTitle->setText("Working tree clean");
    _panelText->setText("Nothing changed since the last commit.");
    _listPane->setCurrentWidget(_panel);
    break;
  case ChangesModel::Panel::list:
    _listPane->setCurrentWidget(_list);
    break;
  }
  // Runs for each panel, so the list also follows the model while the empty panel covers it.
  applyList();
  // An unchanged diff is not set again, which spares the view the work of rebuilding it on
  // unrelated changes.
  if (_model->diff() != _shownDiff) {
    _shownDiff = _model->diff();
    _diffView->setDiff(_shownDiff);
  }
  // An empty state with no diff to keep beside it spans the sheet, not a narrow column beside
  // an empty pane.
  const bool across = _model->panel() != ChangesModel::Panel::list && _shownDiff.empty();
  // Returns when the layout already fits, which keeps a splitter position the user has dragged.
  // isHidden() tells whether the view itself was hidden, so the test also works before the sheet
  // is on screen, where isVisible() would be false.
  if (across == _diffView->isHidden()) return;
  _diffView->setVisible(!across);
  // The list's usual limit of 360 is lifted while the pane stands alone, or it could not fill the
  // sheet.
  _listPane->setMaximumWidth(across ? QWIDGETSIZE_MAX : listMaximum);
  // Coming back to two panes restores the starting split: a splitter 1000 wide gives 260 to the
  // list and 740 to the diff.
  if (!across) _splitter->setSizes({listInitial, _splitter->width() - listInitial});
}

} // namespace tavrin::sheets
