// revealInFileManager: org.freedesktop.FileManager1 over D-Bus, else the folder's URL.
#include "Tavrin/window/FileManager.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace tavrin::window {

// Sends ShowFolders or ShowItems to the file manager registered on the session bus, and opens a
// folder through QDesktopServices when there is no such service or the call cannot be sent.
void revealInFileManager(const QString& path, RevealFolder folderAs) {
  const QFileInfo info(path);
  // A folder to be shown selected goes the way of a file: ShowItems on the bus, or its parent
  // opened in the fallback.
  const bool folder = info.isDir() && folderAs == RevealFolder::open;
  const QString url = QUrl::fromLocalFile(info.absoluteFilePath()).toString();
  auto bus = QDBusConnection::sessionBus();
  constexpr auto service = "org.freedesktop.FileManager1";
  if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service)) {
    auto call = QDBusMessage::createMethodCall(service, "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1",
                                               folder ? "ShowFolders" : "ShowItems");
    call << QStringList{url} << QString();
    // Asynchronous: a slow file manager never holds up the window.
    if (bus.send(call)) return;
  }
  // absolutePath() drops the last part, so /a/b.txt opens /a.
  const QString shown = folder ? info.absoluteFilePath() : info.absolutePath();
  QDesktopServices::openUrl(QUrl::fromLocalFile(shown));
}

} // namespace tavrin::window
