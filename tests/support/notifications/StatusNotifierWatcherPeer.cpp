// A StatusNotifierWatcher for tests (org.kde.StatusNotifierWatcher on the session bus) that
// reports a registered host, so Qt gives its tray icon to the D-Bus tray; it records every
// item that registers as one JSON line. status-notifier-watcher-peer --record FILE; runs
// until killed. Start it before the application: Qt picks its tray kind at start.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <cstdio>

namespace {

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
  explicit Watcher(const QString& recordFile) : _record(recordFile) {
    _record.open(QIODevice::Append | QIODevice::WriteOnly);
  }
  bool hostRegistered() const { return true; }
  QStringList items() const { return _items; }
  int protocolVersion() const { return 0; }

public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    // An item gives its bus name, or only its path (then the sender is the name).
    const QString item =
        serviceOrPath.startsWith('/') ? message.service() + serviceOrPath : serviceOrPath;
    _items << item;
    write({{"call", "RegisterStatusNotifierItem"}, {"item", item}, {"sender", message.service()}});
    emit StatusNotifierItemRegistered(item);
  }
  void RegisterStatusNotifierHost(const QString& service) {
    write({{"call", "RegisterStatusNotifierHost"}, {"service", service}});
  }

signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

private:
  void write(const QJsonObject& line) {
    _record.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    _record.flush();
  }

  QFile _record;
  QStringList _items;
};

} // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList args = application.arguments();
  if (args.size() != 3 || args[1] != "--record") {
    std::fprintf(stderr, "usage: status-notifier-watcher-peer --record FILE\n");
    return 2;
  }
  Watcher watcher(args[2]);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "status-notifier-watcher-peer: could not take the name\n");
    return 1;
  }
  // Whoever started it may go on: the name is there.
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}

#include "StatusNotifierWatcherPeer.moc"
