// TerminalPane: header, terminal, banners and border of one pane.
#include "Tavrin/window/TerminalPane.hpp"

#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/agent/StatusDetail.hpp"
#include "Tavrin/window/BannerSlot.hpp"
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/Motion.hpp"
#include "Tavrin/window/PaneHeader.hpp"
#include "Tavrin/window/PermissionBanner.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace tavrin::window {

namespace {

// The terminal's padding on the leading edge.
constexpr int kHostLeading = 8;
constexpr double kCornerRadius = 6;

// Sends every press inside a pane to the pane's focus, eating none.
class PaneClickFilter final : public QObject {
public:
  static void install() {
    static PaneClickFilter* filter = [] {
      auto* made = new PaneClickFilter;
      qApp->installEventFilter(made);
      return made;
    }();
    (void)filter;
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) return false;
    for (auto* widget = static_cast<QWidget*>(watched); widget; widget = widget->parentWidget()) {
      if (auto* pane = dynamic_cast<TerminalPane*>(widget)) {
        pane->requestFocus();
        break;
      }
    }
    return false;
  }
};

} // namespace

PaneBorder paneBorder(bool focused, ossel::AgentStatus status) {
  const bool waiting = status == ossel::AgentStatus::waitingPermission;
  const QColor colour =
      (waiting ? statusColor(ossel::AgentStatus::waitingPermission) : Theme::accent).toQColor();
  if (focused) return {colour, 0.55};
  return {colour, waiting ? 0.8 : 0.0};
}

// The border above everything, letting clicks through. It sits over the terminal, so every
// frame the terminal draws repaints it there too: it only ever paints the band along its edges,
// copied from an image drawn once per size and border. Filling its paths on every frame cost a
// hand-off to a pool of painting threads per frame, which a busy machine made wait.
class TerminalPane::Overlay final : public QWidget {
public:
  explicit Overlay(TerminalPane* pane) : QWidget(pane), _pane(pane) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

protected:
  void paintEvent(QPaintEvent* event) override {
    if (!_pane->isShowingContent()) return;
    const QRegion band = event->region() & edges();
    if (band.isEmpty()) return;
    const QImage& image = drawn();
    const qreal ratio = image.devicePixelRatio();
    QPainter painter(this);
    for (const QRect& r : band)
      painter.drawImage(
          r, image, QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio));
  }

private:
  // Where the corners and the border can have ink.
  QRegion edges() const {
    const int inset = static_cast<int>(std::ceil(kCornerRadius)) + 2;
    return QRegion(rect()) - QRegion(rect().adjusted(inset, inset, -inset, -inset));
  }

  const QImage& drawn() {
    const PaneBorder border = _pane->border();
    const qreal ratio = devicePixelRatioF();
    const QColor behind = Theme::background.toQColor();
    if (_image.isNull() || _image.deviceIndependentSize() != QSizeF(size()) ||
        _image.devicePixelRatio() != ratio || _drawnBorder != border || _drawnBehind != behind) {
      _image = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
      _image.setDevicePixelRatio(ratio);
      _image.fill(Qt::transparent);
      _drawnBorder = border;
      _drawnBehind = behind;
      QPainter painter(&_image);
      painter.setRenderHint(QPainter::Antialiasing);
      // The pane is cut to its rounded rectangle: the corners outside it take the colour behind
      // the pane.
      QPainterPath corners;
      corners.setFillRule(Qt::OddEvenFill);
      corners.addRect(QRectF(rect()));
      corners.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
      painter.fillPath(corners, behind);
      if (border.opacity > 0) {
        QPen pen(withOpacity(border.color, border.opacity), 1.5);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), kCornerRadius,
                                kCornerRadius);
      }
    }
    return _image;
  }

  TerminalPane* _pane;
  QImage _image;
  PaneBorder _drawnBorder;
  QColor _drawnBehind;
};

TerminalPane::TerminalPane(ModelSignals& model, const AccountStore* accounts,
                           const ossel::Uuid& sessionId, QWidget* parent)
    : QWidget(parent), _model(model), _manager(model.manager()), _accounts(accounts),
      _sessionId(sessionId) {
  PaneClickFilter::install();
  setObjectName("terminalPane");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _content = new QWidget(this);
  outer->addWidget(_content);
  auto* stack = new QVBoxLayout(_content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  const ossel::Uuid id = sessionId;
  SessionManager* manager = &_manager;
  _header = new PaneHeader({
                               [this] { split(SplitAxis::horizontal); },
                               [this] { split(SplitAxis::vertical); },
                               [manager, id] { manager->closeSession(id); },
                               [manager, id] { manager->setRemoteSize(std::nullopt, id); },
                           },
                           _content);
  stack->addWidget(_header);

  _hostFrame = new QWidget(_content);
  _hostFrame->setAutoFillBackground(true);
  QPalette colours = _hostFrame->palette();
  colours.setColor(QPalette::Window, Theme::background.toQColor());
  _hostFrame->setPalette(colours);
  auto* frameLayout = new QVBoxLayout(_hostFrame);
  frameLayout->setContentsMargins(kHostLeading, 4, 0, 0);
  _host = new TerminalHostView(_hostFrame);
  _host->setDropHandler(
      [manager, id](const DroppedContent& content) { return manager->handleDrop(content, id); });
  frameLayout->addWidget(_host);
  stack->addWidget(_hostFrame, 1);

  _bannerSlot = new BannerSlot(_content);
  stack->addWidget(_bannerSlot);

  // A paste the program stopped reading: one line until dismissed.
  _notice = new QWidget(_content);
  auto* noticeLayout = new QHBoxLayout(_notice);
  noticeLayout->setContentsMargins(10, 4, 6, 4);
  _noticeText = new QLabel(_notice);
  _noticeText->setWordWrap(true);
  noticeLayout->addWidget(_noticeText, 1);
  auto* dismiss = new QPushButton("Dismiss", _notice);
  connect(dismiss, &QPushButton::clicked, this, [manager, id] { manager->dismissInputNotice(id); });
  noticeLayout->addWidget(dismiss);
  _notice->hide();
  stack->addWidget(_notice);

  _overlay = new Overlay(this);

  for (auto signal : {&ModelSignals::sessionsChanged, &ModelSignals::exitedChanged,
                      &ModelSignals::remoteSizesChanged, &ModelSignals::pendingChanged,
                      &ModelSignals::inputNoticesChanged})
    connect(&model, signal, this, [this] { scheduleRefresh(); });
  refresh();
}

TerminalPane::~TerminalPane() = default;

PermissionBanner* TerminalPane::permissionBanner() const {
  return _permission;
}

ExitedBanner* TerminalPane::exitedBanner() const {
  return _exited;
}

QLabel* TerminalPane::inputNotice() const {
  return _notice->isVisibleTo(_content) ? _noticeText : nullptr;
}

void TerminalPane::split(SplitAxis axis) {
  const auto session = _manager.session(_sessionId);
  if (!session) return;
  const auto split = _manager.splitPane(_sessionId, axis, session->agent());
  if (!split && split.error() == SessionManager::SplitRefusal::noRoom && beep) beep();
}

void TerminalPane::requestFocus() {
  if (!_focused) _manager.focusPane(_sessionId);
}

void TerminalPane::focusTerminal() {
  requestFocus();
  _host->focusTerminal();
}

void TerminalPane::setFocusedPane(bool focused) {
  if (focused == _focused) return;
  _focused = focused;
  refresh();
}

void TerminalPane::scheduleRefresh() {
  if (_refreshQueued) return;
  _refreshQueued = true;
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void TerminalPane::refresh() {
  _refreshQueued = false;
  const auto session = _manager.session(_sessionId);
  const auto pane = _manager.pty(_sessionId);
  _hasContent = session && pane;
  _content->setVisible(_hasContent);
  if (!_hasContent) {
    _bannerSlot->dismiss(false);
    _permission = nullptr;
    _exited = nullptr;
    _overlay->update();
    return;
  }

  // The request an answer here still reaches comes before one left to the agent's prompt.
  const auto shown = _manager.permissions().shownRequest(_sessionId);
  PaneHeader::State state{*session, _focused, std::nullopt, std::nullopt,
                          statusDetail(*session, shown)};
  if (_accounts)
    if (auto account = _accounts->findAccount(session->accountId()))
      state.accountName = account->name;
  if (auto size = _manager.remoteSizes().find(_sessionId); size != _manager.remoteSizes().end())
    state.remoteSize = size->second;
  _header->setState(state);

  _host->setPane(pane);
  _host->setFocused(_focused);

  // The permission banner enters and leaves in motion; the exited banner just appears.
  const bool moving = !reduceMotion();
  if (shown) {
    if (_exited) {
      _bannerSlot->dismiss(false);
      _exited = nullptr;
    }
    if (!_permission) {
      _permission =
          new PermissionBanner(_manager.permissions(), _manager.mainThread(), this, _bannerSlot);
      _permission->answered.connect([this] { focusTerminal(); });
      _bannerSlot->present(_permission, moving);
    }
    _permission->setRequest(*shown);
  } else if (_manager.exited().contains(_sessionId)) {
    if (_permission) {
      _bannerSlot->dismiss(false);
      _permission = nullptr;
    }
    if (!_exited) {
      SessionManager* manager = &_manager;
      const ossel::Uuid id = _sessionId;
      _exited = new ExitedBanner([manager, id] { manager->closeSession(id); },
                                 [manager, id] { manager->relaunch(id); }, this, _bannerSlot);
      _bannerSlot->present(_exited, false);
    }
    _exited->setSession(*session);
  } else if (_permission || _exited) {
    _bannerSlot->dismiss(_permission && moving);
    _permission = nullptr;
    _exited = nullptr;
  }
  const auto notice = _manager.inputNotices().find(_sessionId);
  const bool noticeShown = notice != _manager.inputNotices().end();
  if (noticeShown) _noticeText->setText(QString::fromStdString(notice->second));
  _notice->setVisible(noticeShown);
  fitPromptRoom();

  const PaneBorder border = paneBorder(_focused, session->status());
  if (border != _border) {
    _border = border;
    _overlay->update();
  }
}

void TerminalPane::fitPromptRoom() {
  // A request only the agent's own prompt takes points at the terminal: the terminal keeps
  // three rows of it in sight (the cursor's row and the two above, where the prompt's choices
  // are), the banner giving way first: its icon drawn smaller, then its headline dropped. Only a
  // pane too short for that and the banner's least shows fewer rows, the cursor's row and
  // those just above it. Otherwise a banner takes what it needs first.
  int most = QWIDGETSIZE_MAX;
  if (_permission && _permission->content().controls.empty()) {
    double row = 0;
    if (auto pane = _manager.pty(_sessionId))
      if (auto* terminal = ViewPaneTerminal::of(*pane))
        if (auto cell = terminal->view()->cellDimension()) row = cell->height;
    if (row <= 0) row = QFontMetricsF(Theme::monoFont()).lineSpacing();
    const QMargins frame = _hostFrame->layout()->contentsMargins();
    const int threeRows = frame.top() + frame.bottom() + static_cast<int>(std::ceil(3 * row));
    int room = _content->height() - _header->height();
    if (!_notice->isHidden()) room -= _notice->sizeHint().height();
    most = std::max(room - threeRows, _bannerSlot->minimumSizeHint().height());
  }
  if (_bannerSlot->maximumHeight() != most) _bannerSlot->setMaximumHeight(most);
}

void TerminalPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _overlay->setGeometry(rect());
  _overlay->raise();
  fitPromptRoom();
}

} // namespace tavrin::window
