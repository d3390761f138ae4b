// A notification server for tests, speaking org.freedesktop.Notifications on the session bus:
// it records every call (and every launcher-entry count it hears) as one JSON line, and on
// request through its control interface invokes an action or closes a notification the way a
// real server does. Its capabilities are given at start, so a test can drop "actions" or
// "body-markup"; restarting or leaving it out is the test's business.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace pellmoor::testing {

class NotificationServerPeer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
  static constexpr const char* controlInterface = "org.pellmoor.test.NotificationPeer";

  NotificationServerPeer(QStringList capabilities, const QString& recordFile);
  // Takes the name and listens; false when the name is taken or there is no bus.
  bool start(QDBusConnection bus);

public slots:
  QStringList GetCapabilities();
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout);
  void CloseNotification(uint id);
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& actionKey);

private slots:
  void launcherEntryUpdate(const QString& uri, const QVariantMap& properties,
                           const QDBusMessage& message);

private:
  friend class NotificationPeerControl;
  void record(QJsonObject line);

  QStringList _capabilities;
  QString _answerNext; // an action to invoke on the next notification before its id goes back
  QFile _record;
  uint _nextId = 1;
  QDBusConnection _bus{QString()};
};

// The control interface tests call: invoke an action, close a notification.
class NotificationPeerControl : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pellmoor.test.NotificationPeer")

public:
  explicit NotificationPeerControl(NotificationServerPeer& peer) : _peer(peer) {}

public slots:
  // Like a user choosing the action: ActionInvoked, then NotificationClosed (reason 2).
  void InvokeAction(uint id, const QString& actionKey);
  // Like a user answering the next notification at once: the action (and the close) leave
  // before the reply that carries its id.
  void AnswerNextNotify(const QString& actionKey);
  void Expire(uint id);

private:
  NotificationServerPeer& _peer;
};

} // namespace pellmoor::testing
