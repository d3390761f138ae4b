// DesktopNotifications: our thin end of the desktop's notification server
// (org.freedesktop.Notifications) and of the dock's launcher-entry count, over QtDBus. Every
// call is asynchronous. Signals count only when they come from the name's current owner: any
// other connection on the bus could send a look-alike ActionInvoked.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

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

  std::function<void(quint32 id, const QString& key)> onAction;
  std::function<void(quint32 id)> onClosed;
  // A new server took the name (or the old one left): its ids mean nothing any more.
  std::function<void()> onServerChanged;
  std::function<void(const QString& error)> onCapabilitiesFailed;

private slots:
  void actionInvoked(quint32 id, const QString& key, const QDBusMessage& message);
  void notificationClosed(quint32 id, quint32 reason, const QDBusMessage& message);

private:
  void askOwner();
  void ownerChanged(const QString& newOwner);
  bool fromOwner(const QDBusMessage& message) const;

  QDBusConnection _bus;
  QDBusServiceWatcher* _watcher = nullptr;
  QString _owner;
  QStringList _capabilities;
  quint64 _ownerGeneration = 0;
};

} // namespace tavrin::app
