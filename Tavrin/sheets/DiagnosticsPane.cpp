// The diagnostics pane's widgets: three sections of check rows and the log viewer.
#include "Tavrin/sheets/DiagnosticsPane.hpp"

#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/Style.hpp"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tavrin::sheets {

namespace {

using diagnostics::CheckRow;
namespace words = diagnostics::text;

// Turns rows computed by the diagnostics functions into widgets and keeps them current.
// refreshRows compares fresh rows with those last shown, and showRows rebuilds a section when they
// differ; model and bridge signals trigger this while the pane is visible, and so does showing it.
// The claude lookup and the log load run in the background through Runs and return as callbacks,
// where a run number decides whether the result is still wanted. showLogs derives the log
// section's look from _logs and _isLoadingLogs, so it has to run after either changes.
constexpr int kLogHeight = 180;

QString qs(std::string_view text) {
  return window::qText(text);
}

// The detail of a row: plain, selectable, at most two lines, shortened in the middle.
class DetailLabel final : public QLabel {
public:
  DetailLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text) {
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(window::systemFont(10));
    window::setTextColor(this, window::Theme::secondaryText.toQColor());
    // The width hint is ignored, so a long path cannot widen the page, and the text that fit()
    // cuts to the given width does not feed back into that width.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fit();
  }
  const QString& fullText() const { return _full; }

protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    fit();
  }

private:
  // Works from _full and not from the shown text, so a label that was shortened regains its text
  // when it grows. Line breaks become spaces first, because the one break in the result is the one
  // placed here.
  void fit() {
    QString line = _full;
    line.replace('\n', ' ');
    const QFontMetrics metrics(font());
    // The floor of 40 pixels keeps the width budget usable before the layout has given the label
    // its room.
    const int width = std::max(40, contentsRect().width());
    if (metrics.horizontalAdvance(line) <= width) {
      setText(line);
      return;
    }
    // Shortens to nearly two lines' worth of pixels. One average character is held back because
    // the first line rarely fills its width exactly: with a width of 200 and an average of 6 the
    // budget is 394.
    const QString shortened =
        metrics.elidedText(line, Qt::ElideMiddle, 2 * width - metrics.averageCharWidth());
    // Gives the first line as many characters as fit; the rest goes to the second line, which is
    // elided once more in case it is still too wide.
    qsizetype split = 0;
    while (split < shortened.size() &&
           metrics.horizontalAdvance(shortened.left(split + 1)) <= width)
      ++split;
    setText(shortened.left(split) + '\n' +
            metrics.elidedText(shortened.mid(split), Qt::ElideMiddle, width));
  }
  QString _full;
};

// A button whose caption cuts with an ellipsis when its room is narrower than the caption, so
// a large font never makes the page wider; the whole caption is its tool tip then.
class EllipsisButton final : public QPushButton {
public:
  EllipsisButton(const QString& text, QWidget* parent) : QPushButton(text, parent), _full(text) {
    // The accessible name keeps the whole caption, since the button's own text may be cut.
    setAccessibleName(text);
    // A push button never shrinks below its hint: this one may, down to its least.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  // Captions have to be changed here and not through setText, because the next fit() writes the
  // button's text again from _full.
  void setCaption(const QString& text) {
    _full = text;
    setAccessibleName(text);
    // The size hint depends on _full, so the layout has to ask for it again.
    updateGeometry();
    fit();
  }
  // Measured from the whole caption, not the shown one; otherwise a button once cut would go on
  // asking for the narrow width and not grow back.
  QSize sizeHint() const override { return sizeFor(_full); }
  // As narrow as a lone ellipsis, but as tall as the full hint, so squeezing the button costs
  // width and not height.
  QSize minimumSizeHint() const override {
    return sizeFor(QString(QChar(0x2026))).expandedTo(QSize(0, sizeHint().height()));
  }

protected:
  void resizeEvent(QResizeEvent* event) override {
    QPushButton::resizeEvent(event);
    fit();
  }
  // fit() leaves the caption whole while the button is hidden, so it has to be cut to the real
  // width once the button is visible.
  void showEvent(QShowEvent* event) override {
    QPushButton::showEvent(event);
    fit();
  }

private:
  void fit() {
    const QFontMetrics metrics(font());
    // The part of the width that frame and padding take. With a hint of 230 and a caption of 200
    // it is 30, so a button 150 wide has 120 left for its text.
    const int chrome = sizeHint().width() - metrics.size(Qt::TextShowMnemonic, _full).width();
    // Not laid out yet while hidden: the whole caption until it is given its room.
    const QString shown =
        isVisible() ? metrics.elidedText(_full, Qt::ElideRight, width() - chrome) : _full;
    setText(shown);
    setToolTip(shown == _full ? QString() : _full);
  }
  // As the push button measures itself, for `caption`.
  QSize sizeFor(const QString& caption) const {
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = caption;
    const QSize text = fontMetrics().size(Qt::TextShowMnemonic, caption);
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, text, this);
  }
  QString _full;
};

// The dynamic properties carry the row's values as they are, while the visible detail may be
// shortened by DetailLabel.
QWidget* checkRowWidget(const CheckRow& row, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->setObjectName("checkRow");
  widget->setProperty("rowTitle", qs(row.title));
  widget->setProperty("rowDetail", qs(row.detail));
  widget->setProperty("rowOk", row.ok);
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 2, 0, 2);
  column->setSpacing(1);
  auto* label = new QHBoxLayout;
  label->setSpacing(6);
  const QColor tint = row.ok ? signalGreen() : signalAmber();
  auto* symbol = new window::SymbolLabel(
      row.ok ? "checkmark.circle.fill" : "exclamationmark.triangle.fill", tint, 14, widget);
  symbol->setObjectName("rowSymbol");
  auto* title = window::plainLabel(qs(row.title), widget);
  title->setObjectName("rowTitle");
  // A large font wraps the title instead of widening the page.
  title->setWordWrap(true);
  window::setTextColor(title, tint);
  label->addWidget(symbol);
  label->addWidget(title, 1);
  column->addLayout(label);
  auto* detail = new DetailLabel(qs(row.detail), widget);
  detail->setObjectName("rowDetail");
  column->addWidget(detail);
  return widget;
}

// Appends a heading and a tinted box to the page and returns the layout inside the box, which the
// box owns. Callers add their widgets to that layout.
QVBoxLayout* section(QVBoxLayout* page, std::string_view header, QWidget* parent) {
  auto* title = window::plainLabel(qs(header), parent);
  title->setFont(window::systemFont(11, QFont::DemiBold));
  page->addWidget(title);
  auto* box = new QWidget(parent);
  // Without the automatic fill a plain child widget would not paint the palette's Window colour
  // set below.
  box->setAutoFillBackground(true);
  QPalette colours = box->palette();
  colours.setColor(QPalette::Window, window::Theme::raised.toQColor());
  box->setPalette(colours);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(6);
  page->addWidget(box);
  return layout;
}

} // namespace

DiagnosticsPane::DiagnosticsPane(SessionManager& manager, RelayBridge& bridge,
                                 const Settings& defaults, diagnostics::RunConfiguration runs,
                                 QWidget* parent)
    : QWidget(parent), _manager(manager), _bridge(bridge), _defaults(defaults),
      _runs(manager.mainThread(), std::move(runs)),
      _signals(new window::ModelSignals(manager, this)) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(16, 12, 16, 12);
  page->setSpacing(6);

  // Each section's rows live in a widget of their own, so rebuilding one keeps the order.
  const auto rowsBox = [this](QVBoxLayout* section) {
    auto* rows = new QWidget(this);
    auto* layout = new QVBoxLayout(rows);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    section->addWidget(rows);
    return layout;
  };
  _agentsBox = rowsBox(section(page, words::agents, this));

  auto* relay = section(page, words::relay, this);
  _relayBox = rowsBox(relay);
  _errorLabel = captionLabel({}, signalRed(), this);
  _errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Added after the rows' own box, so the error stays beneath the relay rows however often they
  // are rebuilt.
  relay->addWidget(_errorLabel);

  auto* logs = section(page, words::logs, this);
  _load = new EllipsisButton(qs(words::load), this);
  logs->addWidget(_load, 0, Qt::AlignLeft);
  _viewer = new QWidget(this);
  auto* viewer = new QVBoxLayout(_viewer);
  viewer->setContentsMargins(0, 0, 0, 0);
  // Says where the lines come from: the journal, or the application's own file without one.
  _logSource = captionLabel(qs(diagnostics::logSource(_runs.configuration())),
                            window::Theme::secondaryText.toQColor(), _viewer);
  viewer->addWidget(_logSource);
  _logView = new QPlainTextEdit(_viewer);
  _logView->setReadOnly(true);
  _logView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _logView->setFont(monoFont(10.5));
  _logView->setFixedHeight(kLogHeight);
  _logView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  _logView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  viewer->addWidget(_logView);
  auto* buttons = new QHBoxLayout;
  _copy = new QPushButton(qs(words::copy), _viewer);
  _reload = new QPushButton(qs(words::reload), _viewer);
  buttons->addWidget(_copy);
  buttons->addWidget(_reload);
  buttons->addStretch(1);
  viewer->addLayout(buttons);
  logs->addWidget(_viewer);
  _footer = captionLabel(qs(words::footer), window::Theme::secondaryText.toQColor(), this);
  page->addWidget(_footer);
  page->addStretch(1);

  connect(_load, &QPushButton::clicked, this, [this] { loadLogs(); });
  connect(_reload, &QPushButton::clicked, this, [this] { loadLogs(); });
  connect(_copy, &QPushButton::clicked, this, [this] { copyLogs(); });
  // A hidden pane is worked out again when it is shown.
  const auto refresh = [this] {
    if (isVisible()) refreshRows();
  };
  connect(_signals, &window::ModelSignals::sessionsChanged, this, refresh);
  connect(_signals, &window::ModelSignals::workspacesChanged, this, refresh);
  // These are the bridge's own signals, not Qt's, so the pane keeps the connections itself and
  // they end with _listening.
  for (Signal<>* changed : {&_bridge.statusChanged, &_bridge.pairing().devicesChanged,
                            &_bridge.onlineDevicesChanged, &_bridge.lastErrorChanged})
    _listening.emplace_back(changed->connect(refresh));

  // Called directly because the guarded refresh does nothing while the pane is not visible. No
  // lookup has run yet, so the claude row starts out as being checked.
  refreshRows();
  showLogs();
}

DiagnosticsPane::~DiagnosticsPane() = default;

void DiagnosticsPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshRows();
  // Starts a new lookup for each appearance. Until it answers, the rows keep the previous result,
  // since _checkedClaude is not reset.
  checkClaude();
}

void DiagnosticsPane::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The lookup belongs to this appearance; a result arriving later is dropped.
  ++_lookup;
}

// The callback may capture this because Runs, a member of the pane, drops results once it is
// destroyed. For show, hide, show the counter goes 1, 2, 3: the first lookup's answer carries 1
// and is ignored, the second carries 3 and is taken.
void DiagnosticsPane::checkClaude() {
  const unsigned run = ++_lookup;
  _runs.locateClaude(_manager.paths().loginShell(), [this, run](std::optional<std::string> path) {
    if (run != _lookup) return;
    _claudePath = std::move(path);
    _checkedClaude = true;
    refreshRows();
  });
}

// Unlike the claude lookup, a load survives hiding the pane; it is superseded only by a newer
// load. The Reload button stays enabled during a load, so two can overlap, and the run number lets
// the later one win.
void DiagnosticsPane::loadLogs() {
  const unsigned run = ++_loadRun;
  _isLoadingLogs = true;
  // Shows the loading captions before the background run begins.
  showLogs();
  _runs.fetchLogs([this, run](std::string text) {
    if (run != _loadRun) return;
    _logs = std::move(text);
    _isLoadingLogs = false;
    _logView->setPlainText(qs(_logs));
    showLogs();
    // The newest line is the one the user came for: the list opens at its end.
    _logView->moveCursor(QTextCursor::End);
    _logView->verticalScrollBar()->setValue(_logView->verticalScrollBar()->maximum());
  });
}

void DiagnosticsPane::copyLogs() {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  // Copies the stored text rather than the view's selection, so the whole log goes to the
  // clipboard.
  clipboard->setText(qs(_logs));
}

void DiagnosticsPane::refreshRows() {
  auto agents = diagnostics::agentRows(_checkedClaude, _claudePath, _manager);
  // Unchanged rows keep their widgets, so a signal that alters nothing here does not destroy a
  // text selection the user has made in a detail.
  if (agents != _agentRows || _agentsBox->isEmpty()) {
    _agentRows = std::move(agents);
    showRows(_agentsBox, _agentRows);
  }
  auto relay = diagnostics::relayRows(_bridge, _defaults);
  if (relay != _relayRows || _relayBox->isEmpty()) {
    _relayRows = std::move(relay);
    showRows(_relayBox, _relayRows);
  }
  // The error is not part of the row comparison and is written on each refresh; its label is
  // hidden when there is none.
  _relayError = diagnostics::relayError(_bridge);
  _errorLabel->setText(_relayError ? qs(*_relayError) : QString());
  _errorLabel->setVisible(_relayError.has_value());
}

// Taking an item out of the layout deletes neither the item nor its widget, so both are deleted by
// hand. takeAt returns null once the layout is empty, which ends the loop.
void DiagnosticsPane::showRows(QVBoxLayout* layout, const std::vector<CheckRow>& rows) {
  while (auto* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& row : rows) layout->addWidget(checkRowWidget(row, layout->parentWidget()));
}

// Before the first result the Load button stands alone and is disabled while loading. Once _logs
// holds text the viewer replaces it, and the Reload button carries the loading caption.
void DiagnosticsPane::showLogs() {
  const bool empty = _logs.empty();
  _load->setVisible(empty);
  // The cast holds because the constructor creates _load as an EllipsisButton.
  static_cast<EllipsisButton*>(_load)->setCaption(
      qs(_isLoadingLogs ? words::loading : words::load));
  _load->setEnabled(!_isLoadingLogs);
  _viewer->setVisible(!empty);
  _reload->setText(qs(_isLoadingLogs ? words::loading : words::reload));
}

} // namespace tavrin::sheets
