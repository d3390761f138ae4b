// BannerSlot: a pane's bottom banner entering and leaving.
#include "Tavrin/window/BannerSlot.hpp"

#include "Tavrin/window/PermissionBanner.hpp"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrin::window {

namespace {

// Slides one banner at a time up from the slot's bottom edge and back down, fading it on the way.
// present and dismiss stop any running motion first, then either start a new one or go straight to
// finish, which settles the resting state. While moving, the animation feeds setProgress, and
// place turns that progress into a position. A leaving banner is replaced by a picture of itself,
// so the real widget is gone before the slide begins.
qreal springCurve(qreal progress) {
  return BannerSlot::springAt(progress);
}

} // namespace

// A critically damped spring: it starts with no speed and nears 1 without overshooting. The
// formula never quite reaches 1, so the end is pinned to land exactly in place.
double BannerSlot::springAt(double progress) {
  if (progress <= 0) return 0;
  if (progress >= 1) return 1;
  const double omega = 2 * std::numbers::pi / springResponse;
  const double t = progress * motionMs / 1000.0;
  return 1 - (1 + omega * t) * std::exp(-omega * t);
}

BannerSlot::BannerSlot(QWidget* parent) : QWidget(parent), _motion(new QVariantAnimation(this)) {
  setObjectName("bannerSlot");
  // As tall as the banner's roomiest form where the pane has room; a short pane gives it down
  // to its tightest before it cuts it.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  QEasingCurve spring;
  spring.setCustomType(&springCurve);
  _motion->setDuration(motionMs);
  _motion->setEasingCurve(spring);
  connect(_motion, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { setProgress(value.toDouble()); });
  connect(_motion, &QVariantAnimation::finished, this, [this] { finish(); });
  hide();
}

void BannerSlot::present(QWidget* banner, bool animate) {
  _motion->stop();
  if (_shown && _shown != banner) delete _shown.data();
  _shown = banner;
  // Cleared before finish can run, which would otherwise delete the new banner as if it were a
  // leaving picture.
  _leaving = false;
  // Changing the parent hides a widget, so show has to come after this.
  banner->setParent(this);
  banner->installEventFilter(this);
  banner->show();
  show();
  updateGeometry();
  place();
  if (animate)
    start(false);
  else
    finish();
}

void BannerSlot::dismiss(bool animate) {
  _motion->stop();
  QWidget* banner = _shown;
  _shown = nullptr;
  // A hidden slot or an empty banner has nothing to slide, so the banner is deleted at once.
  // Otherwise its image and geometry are taken before the delete.
  if (banner && animate && isVisible() && !banner->size().isEmpty()) {
    auto* picture = new QLabel(this);
    picture->setObjectName("leavingBanner");
    picture->setPixmap(banner->grab());
    picture->setGeometry(banner->geometry());
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    _shown = picture;
    _leaving = true;
    delete banner;
    picture->show();
    start(true);
    return;
  }
  delete banner;
  finish();
}

QVariantAnimation* BannerSlot::motion() const {
  return isMoving() ? _motion : nullptr;
}

bool BannerSlot::isMoving() const {
  return _motion->state() != QAbstractAnimation::Stopped;
}

void BannerSlot::start(bool leaving) {
  _leaving = leaving;
  auto* fade = new QGraphicsOpacityEffect(_shown);
  _shown->setGraphicsEffect(fade);
  // The spring runs toward rest in place, or toward rest below the edge.
  _motion->setStartValue(leaving ? 1.0 : 0.0);
  _motion->setEndValue(leaving ? 0.0 : 1.0);
  setProgress(leaving ? 1 : 0);
  _motion->start();
}

void BannerSlot::setProgress(double progress) {
  _progress = progress;
  if (_shown)
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(_shown->graphicsEffect()))
      fade->setOpacity(std::clamp(progress, 0.0, 1.0));
  place();
}

// Stopping a motion midway does not raise finished, so present and dismiss call this themselves
// when not animating. Removing the effect also deletes it, and an empty slot hides.
void BannerSlot::finish() {
  if (_leaving) {
    delete _shown.data();
    _shown = nullptr;
    _leaving = false;
  }
  _progress = 1;
  if (_shown) _shown->setGraphicsEffect(nullptr);
  setVisible(_shown != nullptr);
  updateGeometry();
  place();
}

int BannerSlot::shownHeight() const {
  if (!_shown) return 0;
  // The picture keeps the height it was taken at, whatever the slot's width becomes.
  if (_leaving) return _shown->height();
  return _shown->hasHeightForWidth() ? _shown->heightForWidth(width())
                                     : _shown->sizeHint().height();
}

QSize BannerSlot::sizeHint() const {
  if (!_shown) return {0, 0};
  return {_shown->sizeHint().width(), shownHeight()};
}

QSize BannerSlot::minimumSizeHint() const {
  if (!_shown || _leaving) return {0, shownHeight()};
  // Only a permission banner can be squeezed below its wanted height; other banners ask for all of
  // it as their minimum.
  int least = shownHeight();
  if (auto* banner = dynamic_cast<const PermissionBanner*>(_shown.data()))
    least = std::min(least, banner->leastHeight(width()));
  return {_shown->minimumSizeHint().width(), least};
}

void BannerSlot::place() {
  if (!_shown) return;
  // A pane too short for the whole banner gives it less: the banner fits itself to that.
  // (A slot not laid out yet has no height to give.)
  const int wanted = shownHeight();
  const bool laidOut = testAttribute(Qt::WA_Resized);
  const int height = _leaving || !laidOut ? wanted : std::min(wanted, this->height());
  // Below the bottom edge at 0, in place at 1.
  const int drop = static_cast<int>(std::lround((1 - _progress) * height));
  // At progress 0.25 a banner 80 high sits 60 down, leaving its top 20 within that height.
  _shown->setGeometry(0, drop, width(), height);
}

void BannerSlot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

// A change in the banner's content can alter its height without resizing the slot, so its layout
// requests are watched here. The event still goes on to the banner.
bool BannerSlot::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _shown && event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::eventFilter(watched, event);
}

} // namespace tavrin::window
