// The file manager through the desktop's opener.
#include "Tavrin/window/FileManager.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace tavrin::window {

void revealInFileManager(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

} // namespace tavrin::window
