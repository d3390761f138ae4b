// Opens the desktop's file manager on a folder.
#pragma once

#include <QString>

namespace tavrin::window {

void revealInFileManager(const QString& path);

} // namespace tavrin::window
