// Motion: whether the desktop asks for still interfaces. Read where the desktop keeps it: the
// settings portal (GNOME's enable-animations, KDE's animation speed), else KDE's kdeglobals, else
// GNOME's settings through gsettings. When none of them says so, animations run.
#pragma once

namespace tavrin::window {

// Whether the desktop has turned animations off; read once, on first use.
bool reduceMotion();
// Reads the desktop's setting now (what reduceMotion() keeps).
bool readDesktopReducesMotion();

} // namespace tavrin::window
