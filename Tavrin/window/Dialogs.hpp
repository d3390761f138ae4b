// Dialogs that block a window: always in front of it and holding the keyboard.
#pragma once

class QDialog;

namespace tavrin::window {

// Opens `dialog` (window modal, over the window of its parent) as that window's child for the
// window manager (transient for it), so it stays in front of it. A dialog opened before its
// window is shown is shown at once, becomes the window's child as soon as the window has its
// native window, and is raised and given the keyboard once the window shows.
void openInFront(QDialog& dialog);
// The same for a dialog its caller shows (exec()).
void holdInFront(QDialog& dialog);

} // namespace tavrin::window
