// revealInFileManager: shows a folder, or a file within its folder, in the desktop's file
// manager. Asks the session bus's file manager first and falls back to opening the folder.
#pragma once

#include <QString>

namespace tavrin::window {

void revealInFileManager(const QString& path);

} // namespace tavrin::window
