// RootWindow: columns, toolbar, sheets and alerts of the main window.
#include "Tavrin/window/RootWindow.hpp"

#include "Tavrin/window/Dialogs.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Tavrin/window/WorkspaceView.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace tavrin::window {

namespace {

// A column at least `floor` wide, wider when its content needs more at the current fonts.
class FlooredColumn final : public QWidget {
public:
  FlooredColumn(int floor, QWidget* parent) : QWidget(parent), _floor(floor) {}
  QSize minimumSizeHint() const override {
    QSize least = QWidget::minimumSizeHint();
    least.setWidth(std::max(least.width(), _floor));
    return least;
  }

private:
  int _floor;
};

constexpr Sheet kSheets[] = {Sheet::update, Sheet::pairing, Sheet::changes, Sheet::broadcast,
                             Sheet::newSession};

std::string cleaned(std::string_view text, qsizetype limit) {
  const QString source = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString out;
  qsizetype count = 0;
  for (char32_t point : source.toUcs4()) {
    switch (QChar::category(point)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      continue;
    default:
      break;
    }
    if (count == limit) break;
    out.append(QString::fromUcs4(&point, 1));
    ++count;
  }
  return out.toStdString();
}

// The approval alert: Escape and the close button do nothing; only Deny and Allow end it.
class ApprovalDialog final : public QDialog {
public:
  using QDialog::QDialog;
  void reject() override {}

protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// The screen's free area as the window may fill it, frame included. At a fractional scale the
// window's logical place and size and each of its frame's margins are rounded on their own,
// which can put the frame a device pixel past any edge of the area (at 1.75 its top one above
// the screen): a logical pixel stays free at every edge then.
QRect fillableArea(const QScreen& screen) {
  QRect area = screen.availableGeometry();
  const qreal ratio = screen.devicePixelRatio();
  if (ratio != std::floor(ratio)) area.adjust(1, 1, -1, -1);
  return area;
}

} // namespace

std::string approvalName(std::string_view name) {
  return cleaned(name, 64);
}

std::string approvalCode(std::string_view code) {
  return cleaned(code, 16);
}

QString RootWindow::notBuiltText(Sheet sheet) {
  switch (sheet) {
  case Sheet::update:
    return "The update sheet is not built yet.";
  case Sheet::pairing:
    return "The pairing sheet is not built yet.";
  case Sheet::changes:
    return "The changes sheet is not built yet.";
  case Sheet::broadcast:
    return "The broadcast sheet is not built yet.";
  case Sheet::newSession:
    return "The new-session sheet is not built yet.";
  }
  return {};
}

RootWindow::RootWindow(WindowModel& model, PhoneBridge& phone, QWidget* parent)
    : QMainWindow(parent), _model(model), _phone(phone) {
  setObjectName("main");
  setWindowTitle("Pellmoor");
  // The designed minimum, bounded by the screen before any geometry is set: a minimum past the
  // screen would hold a first or restored size there.
  setMinimumSize(QSize(minimumWidth, minimumHeight).boundedTo(availableContentSize()));
  _signals = new ModelSignals(model.manager(), this);
  // Every split, the window's own and a phone's, is measured against this window's room while
  // it shows.
  model.manager().splitHasRoom = [this, alive = std::weak_ptr<int>(_alive)](const ossel::Uuid& pane,
                                                                            SplitAxis axis) {
    return alive.expired() || !isVisible() || splitFits(pane, axis);
  };

  _splitter = new QSplitter(Qt::Horizontal, this);
  _splitter->setChildrenCollapsible(false);
  _splitter->setHandleWidth(1);
  _sidebar = new FlooredColumn(sidebarMinimum, _splitter);
  _sidebar->setObjectName("sidebar");
  _sidebar->setMaximumWidth(sidebarMaximum);
  _sidebar->setAutoFillBackground(true);
  QPalette sidebarColours = _sidebar->palette();
  sidebarColours.setColor(QPalette::Window, Theme::panel.toQColor());
  _sidebar->setPalette(sidebarColours);
  auto* sidebarLayout = new QVBoxLayout(_sidebar);
  sidebarLayout->setContentsMargins(0, 0, 0, 0);
  _sidebarView = new SidebarView(model, *_signals, model.defaults(), _sidebar);
  _sidebarView->newWorkspaceRequested.connect(
      [this](ossel::AgentKind kind) { startNewSession(kind); });
  _sidebarView->searchLeft.connect([this] { focusSelectedPane(); });
  sidebarLayout->addWidget(_sidebarView);
  // At a large desktop font the sidebar's own items need more than its usual widest.
  const int sidebarLeast = _sidebar->minimumSizeHint().width();
  _sidebar->setMaximumWidth(std::max(sidebarMaximum, sidebarLeast));
  connect(this, &RootWindow::focusWorkspaceSearch, _sidebarView, &SidebarView::focusSearch);
  _detail = new QWidget(_splitter);
  _detail->setObjectName("detail");
  auto* detailLayout = new QVBoxLayout(_detail);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  _splitter->addWidget(_sidebar);
  _splitter->addWidget(_detail);
  _splitter->setStretchFactor(0, 0);
  _splitter->setStretchFactor(1, 1);
  const int sidebarWidth = std::max(sidebarInitial, sidebarLeast);
  _splitter->setSizes({sidebarWidth, minimumWidth - sidebarWidth});
  setCentralWidget(_splitter);

  auto* toolbar = new QToolBar(this);
  toolbar->setObjectName("toolbar");
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->toggleViewAction()->setVisible(false);
  // A compact row: the style's large tool icons would make it as tall as two headers. The icons
  // grow with a large desktop font, as the pane headers' do.
  const int toolIcon = iconPixels(16);
  toolbar->setIconSize(QSize(toolIcon, toolIcon));
  toolbar->setContentsMargins(4, 0, 4, 0);
  _sidebarToggle = toolbar->addAction("Sidebar");
  _sidebarToggle->setObjectName("sidebarToggle");
  _sidebarToggle->setCheckable(true);
  _sidebarToggle->setChecked(true);
  _sidebarToggle->setToolTip("Show or hide the sidebar");
  _sidebarToggle->setIcon(QIcon(symbolPixmap("sidebar.left", Theme::text.toQColor(), toolIcon, 1)));
  connect(_sidebarToggle, &QAction::toggled, this, [this](bool on) { setSidebarVisible(on); });
  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  auto* phoneBox = new QWidget(toolbar);
  auto* phoneRow = new QHBoxLayout(phoneBox);
  phoneRow->setContentsMargins(0, 0, 0, 0);
  phoneRow->setSpacing(6);
  _phoneButton = new QToolButton(phoneBox);
  _phoneButton->setObjectName("phoneButton");
  _phoneButton->setText("Phone");
  _phoneButton->setToolTip("Control these agents from your phone");
  _phoneButton->setIcon(
      QIcon(symbolPixmap("iphone.radiowaves.left.and.right", Theme::text.toQColor(), toolIcon, 1)));
  _phoneButton->setIconSize(QSize(toolIcon, toolIcon));
  _badge = new ConnectionBadge(phone.status(), phoneBox);
  phoneRow->addWidget(_phoneButton);
  phoneRow->addWidget(_badge);
  toolbar->addWidget(phoneBox);
  connect(_phoneButton, &QToolButton::clicked, this,
          [this] { _model.setIsPairingPresented(true); });
  addToolBar(Qt::TopToolBarArea, toolbar);

  for (auto signal : {&ModelSignals::workspacesChanged, &ModelSignals::selectionChanged})
    connect(_signals, signal, this, [this] { scheduleRefresh(); });
  for (Signal<>* changed : {&phone.statusChanged, &phone.pendingDevicesChanged})
    _phoneListening.emplace_back(changed->connect([this] { scheduleRefresh(); }));
  model.flagChanged.connect([this, alive = std::weak_ptr<int>(_alive)](WindowModel::Flag) {
    if (!alive.expired()) scheduleRefresh();
  });
  refresh();
  fitMinimumSize();
}

bool RootWindow::event(QEvent* event) {
  const auto type = event->type();
  // A deferred delete ends the window inside the base's handler: nothing of it is left to touch.
  if (type == QEvent::DeferredDelete) return QMainWindow::event(event);
  const bool handled = QMainWindow::event(event);
  if (type == QEvent::LayoutRequest || type == QEvent::Show || type == QEvent::Move ||
      type == QEvent::ApplicationFontChange)
    fitMinimumSize();
  if (type == QEvent::ScreenChangeInternal) followScreen();
  // A window shown larger than its place allows moves in, again once the window manager has
  // framed it (a move that makes the frame known); later moves are the user's.
  if (type == QEvent::Show) _placing = true;
  if (_placing && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize ||
                   type == QEvent::Expose)) {
    const bool framed = frameGeometry() != geometry();
    if (!keepOnScreen() && framed) _placing = false;
  }
  return handled;
}

QSize RootWindow::availableContentSize() const {
  const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!shown) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  // Before the window manager framed the window the frame is unknown: a title bar and borders
  // are allowed for.
  const QSize frame = frameGeometry().size() - geometry().size();
  const bool framed = frame != QSize(0, 0);
  return fillableArea(*shown).size() - (framed ? frame.expandedTo(QSize(0, 0)) : unframedAllowance);
}

QRect RootWindow::firstStartGeometry() const {
  const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!shown) return {0, 0, minimumWidth, minimumHeight};
  const QRect area = shown->availableGeometry();
  // Two thirds of the area: each side about 0.82 of the screen's.
  const double side = std::sqrt(2.0 / 3.0);
  const QSize size =
      QSize(static_cast<int>(area.width() * side), static_cast<int>(area.height() * side))
          .expandedTo(QSize(minimumWidth, minimumHeight))
          .boundedTo(availableContentSize());
  QRect placed(QPoint(), size);
  placed.moveCenter(area.center());
  return placed;
}

void RootWindow::fitMinimumSize() {
  // The designed smallest size, raised to what the content needs so nothing is cut, but never
  // past the screen: the window must not outgrow it.
  const QSize least = QSize(minimumWidth, minimumHeight)
                          .expandedTo(layout()->minimumSize())
                          .boundedTo(availableContentSize());
  if (least == minimumSize()) return;
  setMinimumSize(least);
  keepOnScreen();
}

void RootWindow::followScreen() {
  // Another screen, or the same one with another size or panel: the minimum and the size follow.
  if (_screen) disconnect(_screen, nullptr, this, nullptr);
  _screen = screen();
  if (_screen)
    connect(_screen, &QScreen::availableGeometryChanged, this, [this] {
      fitMinimumSize();
      keepOnScreen();
    });
  fitMinimumSize();
  keepOnScreen();
}

bool RootWindow::keepOnScreen() {
  const QScreen* shown = screen();
  if (!shown || !isVisible() || isMaximized() || isFullScreen()) return false;
  // A window larger than the free area shrinks to it (its minimum is bounded by it), then one
  // that crosses an edge moves back in, its top left first when it cannot fit. Before the
  // window manager has framed it the frame is unknown: it goes to the middle of that axis,
  // leaving room on both sides for a frame.
  const QRect area = fillableArea(*shown);
  QRect frame = frameGeometry();
  const bool framed = frame != geometry();
  const QSize excess = (frame.size() - area.size()).expandedTo(QSize(0, 0));
  bool changed = false;
  if (!excess.isNull()) {
    const QSize fitted = (size() - excess).expandedTo(minimumSize());
    if (fitted != size()) {
      frame.setSize(frame.size() - (size() - fitted));
      resize(fitted);
      changed = true;
    }
  }
  auto along = [framed](int start, int end, int areaStart, int areaEnd) {
    if (start >= areaStart && end <= areaEnd) return 0;
    if (!framed) return std::max(areaStart, (areaStart + areaEnd - (end - start)) / 2) - start;
    int shift = end > areaEnd ? areaEnd - end : 0;
    if (start + shift < areaStart) shift = areaStart - start;
    return shift;
  };
  const QPoint shift(along(frame.left(), frame.right(), area.left(), area.right()),
                     along(frame.top(), frame.bottom(), area.top(), area.bottom()));
  if (shift.isNull()) return changed;
  move(pos() + shift);
  return true;
}

bool RootWindow::splitFits(const ossel::Uuid& pane, SplitAxis axis) const {
  const auto workspace = _model.manager().workspaceContaining(pane);
  if (!workspace) return true;
  // A shown pane long enough for two panes along the axis splits whatever the rest of the
  // layout needs: the new pane takes half of it.
  if (_workspace && _workspace->workspaceId() == workspace->id)
    if (const TerminalPane* shown = _workspace->pane(pane); shown && shown->isVisible()) {
      const int extent = axis == SplitAxis::horizontal ? shown->width() : shown->height();
      if (extent >= splitLeastExtent(axis)) return true;
    }
  const PaneNode after = workspace->layout.insertingSplit(pane, ossel::Uuid::random(), axis);
  // The content's least size holds the shown workspace's panes; a split elsewhere (a phone's)
  // is measured against those.
  QSize shown(0, 0);
  if (_workspace && _workspace->workspaceId() == workspace->id)
    shown = paneTreeMinimum(workspace->layout);
  else if (_workspace)
    for (const auto& current : _model.manager().workspaces())
      if (current.id == _workspace->workspaceId()) shown = paneTreeMinimum(current.layout);
  const QSize growth = (paneTreeMinimum(after) - shown).expandedTo(QSize(0, 0));
  // What the content needs, not the designed floor: a screen smaller than the floor still
  // takes the splits its room allows. The panes grow the detail column, which stands beside
  // the sidebar: a sidebar taller than the panes takes the height they grow into first.
  QSize needed = layout()->minimumSize() + QSize(growth.width(), 0);
  auto least = [](const QWidget* column) {
    return column->isVisible()
               ? column->minimumSizeHint().expandedTo(column->minimumSize()).height()
               : 0;
  };
  const int sidebar = least(_sidebar);
  const int detail = least(_detail);
  needed.rheight() += std::max(sidebar, detail + growth.height()) - std::max(sidebar, detail);
  const QSize room = availableContentSize();
  // Only the direction the split grows counts: a split down keeps the width, so panes already
  // squeezed side by side still split down where the height allows.
  return (growth.width() == 0 || needed.width() <= room.width()) &&
         (growth.height() == 0 || needed.height() <= room.height());
}

RootWindow::~RootWindow() {
  _alive.reset();
  // Dialogs go while what their answers reach is still here.
  for (auto& [sheet, dialog] : _sheets) delete dialog.data();
  delete _errorAlert.data();
  delete _approval.data();
}

bool RootWindow::isSidebarVisible() const {
  return !_sidebar->isHidden();
}

void RootWindow::setSidebarVisible(bool visible) {
  _sidebar->setVisible(visible);
  if (_sidebarToggle->isChecked() != visible) _sidebarToggle->setChecked(visible);
}

void RootWindow::revealSidebarSearch() {
  if (isSidebarVisible()) {
    emit focusWorkspaceSearch();
    return;
  }
  setSidebarVisible(true);
  QPointer<RootWindow> self(this);
  _model.manager().mainThread().asyncAfter(searchFocusDelay, [self] {
    if (self) emit self->focusWorkspaceSearch();
  });
}

void RootWindow::focusSelectedPane() {
  if (!_workspace) return;
  for (auto* pane : _workspace->panes()) {
    if (!pane->isFocusedPane()) continue;
    pane->host()->setFocused(false);
    pane->host()->setFocused(true);
    return;
  }
}

void RootWindow::startNewSession(ossel::AgentKind kind) {
  _model.showMainWindow();
  _model.setNewSessionAgent(kind);
}

void RootWindow::scheduleRefresh() {
  if (_refreshQueued) return;
  _refreshQueued = true;
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void RootWindow::refresh() {
  _refreshQueued = false;
  refreshDetail();
  refreshPhone();
  refreshSheets();
  refreshError();
  refreshApproval();
}

void RootWindow::refreshDetail() {
  auto* layout = _detail->layout();
  const auto selected = _model.manager().selectedWorkspace();
  if (!selected) {
    delete _workspace.data();
    if (!_empty) {
      _empty =
          new EmptyWorkspaceView([this](ossel::AgentKind kind) { startNewSession(kind); }, _detail);
      layout->addWidget(_empty);
    }
    return;
  }
  delete _empty.data();
  if (_workspace && _workspace->workspaceId() != selected->id) delete _workspace.data();
  if (!_workspace) {
    // Another workspace gets a view of its own; nothing carries over.
    _workspace = new WorkspaceView(*_signals, _model.accounts(), *selected, _detail);
    _workspace->beep = [this] {
      if (beep) beep();
    };
    layout->addWidget(_workspace);
  } else {
    _workspace->setWorkspace(*selected);
  }
}

void RootWindow::refreshPhone() {
  const auto status = _phone.status();
  _badge->setStatus(status);
  _badge->setVisible(status != PhoneBridge::Status::notPaired);
  _phoneButton->setEnabled(hasSheet(Sheet::pairing));
}

bool RootWindow::isFlagSet(Sheet sheet) const {
  switch (sheet) {
  case Sheet::update:
    return _model.isUpdateSheetPresented();
  case Sheet::pairing:
    return _model.isPairingPresented();
  case Sheet::changes:
    return _model.changesWorkspaceId().has_value();
  case Sheet::broadcast:
    return _model.isBroadcastPresented();
  case Sheet::newSession:
    return _model.newSessionAgent().has_value();
  }
  return false;
}

void RootWindow::clearFlag(Sheet sheet) {
  // Only a flag still set is written, so an unchanged value raises nothing.
  if (!isFlagSet(sheet)) return;
  switch (sheet) {
  case Sheet::update:
    _model.setIsUpdateSheetPresented(false);
    break;
  case Sheet::pairing:
    _model.setIsPairingPresented(false);
    break;
  case Sheet::changes:
    _model.setChangesWorkspaceId(std::nullopt);
    break;
  case Sheet::broadcast:
    _model.setIsBroadcastPresented(false);
    break;
  case Sheet::newSession:
    _model.setNewSessionAgent(std::nullopt);
    break;
  }
}

QDialog* RootWindow::presentedSheet(Sheet sheet) const {
  auto found = _sheets.find(sheet);
  return found == _sheets.end() ? nullptr : found->second.data();
}

void RootWindow::refreshSheets() {
  for (Sheet sheet : kSheets) {
    QPointer<QDialog>& shown = _sheets[sheet];
    const bool wanted = isFlagSet(sheet);
    if (!wanted) {
      if (shown) {
        QPointer<QDialog> closing = shown;
        shown = nullptr;
        closing->close();
        closing->deleteLater();
      }
      continue;
    }
    if (shown) continue;
    QDialog* dialog = nullptr;
    dialog = makeSheet(sheet, this);
    if (!dialog) {
      auto* box = new QMessageBox(QMessageBox::Information, "Pellmoor", notBuiltText(sheet),
                                  QMessageBox::Ok, this);
      box->setTextFormat(Qt::PlainText);
      dialog = box;
    }
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    shown = dialog;
    connect(dialog, &QDialog::finished, this, [this, sheet, dialog] {
      if (_sheets[sheet] != dialog) return;
      _sheets[sheet] = nullptr;
      clearFlag(sheet);
    });
    openInFront(*dialog);
  }
}

void RootWindow::refreshError() {
  const auto message = _model.errorMessage();
  if (!message) {
    if (_errorAlert) {
      QPointer<QMessageBox> closing = _errorAlert;
      _errorAlert = nullptr;
      closing->close();
    }
    return;
  }
  if (!_errorAlert) {
    auto* alert =
        new QMessageBox(QMessageBox::Warning, "Something went wrong", {}, QMessageBox::Ok, this);
    alert->setObjectName("errorAlert");
    alert->setTextFormat(Qt::PlainText);
    // Wide enough that a message reads in a few lines: the box measures a narrow column of
    // wrapped text a line short.
    alert->setStyleSheet("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel "
                         "{ min-width: 360px; }");
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    _errorAlert = alert;
    connect(alert, &QMessageBox::finished, this, [this, alert] {
      if (_errorAlert != alert) return;
      _errorAlert = nullptr;
      if (_model.errorMessage()) _model.setErrorMessage(std::nullopt);
    });
    openInFront(*alert);
  }
  _errorAlert->setText("Something went wrong");
  const QString shown = QString::fromStdString(*message);
  _errorAlert->setInformativeText(shown);
  // The message is shown as it is, never as markup; set again as plain text, so the alert is
  // sized for the text it shows.
  if (auto* informative = _errorAlert->findChild<QLabel*>("qt_msgbox_informativelabel");
      informative && informative->textFormat() != Qt::PlainText) {
    informative->setTextFormat(Qt::PlainText);
    _errorAlert->setInformativeText(shown);
  }
}

void RootWindow::refreshApproval() {
  std::optional<PendingDevice> offered;
  if (!_model.isPairingPresented()) {
    const auto pending = _phone.pendingDevices();
    if (!pending.empty()) offered = pending.front();
  }
  if (_approval && (!offered || _offeredDevice != offered->deviceId)) {
    QPointer<QDialog> closing = _approval;
    _approval = nullptr;
    _offeredDevice.reset();
    closing->done(0);
    closing->deleteLater();
  }
  if (!offered || _approval) return;

  const std::string id = offered->deviceId;
  const std::string name = offered->name.empty() ? std::string(PhonePairing::newDeviceName)
                                                 : approvalName(offered->name);
  const std::string code = approvalCode(offered->code);
  auto* dialog = new ApprovalDialog(this);
  dialog->setObjectName("approvalAlert");
  dialog->setWindowModality(Qt::WindowModal);
  const QString title = QString("Allow “%1” to control this computer?").arg(qText(name));
  dialog->setWindowTitle(title);
  auto* column = new QVBoxLayout(dialog);
  auto* titleLabel = plainLabel(title, dialog);
  titleLabel->setObjectName("title");
  titleLabel->setFont(systemFont(13, QFont::Bold));
  column->addWidget(titleLabel);
  auto* message = plainLabel(
      QString("Code on your phone should read %1.\n\nIt scanned this computer's pairing QR code. "
              "Once allowed it can see and run your agents and terminals. If the code differs "
              "or you didn't just pair a phone, choose Deny.")
          .arg(qText(code)),
      dialog);
  message->setObjectName("message");
  message->setWordWrap(true);
  column->addWidget(message);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* deny = new QPushButton("Deny", dialog);
  deny->setObjectName("deny");
  auto* allow = new QPushButton("Allow", dialog);
  allow->setObjectName("allow");
  allow->setAutoDefault(false);
  deny->setAutoDefault(true);
  deny->setDefault(true);
  buttons->addWidget(deny);
  buttons->addWidget(allow);
  column->addLayout(buttons);

  // An answer counts only while the device it names still waits.
  auto answer = [this, id](bool approve) {
    const auto pending = _phone.pendingDevices();
    const bool waiting = std::any_of(pending.begin(), pending.end(),
                                     [&](const PendingDevice& d) { return d.deviceId == id; });
    if (!waiting) return;
    if (approve)
      _phone.approveDevice(id);
    else
      _phone.denyDevice(id);
    scheduleRefresh();
  };
  connect(deny, &QPushButton::clicked, this, [answer] { answer(false); });
  connect(allow, &QPushButton::clicked, this, [answer] { answer(true); });
  _approval = dialog;
  _offeredDevice = id;
  openInFront(*dialog);
  deny->setFocus();
}

} // namespace tavrin::window
