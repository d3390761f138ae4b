// TrayIcon: the tray's widgets over the plain rows.
#include "Tavrin/app/TrayIcon.hpp"

#include "Log/Log.hpp"

#include <QDateTime>
#include <QFontMetricsF>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <algorithm>

namespace tavrin::app {

namespace {

// Keeps a tray icon and its menu in step with an activity feed. A feed change queues a rebuild on
// the event loop, which has tray::menuRows turn the items and the viewer's name into plain rows,
// makes menu actions from them and redraws the icon. A clicked button row goes to run, which
// changes the feed or calls one of the optional callbacks in Actions. The feed and row callbacks
// hold only a weak reference to _self, so one that fires after destruction does nothing.
QString timeOfDay(ossel::WireDate date) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QLocale::system().toString(QDateTime::fromMSecsSinceEpoch(millis).time(),
                                    QLocale::ShortFormat);
}

QPixmap drawPixmap(const tray::IconState& state, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawing uses a grid of 22 units, so it keeps its proportions at any size: at 32 pixels a
  // unit is about 1.45, and the frame runs from about 2.9 to 29.1.
  const qreal unit = size / 22.0;
  const QRectF frame(2 * unit, 2 * unit, 18 * unit, 18 * unit);
  const QColor ink(0xE8, 0xE8, 0xE8);
  if (state.symbol == "record.circle.fill") {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xE5, 0x3E, 0x3E));
    painter.drawEllipse(frame);
    painter.setBrush(Qt::white);
    painter.drawEllipse(frame.center(), 4 * unit, 4 * unit);
  } else {
    const bool filled = state.symbol == "chevron.right.square.fill";
    painter.setPen(QPen(ink, 1.6 * unit));
    painter.setBrush(filled ? QBrush(ink) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(frame, 4 * unit, 4 * unit);
    QPainterPath chevron;
    chevron.moveTo(8 * unit, 6.5 * unit);
    chevron.lineTo(12.5 * unit, 11 * unit);
    chevron.lineTo(8 * unit, 15.5 * unit);
    // On the filled square the chevron is dark, since the light ink would vanish against a square
    // of the same colour.
    painter.setPen(QPen(filled ? QColor(0x20, 0x20, 0x20) : ink, 2 * unit, Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(chevron);
  }
  if (state.count) {
    // The count in a badge at the lower right.
    const QString text = QString::fromStdString(*state.count);
    QFont font = painter.font();
    font.setPixelSize(static_cast<int>(9 * unit));
    font.setBold(true);
    painter.setFont(font);
    // The minimum of 11 units matches the height, so a short count gets a round badge. Longer text
    // widens it to the left, as the right edge is fixed: at size 22, text 12 wide gives a badge 16
    // wide starting at x = 6.
    const qreal width =
        std::max<qreal>(11 * unit, QFontMetricsF(font).horizontalAdvance(text) + 4 * unit);
    const QRectF badge(size - width, size - 11 * unit, width, 11 * unit);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xD9, 0x30, 0x25));
    painter.drawRoundedRect(badge, 5.5 * unit, 5.5 * unit);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, text);
  }
  return pixmap;
}

} // namespace

TrayIcon::TrayIcon(ActivityFeed& feed, Actions actions)
    : _feed(feed), _actions(std::move(actions)), _self(std::make_shared<TrayIcon*>(this)) {
  _icon.setContextMenu(&_menu);
  QObject::connect(&_icon, &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && _actions.showMainWindow)
                       _actions.showMainWindow();
                   });
  // Later, on the event loop: a row's own action may be what changed the feed, and rebuilding
  // deletes that row while it still runs.
  _feed.changed.connect([self = std::weak_ptr<TrayIcon*>(_self)] {
    auto bar = self.lock();
    // The flag merges a burst of changes: five changes before the event loop runs again cause one
    // rebuild.
    if (!bar || (*bar)->_rebuildQueued) return;
    (*bar)->_rebuildQueued = true;
    // The menu is the timer's context object, so Qt drops the call if the menu is destroyed first.
    QTimer::singleShot(0, &(*bar)->_menu, [self] {
      if (auto later = self.lock()) (*later)->rebuild();
    });
  });
  // The first rebuild runs directly, so the icon has its image and menu before show.
  rebuild();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    _icon.show();
  } else {
    pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::notice,
                         "no system tray on this desktop; the tray menu is not shown");
  }
}

TrayIcon::~TrayIcon() {
  // Releasing _self first makes every later lock in the callbacks fail, before the members they
  // would use are destroyed.
  _self.reset();
  _icon.hide();
}

bool TrayIcon::isShown() const {
  return _icon.isVisible();
}

QIcon TrayIcon::drawIcon(const tray::IconState& state) {
  QIcon icon;
  // Each size is drawn separately, so strokes and count are rendered for that size rather than
  // scaled from one bitmap.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawPixmap(state, size));
  return icon;
}

void TrayIcon::rebuild() {
  // Cleared before the feed is read, so a change that arrives during the rebuild can queue another
  // one.
  _rebuildQueued = false;
  const auto viewer = _actions.viewerName ? _actions.viewerName() : std::nullopt;
  tray::Inputs inputs;
  // The rows are built from the feed's own list, not a copy, so the feed must stay unchanged until
  // menuRows returns.
  inputs.items = &_feed.items();
  inputs.viewerName = viewer;
  // An unset callback is reported to menuRows as a missing ability; run still tests it before the
  // call.
  inputs.canCheckForUpdates = static_cast<bool>(_actions.checkForUpdates);
  inputs.canOpenSettings = static_cast<bool>(_actions.openSettings);
  inputs.formatTime = [](ossel::WireDate date) { return timeOfDay(date).toStdString(); };

  _menu.clear();
  for (const auto& row : tray::menuRows(inputs)) {
    if (row.kind == tray::Row::Kind::divider) {
      _menu.addSeparator();
      continue;
    }
    QString text = QString::fromStdString(row.title);
    // Shown beside the title only; the keys belong to the application's shortcuts.
    if (!row.keyEquivalent.empty()) text += "\t" + QString::fromStdString(row.keyEquivalent);
    QAction* action = _menu.addAction(text);
    action->setEnabled(row.enabled);
    if (row.kind == tray::Row::Kind::button) {
      // The row is captured by value because the list from menuRows is gone by the time the user
      // clicks.
      QObject::connect(action, &QAction::triggered, [self = std::weak_ptr<TrayIcon*>(_self), row] {
        if (auto bar = self.lock()) (*bar)->run(row);
      });
    }
  }

  const auto unread = _feed.unreadCount();
  const auto state = tray::iconState(unread, viewer.has_value());
  _icon.setIcon(drawIcon(state));
  _icon.setToolTip(state.count ? QString::fromStdString(*state.count) : QString("Pellmoor"));
}

void TrayIcon::run(const tray::Row& row) {
  using tray::Action;
  switch (row.action) {
  case Action::openItem:
  case Action::jumpToLatestUnread: {
    std::optional<ActivityFeed::Item> item;
    if (row.action == Action::jumpToLatestUnread) {
      // The unread item is looked up at the click, not when the menu was built, so it reflects the
      // feed's present state.
      item = _feed.firstUnread();
    } else {
      // The menu may be older than the feed: if the row's item has since gone, item stays empty
      // and the click does nothing. The match is copied, so its session id stays valid even if
      // markRead alters the list.
      for (const auto& candidate : _feed.items())
        if (candidate.id == row.itemId) item = candidate;
    }
    if (!item) return;
    _feed.markRead(item->id);
    if (_actions.focusSession) _actions.focusSession(item->sessionId);
    return;
  }
  case Action::showMainWindow:
    if (_actions.showMainWindow) _actions.showMainWindow();
    return;
  case Action::markAllRead:
    _feed.markAllRead();
    return;
  case Action::clearAll:
    _feed.setItems({});
    return;
  case Action::stopUnityRemote:
    if (_actions.stopUnityRemote) _actions.stopUnityRemote();
    return;
  case Action::checkForUpdates:
    if (_actions.checkForUpdates) _actions.checkForUpdates();
    return;
  case Action::settings:
    if (_actions.openSettings) _actions.openSettings();
    return;
  case Action::quit:
    if (_actions.quit) _actions.quit();
    return;
  case Action::none:
    return;
  }
}

} // namespace tavrin::app
