// revealInFileManager: shows a folder, or a file within its folder, in the desktop's file
// manager. Asks the session bus's file manager first and falls back to opening the folder (or,
// for a folder shown selected, its parent).
#pragma once

#include <QString>

namespace tavrin::window {

// How a folder is shown: opened, or selected among its siblings.
enum class RevealFolder { open, selected };

void revealInFileManager(const QString& path, RevealFolder folderAs = RevealFolder::open);

} // namespace tavrin::window
