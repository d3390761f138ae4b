// RemoteSessionBanner: the capsule is painted by hand so the window is exactly its size and
// nothing in it can take focus.
#include "Tavrin/app/RemoteSessionBanner.hpp"

#include "Tavrin/window/Theme.hpp"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <functional>

namespace tavrin::app {

namespace {

// Shows that a remote session is running and passes a press of Stop on to stopRequested. In
// floating mode show() creates or reuses a hand-painted window, sizes it to its text and then
// places it; in notification mode show() does nothing and postStartNotification() posts a resident
// notification with a Stop action instead. hide() ends whichever of the two is up. A click on the
// capsule reaches the banner through a weak handle, and the notification's action comes in through
// notificationAction().
constexpr int paddingX = 14;
constexpr int paddingY = 7;
constexpr int spacing = 10;
constexpr int dot = 8;
constexpr int buttonPaddingX = 10;
constexpr int buttonPaddingY = 3;
constexpr int belowTop = 8;

QFont bannerFont(QFont::Weight weight) {
  return window::interfaceFont(12, weight);
}

// A parentless window whose flags keep it on top, out of the window manager's hands and without
// focus. setText() computes the geometry that painting and hit testing share, so it must run
// before the first show.
class BannerWindow final : public QWidget {
public:
  explicit BannerWindow(std::function<void()> stop)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint |
                             Qt::Tool),
        _stop(std::move(stop)) {
    setObjectName("RemoteSessionBanner");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
  }

  void setText(const QString& text) {
    _text = text;
    const QFontMetrics textMetrics(bannerFont(QFont::DemiBold));
    const QFontMetrics stopMetrics(bannerFont(QFont::Bold));
    const int textWidth = textMetrics.horizontalAdvance(_text);
    const QSize button(stopMetrics.horizontalAdvance("Stop") + 2 * buttonPaddingX,
                       stopMetrics.height() + 2 * buttonPaddingY);
    // The tallest of dot, text and button sets the inner height. With a text of 200 by 15 and a
    // button of 46 by 21, inner is 21 and the window is 14+8+10+200+10+46+14 = 302 wide and 21+14
    // = 35 high; the text then starts at x 32 and the button at 242.
    const int inner = std::max({dot, textMetrics.height(), button.height()});
    const QSize size(paddingX + dot + spacing + textWidth + spacing + button.width() + paddingX,
                     inner + 2 * paddingY);
    _textRect = QRect(paddingX + dot + spacing, paddingY, textWidth, inner);
    // QRect::right() is the last pixel inside the rectangle, hence the + 1.
    _stopRect = QRect(
        QPoint(_textRect.right() + 1 + spacing, (size.height() - button.height()) / 2), button);
    setFixedSize(size);
    update();
  }

  QRect stopRect() const { return _stopRect; }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF all = rect();
    QPainterPath capsule;
    capsule.addRoundedRect(all, all.height() / 2, all.height() / 2);
    painter.fillPath(capsule, QColor::fromRgbF(0.86f, 0.18f, 0.2f));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(paddingX, (all.height() - dot) / 2, dot, dot));

    painter.setPen(Qt::white);
    painter.setFont(bannerFont(QFont::DemiBold));
    painter.drawText(_textRect, Qt::AlignVCenter | Qt::AlignLeft, _text);

    QPainterPath button;
    const QRectF stop = _stopRect;
    button.addRoundedRect(stop, stop.height() / 2, stop.height() / 2);
    painter.fillPath(button, QColor::fromRgbF(1, 1, 1, 0.25f));
    painter.setFont(bannerFont(QFont::Bold));
    painter.drawText(_stopRect, Qt::AlignCenter, "Stop");
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release, and only inside the button's bounding rectangle; clicks elsewhere on the
    // capsule do nothing.
    if (event->button() == Qt::LeftButton && _stopRect.contains(event->position().toPoint()) &&
        _stop)
      _stop();
  }

private:
  std::function<void()> _stop;
  QString _text;
  QRect _textRect;
  QRect _stopRect;
};

QString startTitle(const std::string& viewerName) {
  return QString::fromStdString(viewerName) + " is using Unity Remote";
}

} // namespace

// A prefix test, so "wayland-egl" counts as Wayland too.
RemoteSessionBanner::Mode RemoteSessionBanner::modeFor(const QString& platformName) {
  return platformName.startsWith("wayland") ? Mode::notification : Mode::floating;
}

RemoteSessionBanner::RemoteSessionBanner(std::weak_ptr<AgentNotifier> notifier, Mode mode)
    : _notifier(std::move(notifier)), _mode(mode) {}

RemoteSessionBanner::~RemoteSessionBanner() {
  // Dropped first, so the window's callback can no longer reach this object. The QPointer is null
  // if the window was already deleted, and deleting null does nothing.
  _self.reset();
  delete _window.data();
}

void RemoteSessionBanner::show(const std::string& viewerName) {
  if (_mode != Mode::floating) return; // the start notification stands in for it
  if (!_window) {
    // The window holds a weak pointer to the cell that contains this, not the banner itself; the
    // lock fails once the destructor has reset _self.
    _window = new BannerWindow([weak = std::weak_ptr<RemoteSessionBanner*>(_self)] {
      auto self = weak.lock();
      if (self) (*self)->stopRequested.notify();
    });
  }
  auto* window = static_cast<BannerWindow*>(_window.data());
  window->setText(QString::fromStdString(viewerName) + " is controlling Unity");
  // Placed after setText(), since centring needs the new width: 302 on an available width of 1920
  // gives an offset of 809. Without a primary screen the window keeps its position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect available = screen->availableGeometry();
    window->move(available.x() + (available.width() - window->width()) / 2,
                 available.top() + belowTop);
  }
  window->show();
  window->raise();
}

void RemoteSessionBanner::hide() {
  if (_window) _window->hide();
  // Only the resident notification is withdrawn; the plain start notice of floating mode is left
  // alone. Clearing the flag makes a second hide() harmless.
  if (_resident) {
    _resident = false;
    if (auto notifier = _notifier.lock()) notifier->closeOwn(notificationId);
  }
}

void RemoteSessionBanner::postStartNotification(const std::string& viewerName) {
  auto notifier = _notifier.lock();
  if (!notifier) return;
  const auto title = startTitle(viewerName).toStdString();
  if (_mode == Mode::floating) {
    notifier->postOwn(notificationId, title,
                      "Stop it any time from the red banner or the tray menu.");
    return;
  }
  // Reached only with a live notifier, so the flag means that a notification was handed over for
  // hide() to close.
  _resident = true;
  notifier->postOwn(notificationId, title,
                    "Stop it any time from this notification or the tray menu.",
                    {{stopAction, "Stop"}}, true);
}

void RemoteSessionBanner::notificationAction(const std::string& identifier,
                                             const std::string& key) {
  // A late action that arrives after hide() is ignored, because _resident is false by then.
  if (identifier == notificationId && key == stopAction && _resident) stopRequested.notify();
}

std::optional<QRect> RemoteSessionBanner::stopButtonOnScreen() const {
  if (!_window || !_window->isVisible()) return std::nullopt;
  const auto stop = static_cast<BannerWindow*>(_window.data())->stopRect();
  // The button's rectangle is in window coordinates, so its corner is mapped to the screen and its
  // size kept.
  return QRect(_window->mapToGlobal(stop.topLeft()), stop.size());
}

} // namespace tavrin::app
