// DesktopNotifications: our thin end of the desktop's notification server
// (org.freedesktop.Notifications) and of the dock's launcher-entry count, over QtDBus. Every
// call is asynchronous. Signals count only when they come from the name's current owner: any
// other connection on the bus could send a look-alike ActionInvoked. While a notification's id
// is still on its way back, the server's signals wait: a user can answer a notification before
// its id reaches us, and an answer for an id we do not know yet would be lost.
#pragma once

#include "Tavrin/base/Signal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <vector>

class QDBusServiceWatcher;

namespace tavrin::app {

class DesktopNotifications : public QObject {
  Q_OBJECT

public:
  static constexpr const char* service = "org.freedesktop.Notifications";
  static constexpr const char* path = "/org/freedesktop/Notifications";
  static constexpr const char* interface = "org.freedesktop.Notifications";
  static constexpr const char* launcherUri = "application://pellmoor.desktop";

  struct Request {
    quint32 replacesId = 0;
    QString summary;
    QString body;
    QStringList actions; // key, label, key, label...
    QVariantMap hints;
    qint32 expireTimeout = -1; // milliseconds; -1 the server's default, 0 never
  };

  explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
  ~DesktopNotifications() override;

  // Listens to the server's signals and its owner, and asks for its capabilities.
  void start();
  void askCapabilities();
  bool hasCapability(const QString& capability) const { return _capabilities.contains(capability); }
  // The current owner's unique name; empty while none is known.
  const QString& owner() const { return _owner; }

  // Sends the notification; `done` hears the server's id, or nothing when the call failed.
  void notify(const Request& request, std::function<void(std::optional<quint32>)> done);
  void close(quint32 id);
  // The launcher-entry count that docks show.
  void sendLauncherCount(int count);

  // The user chose the action with this key on the notification with this id.
  Signal<quint32, const QString&> actionChosen;
  Signal<quint32> closed;
  // A new server took the name (or the old one left): its ids mean nothing any more.
  Signal<> serverChanged;
  Signal<const QString&> capabilitiesFailed;

private slots:
  void actionInvoked(quint32 id, const QString& key, const QDBusMessage& message);
  void notificationClosed(quint32 id, quint32 reason, const QDBusMessage& message);

private:
  void askOwner();
  void ownerChanged(const QString& newOwner);
  bool fromOwner(const QString& sender) const;
  void deliver(quint32 id, const std::optional<QString>& actionKey, const QString& sender);
  // Hands the signals held while ids were outstanding to their handlers, in arrival order.
  void releaseHeldSignals();

  // A signal held back: an action when `actionKey` is set, otherwise a close.
  struct HeldSignal {
    quint32 id;
    std::optional<QString> actionKey;
    QString sender;
  };
  // Bounds what a server spraying signals during one slow answer can make us keep.
  static constexpr std::size_t heldSignalLimit = 256;

  QDBusConnection _bus;
  QDBusServiceWatcher* _watcher = nullptr;
  QString _owner;
  QStringList _capabilities;
  quint64 _ownerGeneration = 0;
  int _notifiesInFlight = 0;
  std::vector<HeldSignal> _heldSignals;
};

} // namespace tavrin::app
