// The notification server peer and its program: notification-server-peer --record FILE
// [--capabilities a,b,c]. It runs until killed.
#include "tests/support/notifications/NotificationServerPeer.hpp"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <chrono>
#include <cstdio>
#include <utility>

namespace pellmoor::testing {

// Acts as a desktop notification server on the session bus and logs what it receives to a file.
// main reads the options, builds the peer and calls start(), which exports the notification
// object, a control object and a launcher-entry listener, then takes the bus name. From then on
// the event loop delivers bus calls to the slots, which write a JSON line through record() and
// answer with signals or a return value. The control object emits the peer's signals directly, or
// leaves an action key that the next Notify uses up.
NotificationServerPeer::NotificationServerPeer(QStringList capabilities, const QString& recordFile)
    : _capabilities(std::move(capabilities)), _record(recordFile) {
  // Append keeps the lines of an earlier run when a peer is started again on the same file.
  _record.open(QIODevice::Append | QIODevice::WriteOnly);
}

bool NotificationServerPeer::start(QDBusConnection bus) {
  _bus = bus;
  if (!bus.isConnected()) return false;
  if (!bus.registerObject("/org/freedesktop/Notifications", this,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals))
    return false;
  // Parented to the peer, which deletes it along with itself.
  auto* control = new NotificationPeerControl(*this);
  control->setParent(this);
  if (!bus.registerObject("/org/pellmoor/test/NotificationPeer", control,
                          QDBusConnection::ExportAllSlots))
    return false;
  // The empty service and path match any sender and any object, so updates from whichever
  // application emits them arrive here.
  bus.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", this,
              SLOT(launcherEntryUpdate(QString, QVariantMap, QDBusMessage)));
  // The name is taken last: whoever waits for it to appear finds both objects already exported.
  return bus.registerService("org.freedesktop.Notifications");
}

void NotificationServerPeer::record(QJsonObject line) {
  _record.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
  // Flushed line by line, so another process can read a call as soon as it is recorded.
  _record.flush();
}

QStringList NotificationServerPeer::GetCapabilities() {
  record({{"call", "GetCapabilities"}});
  return _capabilities;
}

namespace {

// Bytes (the urgency hint) as numbers: JSON has no byte type.
QVariantMap readableHints(QVariantMap hints) {
  for (auto& value : hints)
    if (value.metaType().id() == QMetaType::UChar) value = static_cast<int>(value.value<uchar>());
  return hints;
}

} // namespace

uint NotificationServerPeer::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                    const QString& summary, const QString& body,
                                    const QStringList& actions, const QVariantMap& hints,
                                    int expireTimeout) {
  // A replacing call keeps its id and uses up no new one. On a fresh peer, calls with replacesId
  // 0, 1 and 0 return 1, 1 and 2.
  const uint id = replacesId != 0 ? replacesId : _nextId++;
  // The steady clock is the system's monotonic clock, so a benchmark in another process can
  // compare it with its own.
  const auto receivedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  record({{"call", "Notify"},
          {"received_ns", static_cast<qint64>(receivedNs)},
          {"app_name", appName},
          {"replaces_id", static_cast<qint64>(replacesId)},
          {"app_icon", appIcon},
          {"summary", summary},
          {"body", body},
          {"actions", QJsonArray::fromStringList(actions)},
          {"hints", QJsonObject::fromVariantMap(readableHints(hints))},
          {"expire_timeout", expireTimeout},
          {"id", static_cast<qint64>(id)}});
  // Signals sent here go out before the reply, which leaves when this returns.
  if (!_answerNext.isEmpty()) {
    // The exchange clears the key, so one AnswerNextNotify answers a single notification.
    emit ActionInvoked(id, std::exchange(_answerNext, QString()));
    // Reason 2 in the notification specification means dismissed by the user; 1 is expired and 3
    // is closed by a call.
    emit NotificationClosed(id, 2);
  }
  return id;
}

void NotificationServerPeer::CloseNotification(uint id) {
  record({{"call", "CloseNotification"}, {"id", static_cast<qint64>(id)}});
  // Emitted for whatever id is passed, since the peer keeps no list of open notifications.
  emit NotificationClosed(id, 3);
}

QString NotificationServerPeer::GetServerInformation(QString& vendor, QString& version,
                                                     QString& specVersion) {
  vendor = "Pellmoor tests";
  version = "1";
  specVersion = "1.2";
  return "notification-server-peer";
}

void NotificationServerPeer::launcherEntryUpdate(const QString& uri, const QVariantMap& properties,
                                                 const QDBusMessage& message) {
  record({{"signal", "LauncherEntry.Update"},
          {"uri", uri},
          {"sender", message.service()},
          {"properties", QJsonObject::fromVariantMap(properties)}});
}

void NotificationPeerControl::InvokeAction(uint id, const QString& actionKey) {
  emit _peer.ActionInvoked(id, actionKey);
  emit _peer.NotificationClosed(id, 2);
}

void NotificationPeerControl::AnswerNextNotify(const QString& actionKey) {
  // Stays set until the next Notify; a second call before that replaces the key.
  _peer._answerNext = actionKey;
}

void NotificationPeerControl::Expire(uint id) {
  emit _peer.NotificationClosed(id, 1);
}

} // namespace pellmoor::testing

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QStringList capabilities = {"actions", "body", "body-markup"};
  QString recordFile;
  const QStringList args = application.arguments();
  // Options are read in pairs. A last flag without a value is skipped, so "--record" alone leaves
  // recordFile unset and leads to the usage message.
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--record") recordFile = args[i + 1];
    if (args[i] == "--capabilities") capabilities = args[i + 1].split(',', Qt::SkipEmptyParts);
  }
  if (recordFile.isEmpty()) {
    std::fprintf(stderr, "usage: notification-server-peer --record FILE [--capabilities a,b]\n");
    return 2;
  }
  pellmoor::testing::NotificationServerPeer peer(capabilities, recordFile);
  if (!peer.start(QDBusConnection::sessionBus())) {
    std::fprintf(stderr, "notification-server-peer: could not take the name\n");
    return 1;
  }
  // Whoever started it may go on: the name is there.
  std::printf("ready\n");
  // Standard output is buffered when it is a pipe, so without the flush a waiting parent would not
  // see the line.
  std::fflush(stdout);
  return application.exec();
}
