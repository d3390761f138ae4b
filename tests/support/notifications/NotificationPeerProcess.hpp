// Runs the notification server peer for a test and reads what it recorded. The test process
// needs a QCoreApplication and a session bus (dbus-run-session).
#pragma once

#include "tests/support/QtWait.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <functional>
#include <vector>

namespace pellmoor::testing {

inline bool notificationServerPresent() {
  return QDBusConnection::sessionBus().interface()->isServiceRegistered(
      "org.freedesktop.Notifications");
}

class NotificationPeerProcess {
public:
  // `program` is the peer's path; `recordFile` collects its JSON lines.
  NotificationPeerProcess(QString program, QString recordFile)
      : _program(std::move(program)), _recordFile(std::move(recordFile)) {}
  ~NotificationPeerProcess() { stop(); }

  bool start(const QStringList& capabilities = {"actions", "body", "body-markup"}) {
    stop();
    _process.start(_program, {"--record", _recordFile, "--capabilities", capabilities.join(',')});
    if (!_process.waitForStarted()) return false;
    return runEventsUntil(notificationServerPresent);
  }
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.kill();
    _process.waitForFinished();
    runEventsUntil([] { return !notificationServerPresent(); });
  }

  // Every line recorded so far.
  std::vector<QJsonObject> lines() const {
    std::vector<QJsonObject> out;
    QFile file(_recordFile);
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const auto& line : file.readAll().split('\n'))
      if (!line.isEmpty()) out.push_back(QJsonDocument::fromJson(line).object());
    return out;
  }
  // The recorded lines whose "call" (or "signal") is `name`.
  std::vector<QJsonObject> calls(const QString& name) const {
    std::vector<QJsonObject> out;
    for (auto& line : lines())
      if (line["call"].toString() == name || line["signal"].toString() == name) out.push_back(line);
    return out;
  }

  // Like a user choosing an action on notification `id`.
  void invokeAction(uint id, const QString& key) { control("InvokeAction", {id, key}); }
  // Like a user answering the next notification before its id reaches the sender.
  void answerNextNotify(const QString& key) { control("AnswerNextNotify", {key}); }
  void expire(uint id) { control("Expire", {id}); }

private:
  void control(const QString& method, const QVariantList& args) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                               "/org/pellmoor/test/NotificationPeer",
                                               "org.pellmoor.test.NotificationPeer", method);
    call.setArguments(args);
    QDBusConnection::sessionBus().call(call);
  }

  QString _program;
  QString _recordFile;
  QProcess _process;
};

} // namespace pellmoor::testing
