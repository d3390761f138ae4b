// UpdateSheet: the sheet's layout and buttons.
#include "Tavrin/update/views/UpdateSheet.hpp"

#include "Log/Log.hpp"
#include "Tavrin/update/views/UpdateTexts.hpp"
#include "Tavrin/update/views/UpdaterSignals.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace tavrin::update {

namespace {

using window::Theme;
using window::ThemeColor;
using Kind = Updater::State::Kind;

constexpr ThemeColor errorRed{0.97, 0.44, 0.44};
constexpr ThemeColor warningAmber{0.96, 0.65, 0.14};

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QLabel* wrappedLabel(const QString& text, double points, const QColor& color, QWidget* parent) {
  auto* label = window::plainLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(window::systemFont(points));
  window::setTextColor(label, color);
  return label;
}

// A small indeterminate spinner: an arc that turns while it is shown.
class Spinner final : public QWidget {
public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setObjectName("spinner");
    setFixedSize(16, 16);
    _timer.setInterval(80);
    connect(&_timer, &QTimer::timeout, this, [this] {
      _angle = (_angle + 30) % 360;
      update();
    });
  }

protected:
  void showEvent(QShowEvent*) override { _timer.start(); }
  void hideEvent(QHideEvent*) override { _timer.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::WindowText), 2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawArc(QRectF(2, 2, 12, 12), -_angle * 16, 270 * 16);
  }

private:
  QTimer _timer;
  int _angle = 0;
};

// A break opportunity (U+200B) after every so many characters of a run without one: a line
// that must wrap inside a word is laid out in time that grows with the word, so a run of a
// hundred thousand characters held the main thread for seconds. Inserted between whole
// characters (grapheme clusters) only.
constexpr QChar breakOpportunity(0x200B);

QString withBreakOpportunities(const QString& text) {
  constexpr int longestRun = 16;
  QString shown;
  shown.reserve(text.size() + text.size() / longestRun + 1);
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  int run = 0;
  for (qsizetype end = characters.toNextBoundary(); end != -1; end = characters.toNextBoundary()) {
    const QStringView character = QStringView(text).sliced(start, end - start);
    if (character.front().isSpace()) {
      run = 0;
    } else if (++run > longestRun) {
      shown += breakOpportunity;
      run = 1;
    }
    shown += character;
    start = end;
  }
  return shown;
}

// The notes' text; what is copied from it is the notes without the added break opportunities.
class NotesArea final : public QTextEdit {
public:
  using QTextEdit::QTextEdit;

protected:
  QMimeData* createMimeDataFromSelection() const override {
    auto* data = new QMimeData;
    data->setText(textCursor().selection().toPlainText().remove(breakOpportunity));
    return data;
  }
};

// The notes' box: a rounded raised card with 10 points of padding.
class NotesCard final : public QWidget {
public:
  using QWidget::QWidget;

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, Theme::raised.toQColor());
  }
};

} // namespace

UpdateSheet::UpdateSheet(Updater& updater, SessionManager& manager, Actions actions,
                         QWidget* parent)
    : QDialog(parent), _updater(updater), _manager(manager), _actions(std::move(actions)) {
  setObjectName("updateSheet");
  setWindowTitle("Software Update");
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Theme::panel.toQColor());
  setPalette(colours);
  setMinimumWidth(sheetWidth);

  _column = new QVBoxLayout(this);
  _column->setContentsMargins(padding, padding, padding, padding);
  _column->setSpacing(16);
  _column->setSizeConstraint(QLayout::SetNoConstraint);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  _icon = new QLabel(this);
  _icon->setObjectName("icon");
  _icon->setFixedSize(56, 56);
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull())
    _icon->setPixmap(icon.pixmap(QSize(56, 56), devicePixelRatioF()));
  else
    _icon->hide(); // no empty slot beside the heading
  header->addWidget(_icon, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  _title = window::plainLabel({}, this);
  _title->setObjectName("title");
  _title->setWordWrap(true);
  _title->setFont(window::systemFont(17, QFont::Bold));
  _installed = window::plainLabel({}, this);
  _installed->setObjectName("installed");
  _installed->setFont(Theme::monoFont());
  // One line: room the sheet gains for the wrapped title is not taken here.
  _installed->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  window::setTextColor(_installed, Theme::secondaryText.toQColor());
  texts->addWidget(_title);
  texts->addWidget(_installed);
  header->addLayout(texts, 1);
  _column->addLayout(header);

  _updaterSignals = new UpdaterSignals(updater, this);
  _sessionSignals = new window::ModelSignals(manager, this);
  connect(_updaterSignals, &UpdaterSignals::changed, this, [this] { refresh(); });
  for (auto signal :
       {&window::ModelSignals::sessionsChanged, &window::ModelSignals::workspacesChanged})
    connect(_sessionSignals, signal, this, [this] { refresh(); });
  refresh();
}

UpdateSheet::~UpdateSheet() = default;

int UpdateSheet::workingCount() const {
  return countWorkingAgents(_manager.allSessions());
}

bool UpdateSheet::isRequired() const {
  return _updater.state().kind == Kind::required;
}

void UpdateSheet::refresh() {
  const auto& state = _updater.state();
  const QString shownTitle = _title->text();
  _title->setText(qs(sheetTitle(state)));
  _installed->setText(qs(installedLine(_updater.installed())));
  Shape shape{state.kind, state.release, state.text, _updater.lastInstallError(), 0};
  // The warning belongs to the offer; it is not worth a rebuild in any other state.
  if (state.kind == Kind::available || state.kind == Kind::required) shape.working = workingCount();
  if (_shape != shape) {
    rebuild(shape);
    _shape = shape;
  }
  if (_progress) {
    const double progress = std::clamp(state.progress, 0.0, 1.0);
    _progress->setValue(static_cast<int>(progress * _progress->maximum()));
    _progressText->setText(qs(downloadLine(state.progress)));
  }
  // After every text change too: a title that wraps differently changes the height.
  fitSize();
  // A sheet opened while checking changes in place when the answer comes.
  if (isVisible() && _title->text() != shownTitle) logShown();
}

void UpdateSheet::addDetail(QWidget* widget) {
  // Each item sits in the column itself, so items are 16 points apart.
  _column->insertWidget(static_cast<int>(1 + _details.size()), widget);
  // Shown now, not when the layout gets round to it: a hidden item takes no room when the
  // sheet measures itself.
  widget->show();
  _details.push_back(widget);
}

QWidget* UpdateSheet::notesBox(const std::string& notes, bool cut) {
  constexpr int inset = 10;
  auto* card = new NotesCard(this);
  card->setObjectName("notes");
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(inset, inset, inset, inset);
  // Plain text that wraps anywhere when a word is longer than the line.
  auto* area = new NotesArea(card);
  area->setObjectName("notesArea");
  area->setReadOnly(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  area->setFont(window::systemFont(12.5));
  area->viewport()->setAutoFillBackground(false);
  area->setStyleSheet("QTextEdit { background: transparent; }");
  area->document()->setDocumentMargin(0);
  area->setPlainText(withBreakOpportunities(qs(notes)));
  const int width = sheetWidth - 2 * padding - 2 * inset;
  area->document()->setTextWidth(width);
  const int full = static_cast<int>(std::ceil(area->document()->size().height()));
  area->setFixedHeight(std::min(full, notesMaximumHeight));
  layout->addWidget(area);
  if (cut) {
    auto* line = wrappedLabel(qs(notesCutLine()), 11, Theme::secondaryText.toQColor(), card);
    line->setObjectName("notesCut");
    layout->addWidget(line);
  }
  return card;
}

QWidget* UpdateSheet::warningRow(const char* symbol, const QString& text, const QColor& color,
                                 const char* name) {
  auto* row = new QWidget(this);
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(new window::SymbolLabel(symbol, color, 12, row), 0, Qt::AlignTop);
  auto* label = wrappedLabel(text, 12, color, row);
  label->setObjectName("text");
  layout->addWidget(label, 1);
  return row;
}

QWidget* UpdateSheet::busyRow(const QString& text, const char* name) {
  auto* row = new QWidget(this);
  row->setObjectName(name);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(new Spinner(row), 0, Qt::AlignVCenter);
  auto* label = wrappedLabel(text, 12.5, palette().color(QPalette::WindowText), row);
  label->setObjectName("text");
  layout->addWidget(label, 1);
  return row;
}

// A button may be rebuilding the sheet from its own click, so what goes is deleted later.
void UpdateSheet::retire(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setObjectName({});
  _column->removeWidget(widget);
  widget->deleteLater();
}

void UpdateSheet::rebuild(const Shape& shape) {
  for (QWidget* widget : _details) retire(widget);
  _details.clear();
  _progress = nullptr;
  _progressText = nullptr;

  switch (shape.kind) {
  case Kind::available:
  case Kind::required: {
    if (shape.release->notes && !shape.release->notes->empty())
      addDetail(notesBox(*shape.release->notes, shape.release->notesCut));
    if (shape.kind == Kind::required)
      addDetail(warningRow("exclamationmark.octagon.fill",
                           "This version is no longer supported. Update to keep using Pellmoor.",
                           errorRed.toQColor(), "requiredWarning"));
    if (shape.working > 0)
      addDetail(warningRow("exclamationmark.triangle.fill", qs(workingAgentsWarning(shape.working)),
                           warningAmber.toQColor(), "workingWarning"));
    if (shape.installError) {
      auto* error = wrappedLabel(qs(*shape.installError), 12, errorRed.toQColor(), this);
      error->setObjectName("installError");
      addDetail(error);
    }
    break;
  }
  case Kind::downloading: {
    auto* box = new QWidget(this);
    box->setObjectName("download");
    box->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    _progress = new QProgressBar(box);
    _progress->setObjectName("progress");
    _progress->setRange(0, 1000);
    _progress->setTextVisible(false);
    _progress->setFixedHeight(6);
    QPalette tint = _progress->palette();
    tint.setColor(QPalette::Highlight, Theme::accent.toQColor());
    _progress->setPalette(tint);
    _progressText = window::plainLabel({}, box);
    _progressText->setObjectName("progressText");
    _progressText->setFont(Theme::monoFont());
    // One line: room the sheet gains for the wrapped title is not taken here.
    _progressText->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    window::setTextColor(_progressText, Theme::secondaryText.toQColor());
    layout->addWidget(_progress);
    layout->addWidget(_progressText);
    addDetail(box);
    break;
  }
  case Kind::installing:
    addDetail(busyRow("Verifying signature and installing…", "installing"));
    break;
  case Kind::restarting:
    addDetail(busyRow("Installed. Restarting…", "restarting"));
    break;
  case Kind::failed: {
    const bool unconfigured =
        isUnconfiguredFailure({Kind::failed, shape.release, 0, shape.failure});
    auto* failure = wrappedLabel(
        qs(shape.failure), 12.5,
        unconfigured ? palette().color(QPalette::WindowText) : errorRed.toQColor(), this);
    failure->setObjectName("failure");
    addDetail(failure);
    break;
  }
  case Kind::checking:
    addDetail(new Spinner(this));
    break;
  case Kind::idle:
  case Kind::upToDate:
    break;
  }
  buildActions(shape);
}

void UpdateSheet::buildActions(const Shape& shape) {
  retire(_actionsRow);
  _actionsRow = new QWidget(this);
  _actionsRow->setObjectName("actions");
  _actionsRow->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(_actionsRow);
  row->setContentsMargins(0, 0, 0, 0);
  auto button = [this, row](const char* text, bool isDefault) {
    // "&" is a mnemonic marker for buttons; the texts mean it literally.
    auto* made = new QPushButton(QString(text).replace("&", "&&"), _actionsRow);
    // Return reaches only the default button, whichever has the focus.
    made->setAutoDefault(false);
    made->setDefault(isDefault);
    // Never narrower than its text at the user's font size.
    made->setMinimumSize(made->sizeHint());
    row->addWidget(made);
    return made;
  };
  const std::optional<Release> release = shape.release;
  switch (shape.kind) {
  case Kind::available: {
    auto* skip = button("Skip This Version", false);
    row->addStretch(1);
    auto* later = button("Later", false);
    auto* install = button("Update & Restart", true);
    connect(skip, &QPushButton::clicked, this, [this, release] { _updater.skip(*release); });
    connect(later, &QPushButton::clicked, this, [this] { dismiss(); });
    connect(install, &QPushButton::clicked, this, [this, release] { _updater.install(*release); });
    break;
  }
  case Kind::required: {
    auto* manual = button("Download Manually", false);
    row->addStretch(1);
    auto* quit = button("Quit", false);
    // After a failed installation the same button tries it again.
    auto* install = button(shape.installError ? "Retry" : "Update & Restart", true);
    connect(manual, &QPushButton::clicked, this, [this, release] {
      const QUrl address(qs(addressText(release->downloadURL)));
      if (_actions.openAddress)
        _actions.openAddress(address);
      else
        QDesktopServices::openUrl(address);
    });
    connect(quit, &QPushButton::clicked, this, [this] {
      if (_actions.quit) _actions.quit();
    });
    connect(install, &QPushButton::clicked, this, [this, release] { _updater.install(*release); });
    break;
  }
  case Kind::downloading:
  case Kind::installing:
  case Kind::restarting:
    row->addStretch(1);
    break;
  case Kind::failed:
  case Kind::idle:
  case Kind::checking:
  case Kind::upToDate: {
    row->addStretch(1);
    // A failed installation is tried again, a failed check checked again; a build without
    // updates has nothing to retry.
    if (shape.kind == Kind::failed && (release || _updater.isConfigured())) {
      auto* retry = button("Retry", false);
      connect(retry, &QPushButton::clicked, this, [this, release] {
        if (release)
          _updater.install(*release);
        else
          _updater.checkForUpdates(Updater::CheckOrigin::user);
      });
    }
    auto* ok = button("OK", true);
    connect(ok, &QPushButton::clicked, this, [this] { dismiss(); });
    break;
  }
  }
  _column->addWidget(_actionsRow);
  _actionsRow->show();
  for (auto* made : _actionsRow->findChildren<QPushButton*>())
    if (made->isDefault()) made->setFocus();
}

void UpdateSheet::fitSize() {
  _title->setMinimumHeight(0);
  window::fitSheet(*this, sheetWidth);
  // The column can give the title a pixel less than its lines need for its width, now or at a
  // later layout pass; held to that need, it keeps it.
  _title->setMinimumHeight(_title->heightForWidth(_title->width()));
  window::fitSheet(*this, sheetWidth);
}

void UpdateSheet::dismiss() {
  _updater.setSheetPresented(false);
  QDialog::reject();
}

bool UpdateSheet::mayDismiss() const {
  // A required release is dismissed only by installing or quitting, unless the updater itself
  // took the sheet away.
  if (!isRequired() || !_updater.isSheetPresented()) return true;
  return _actions.isQuitting && _actions.isQuitting();
}

void UpdateSheet::reject() {
  if (mayDismiss()) dismiss();
}

void UpdateSheet::closeEvent(QCloseEvent* event) {
  if (!mayDismiss()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void UpdateSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  logShown();
}

void UpdateSheet::logShown() const {
  pellmoor::log::write("pellmoor", "update", pellmoor::log::Level::info,
                       "update sheet shown: " + _title->text().toStdString() + " — " +
                           _installed->text().toStdString());
}

} // namespace tavrin::update
