// DesktopNotifications: the asynchronous D-Bus calls and the owner check of signals.
#include "Tavrin/app/DesktopNotifications.hpp"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <utility>

namespace tavrin::app {

// Talks to the notification server through pending calls, so answers arrive later, in lambdas run
// by the event loop. start() must have run for signals and owner changes to be heard. Both server
// signals go through deliver(), which queues them while a Notify answer is outstanding and
// otherwise checks the sender before raising actionChosen or closed. _ownerGeneration ties an
// answer to the owner that was current when the question was sent, and _notifiesInFlight decides
// when the queue is emptied.
DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), _bus(std::move(bus)) {}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::start() {
  // Any sender: Qt's own tracking of the name's owner can lag a restarted server and drop its
  // signals; fromOwner() checks every sender against the owner this object knows.
  _bus.connect(QString(), path, interface, "ActionInvoked", this,
               SLOT(actionInvoked(quint32, QString, QDBusMessage)));
  _bus.connect(QString(), path, interface, "NotificationClosed", this,
               SLOT(notificationClosed(quint32, quint32, QDBusMessage)));
  _watcher = new QDBusServiceWatcher(service, _bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(
      _watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
      [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
  // Asked only after the watcher exists, so a change of owner during the query is seen by
  // ownerChanged() and outdates the answer.
  askOwner();
  askCapabilities();
}

void DesktopNotifications::askOwner() {
  auto call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetNameOwner");
  call << QString(service);
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  // Copied when the call is sent. If the generation goes from 4 to 5 before the answer arrives,
  // the lambda still holds 4 and leaves _owner alone.
  const quint64 asked = _ownerGeneration;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, asked](QDBusPendingCallWatcher* finished) {
            // Deleted later rather than at once, because the watcher is still emitting the signal
            // that runs this lambda.
            finished->deleteLater();
            QDBusPendingReply<QString> reply = *finished;
            // An owner change seen meanwhile is newer than this answer.
            if (asked != _ownerGeneration || reply.isError()) return;
            _owner = reply.value();
          });
}

// An empty newOwner means the name was given up. Then signals fail fromOwner() and no capabilities
// are asked for, since there is no server to answer. The generation, owner and cleared
// capabilities are set before serverChanged, so its listeners already see the new state.
void DesktopNotifications::ownerChanged(const QString& newOwner) {
  ++_ownerGeneration;
  _owner = newOwner;
  _capabilities.clear();
  serverChanged.notify();
  if (!newOwner.isEmpty()) askCapabilities();
}

void DesktopNotifications::askCapabilities() {
  auto call = QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities");
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            QDBusPendingReply<QStringList> reply = *finished;
            if (reply.isError()) {
              capabilitiesFailed.notify(reply.error().message());
              return;
            }
            _capabilities = reply.value();
          });
}

void DesktopNotifications::notify(const Request& request,
                                  std::function<void(std::optional<quint32>)> done) {
  auto call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
  // The argument types and their order form the D-Bus signature of Notify, hence the QString
  // wrappers and fixed-width integers. A replacesId of 0 asks for a new notification.
  call << QString("Pellmoor") << request.replacesId << QString("pellmoor") << request.summary
       << request.body << request.actions << request.hints << request.expireTimeout;
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  const quint64 asked = _ownerGeneration;
  // Counted from sending until the answer, failed or not, and deliver() holds signals during that
  // time.
  ++_notifiesInFlight;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, asked, done = std::move(done)](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            QDBusPendingReply<quint32> reply = *finished;
            // The server that answered is the one whose actions on this id count, even when a
            // late owner-change signal or a slow owner query left the owner unknown.
            if (!reply.isError() && asked == _ownerGeneration &&
                !finished->reply().service().isEmpty())
              _owner = finished->reply().service();
            // Runs before the held signals are released, so the caller can record the id before an
            // action on it arrives.
            if (done) {
              if (reply.isError())
                done(std::nullopt);
              else
                done(reply.value());
            }
            // If `done` sends another notification, the count goes from 1 to 2 and back to 1 here,
            // so the signals stay held until that second answer.
            if (--_notifiesInFlight == 0) releaseHeldSignals();
          });
}

void DesktopNotifications::close(quint32 id) {
  auto call = QDBusMessage::createMethodCall(service, path, interface, "CloseNotification");
  call << id;
  // Nobody waits for the answer; a server that already closed it may answer with an error.
  auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
          &QDBusPendingCallWatcher::deleteLater);
}

void DesktopNotifications::sendLauncherCount(int count) {
  auto signal = QDBusMessage::createSignal("/com/brackenlow/pellmoor/LauncherEntry",
                                           "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap properties;
  properties["count"] = qint64(count);
  // A count of 3 is shown, while 0 or less hides the badge.
  properties["count-visible"] = count > 0;
  signal << QString(launcherUri) << properties;
  _bus.send(signal);
}

bool DesktopNotifications::fromOwner(const QString& sender) const {
  return !_owner.isEmpty() && sender == _owner;
}

void DesktopNotifications::deliver(quint32 id, const std::optional<QString>& actionKey,
                                   const QString& sender) {
  if (_notifiesInFlight > 0) {
    // Held without an owner check, since the pending answer may be what makes the owner known.
    // Once the limit is reached, further signals are dropped.
    if (_heldSignals.size() < heldSignalLimit) _heldSignals.push_back({id, actionKey, sender});
    return;
  }
  if (!fromOwner(sender)) return;
  if (actionKey) {
    actionChosen.notify(id, *actionKey);
  } else {
    closed.notify(id);
  }
}

void DesktopNotifications::releaseHeldSignals() {
  // The queue is emptied before the loop because a handler may call notify(). The remaining
  // signals then go back through deliver() into the fresh _heldSignals, in the same order, without
  // disturbing this iteration.
  const std::vector<HeldSignal> held = std::exchange(_heldSignals, {});
  for (const HeldSignal& signal : held) deliver(signal.id, signal.actionKey, signal.sender);
}

void DesktopNotifications::actionInvoked(quint32 id, const QString& key,
                                         const QDBusMessage& message) {
  deliver(id, key, message.service());
}

void DesktopNotifications::notificationClosed(quint32 id, quint32, const QDBusMessage& message) {
  deliver(id, std::nullopt, message.service());
}

} // namespace tavrin::app
