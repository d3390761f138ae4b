// StatusViews: dots, pills and the connection badge.
#include "Tavrin/window/StatusViews.hpp"

#include "Tavrin/window/Motion.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <numbers>
#include <vector>

namespace tavrin::window {

namespace {

// Ease in and out over 0 ... 1.
double easeInOut(double t) {
  // A half cosine wave: 0 gives 0, 0.5 gives 0.5, 1 gives 1, with no slope at either end, so the
  // breathing turns round without a jerk.
  return 0.5 - 0.5 * std::cos(std::numbers::pi * t);
}

// The ring grows to 2.2 times the dot; the widget leaves room for it.
constexpr double kRingScale = 2.2;

// The radius is half the height, so the short ends become half circles. It opens a painter of its
// own on the widget and closes it on return; a caller must not have one active on the same widget,
// as Qt allows one at a time.
void paintCapsule(QWidget* widget, const QColor& fill) {
  QPainter painter(widget);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(widget->rect());
  const double radius = box.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(box, radius, radius);
}

} // namespace

// Decides three things at once: what lookAt() draws, whether a dot joins the ticker, and how fast
// the ticker runs. A new status needs its case here; without one it stays still.
DotMotion dotMotion(ossel::AgentStatus status) {
  switch (status) {
  case ossel::AgentStatus::running:
    return DotMotion::breathing;
  case ossel::AgentStatus::waitingPermission:
  case ossel::AgentStatus::waitingInput:
    return DotMotion::ring;
  // A failed pane waits for nothing: it may stay in the sidebar for days, and a ring that never
  // stops would cost the window a frame a tick all that time. Its colour tells the failure.
  case ossel::AgentStatus::error:
  case ossel::AgentStatus::idle:
  case ossel::AgentStatus::done:
    return DotMotion::none;
  }
  return DotMotion::none;
}

// Width of the halo beyond the dot's edge. It has to fit the fixed square set in StatusDot's
// constructor: a dot of size 6 reaches 3 + 3 = 6 from the centre, where 8 are available.
double dotGlowRadius(ossel::AgentStatus status) {
  return status == ossel::AgentStatus::idle ? 0 : 3;
}

// ----- DotTicker ----------------------------------------------------------------------------

DotTicker& DotTicker::shared() {
  // Never deleted, so a dot destroyed late during exit can still call remove().
  static auto* ticker = new DotTicker;
  return *ticker;
}

DotTicker::DotTicker() {
  _timer.setInterval(intervalMs);
  _timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&_timer, &QTimer::timeout, this, [this] { tick(); });
  _clock.start();
}

double DotTicker::seconds() const {
  return _manual ? *_manual : static_cast<double>(_clock.nsecsElapsed()) / 1e9;
}

void DotTicker::setFrozen(bool frozen) {
  // Freezing pins the time to 0. A dot that started at 12.5 then sees -12.5 seconds, which
  // lookAt() clamps to the start of its cycle.
  setManualSeconds(frozen ? std::optional<double>(0) : std::nullopt);
}

void DotTicker::setManualSeconds(std::optional<double> seconds) {
  _manual = seconds;
  pace();
  // A manual time stops the timer in pace(), so the dots have to be repainted from here to show
  // it.
  for (auto* dot : _dots) dot->update();
}

void DotTicker::add(StatusDot* dot) {
  _dots.insert(dot);
  pace();
}

void DotTicker::remove(StatusDot* dot) {
  _dots.erase(dot);
  pace();
}

void DotTicker::follow(const void* client, DotMotion fastest, std::function<void()> tick) {
  // The pointer serves only as a key: following again under the same one replaces the former
  // motion and callback. The callback stays in use until unfollow().
  _clients[client] = Client{fastest, std::move(tick)};
  pace();
}

void DotTicker::unfollow(const void* client) {
  _clients.erase(client);
  pace();
}

// Sets the timer from what is registered now, so it must run after each change to the dots, the
// clients or the manual time. One breathing dot or client puts everything on intervalMs; with
// rings alone ringIntervalMs is used.
void DotTicker::pace() {
  bool breathing = false;
  for (const auto* dot : _dots)
    breathing = breathing || dotMotion(dot->status()) == DotMotion::breathing;
  for (const auto& [client, followed] : _clients)
    breathing = breathing || followed.fastest == DotMotion::breathing;
  if (_manual || (_dots.empty() && _clients.empty())) {
    _timer.stop();
    return;
  }
  const int interval = breathing ? intervalMs : ringIntervalMs;
  // Setting the interval of a running timer restarts its wait, so it is left alone when unchanged;
  // otherwise frequent calls could keep putting off the next tick.
  if (_timer.interval() != interval) _timer.setInterval(interval);
  if (!_timer.isActive()) _timer.start();
}

void DotTicker::tick() {
  for (auto* dot : _dots) {
    const QWidget* window = dot->window();
    // Dots that are minimized, covered or scrolled out of sight cost no repaint. They stay
    // registered, and as their look is worked out from the clock rather than from counted ticks,
    // they reappear at the right point of the cycle.
    if (window->isMinimized() || dot->visibleRegion().isEmpty()) continue;
    dot->tick();
  }
  // A client may stop following while it is ticked.
  std::vector<std::function<void()>> ticks;
  // Copies are called because unfollow() erases the map entry, which would break this loop and
  // destroy the function while it runs.
  for (const auto& [client, followed] : _clients) ticks.push_back(followed.tick);
  for (const auto& tick : ticks) tick();
}

// ----- StatusDot ----------------------------------------------------------------------------

StatusDot::StatusDot(ossel::AgentStatus status, double size, QWidget* parent)
    : QWidget(parent), _status(status), _size(size) {
  // Size 6 gives ceil(13.2) + 2 = 16 a side. The ring at its widest has radius 6.6, plus 0.75 for
  // half its pen, which stays inside the 8 from centre to edge.
  const int side = static_cast<int>(std::ceil(size * kRingScale)) + 2;
  setFixedSize(side, side);
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(qText(statusLabel(status)));
}

StatusDot::~StatusDot() {
  // The ticker holds plain pointers, so the dot must leave it before it goes. Removing one that
  // was not registered does nothing.
  DotTicker::shared().remove(this);
}

void StatusDot::setStatus(ossel::AgentStatus status) {
  // Setting the same status again must not restart the motion from the beginning of its cycle.
  if (status == _status) return;
  _status = status;
  setAccessibleName(qText(statusLabel(status)));
  _start = DotTicker::shared().seconds();
  follow();
  update();
}

// Calling add() for a dot already registered still matters: its status may have changed between
// breathing and ring, and add() recomputes the pace.
void StatusDot::follow() {
  // A still desktop has still dots: nothing to tick.
  if (isVisible() && dotMotion(_status) != DotMotion::none && !reduceMotion())
    DotTicker::shared().add(this);
  else
    DotTicker::shared().remove(this);
}

void StatusDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _start = DotTicker::shared().seconds();
  follow();
}

void StatusDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  DotTicker::shared().remove(this);
}

// Depends on its arguments alone, so any moment can be worked out without a widget or a timer.
// Fields a motion does not set keep the defaults of Look.
StatusDot::Look StatusDot::lookAt(ossel::AgentStatus status, double seconds, bool reduceMotion) {
  Look look;
  if (reduceMotion) return look;
  switch (dotMotion(status)) {
  case DotMotion::breathing: {
    // 0.9 s out, 0.9 s back.
    const double cycle = std::fmod(std::max(0.0, seconds), 1.8);
    const double t = easeInOut(cycle < 0.9 ? cycle / 0.9 : (1.8 - cycle) / 0.9);
    look.dotOpacity = 1 - 0.65 * t;
    break;
  }
  case DotMotion::ring: {
    // The ring only grows, then starts over: at 0.7 s its scale is 1.6 and its opacity 0.5. It has
    // faded to nothing by the end of the cycle, so the jump back to the dot's edge does not show
    // as a shrinking ring.
    const double t = easeInOut(std::fmod(std::max(0.0, seconds), 1.4) / 1.4);
    look.ringScale = 1 + (kRingScale - 1) * t;
    look.ringOpacity = 1 - t;
    break;
  }
  case DotMotion::none:
    break;
  }
  return look;
}

void StatusDot::paintEvent(QPaintEvent*) {
  const Look look = lookAt(_status, DotTicker::shared().seconds() - _start, reduceMotion());
  const QColor colour = statusColor(_status).toQColor();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  const double radius = _size / 2;
  // The ring is painted first, so the halo and the dot lie over it while it is still small.
  if (look.ringOpacity > 0) {
    QPen pen(withOpacity(colour, 0.6 * look.ringOpacity), 1.5);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius * look.ringScale, radius * look.ringScale);
  }
  const double glow = dotGlowRadius(_status);
  painter.setPen(Qt::NoPen);
  if (glow > 0) {
    // A soft halo standing in for the shadow.
    QRadialGradient halo(centre, radius + glow);
    // The fade begins at the dot's edge: for size 6 and glow 3 the stop is at 3 / 6 = 0.5. Using
    // the dot's opacity makes the halo breathe with it.
    halo.setColorAt(radius / (radius + glow), withOpacity(colour, 0.7 * look.dotOpacity));
    halo.setColorAt(1, withOpacity(colour, 0));
    painter.setBrush(halo);
    painter.drawEllipse(centre, radius + glow, radius + glow);
  }
  painter.setBrush(withOpacity(colour, look.dotOpacity));
  painter.drawEllipse(centre, radius, radius);
}

// ----- StatusPill ---------------------------------------------------------------------------

StatusPill::StatusPill(ossel::AgentStatus status, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  // The left margin is smaller because the dot's widget brings empty space: 16 wide for a dot of 6
  // leaves 5 on each side, so the visible dot starts at 4 + 5 = 9.
  row->setContentsMargins(4, 0, 7, 0);
  row->setSpacing(1);
  _dot = new StatusDot(status, 6, this);
  // The words give way with an ellipsis before the pill pushes its row wider.
  _label = new ElidedLabel(qText(statusLabel(status)), this);
  _label->setFont(systemFont(10, QFont::DemiBold));
  _label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  row->addWidget(_dot, 0, Qt::AlignVCenter);
  row->addWidget(_label, 0, Qt::AlignVCenter);
  // The dot already has this status and returns early; the call is needed for the label's colour.
  setStatus(status);
  // Measured after the font is set, since the size hint depends on it.
  setFixedHeight(_label->sizeHint().height() + 6);
}

void StatusPill::setStatus(ossel::AgentStatus status) {
  _dot->setStatus(status);
  _label->setText(qText(statusLabel(status)));
  _label->setTextColor(statusColor(status).toQColor());
  update();
}

QString StatusPill::text() const {
  return _label->text();
}

void StatusPill::paintEvent(QPaintEvent*) {
  paintCapsule(this, withOpacity(statusColor(status()), 0.12));
}

// ----- ConnectionBadge ----------------------------------------------------------------------

QString connectionLabel(RelayBridge::Status status) {
  switch (status) {
  case RelayBridge::Status::notPaired:
    return "Not paired";
  case RelayBridge::Status::connecting:
    return "Connecting";
  case RelayBridge::Status::connected:
    return "Relay online";
  case RelayBridge::Status::offline:
    return "Offline";
  }
  return {};
}

// Colours the badge's dot and, thinned out, its capsule. A value outside the enum gives an invalid
// colour.
QColor connectionColor(RelayBridge::Status status) {
  switch (status) {
  case RelayBridge::Status::notPaired:
    return QColor::fromRgbF(0.45f, 0.50f, 0.58f);
  case RelayBridge::Status::connecting:
    return QColor::fromRgbF(0.96f, 0.65f, 0.14f);
  case RelayBridge::Status::connected:
    return QColor::fromRgbF(0.20f, 0.83f, 0.60f);
  case RelayBridge::Status::offline:
    return QColor::fromRgbF(0.97f, 0.44f, 0.44f);
  }
  return {};
}

ConnectionBadge::ConnectionBadge(RelayBridge::Status status, QWidget* parent)
    : QWidget(parent), _status(status) {
  auto* row = new QHBoxLayout(this);
  // The left margin reserves the place of the painted dot: 9 before it, 7 for its width, 6 up to
  // the text. It must be changed together with the ellipse in paintEvent().
  row->setContentsMargins(9 + 7 + 6, 4, 9, 4);
  _label = plainLabel(connectionLabel(status), this);
  _label->setFont(systemFont(11, QFont::DemiBold));
  setTextColor(_label, Theme::text.toQColor());
  row->addWidget(_label);
}

void ConnectionBadge::setStatus(RelayBridge::Status status) {
  _status = status;
  _label->setText(connectionLabel(status));
  // The row holding the badge learns its new width now, not when the label's layout runs later.
  updateGeometry();
  update();
}

QString ConnectionBadge::text() const {
  return _label->text();
}

void ConnectionBadge::paintEvent(QPaintEvent*) {
  const QColor colour = connectionColor(_status);
  // Comes before the painter below is opened, because paintCapsule() uses its own.
  paintCapsule(this, withOpacity(colour, 0.14));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  // Half the dot's 7 is taken off the middle: a height of 22 puts its top at 7.5 and its bottom at
  // 14.5.
  painter.drawEllipse(QRectF(9, height() / 2.0 - 3.5, 7, 7));
}

} // namespace tavrin::window
