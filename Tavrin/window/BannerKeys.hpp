// The key sequences the pane's banners bind while shown: the permission banner's answer and
// dismiss keys and the exited banner's relaunch key. The terminal view must not send these to
// the program while a banner holds them; setBannerKeysHeld is the one place that tells it.
#pragma once

#include <QKeySequence>
#include <QWidget>
#include <functional>
#include <vector>

namespace tavrin::window {

// Ctrl+Shift+Return: Allow, and answer a question here.
QKeySequence bannerConfirmKey();
// Ctrl+Shift+Backspace: Deny, and keep planning.
QKeySequence bannerDismissKey();
// Ctrl+Alt+Shift+R: relaunch an exited pane.
QKeySequence bannerRelaunchKey();

// Every banner key, which a pane's terminal view leaves to the application's shortcuts: while a
// banner shows, its shortcut takes the key; otherwise no shortcut matches and the key still
// reaches the program.
std::vector<QKeySequence> bannerKeys();

// Called whenever a pane's banner starts or stops holding keys; the pane widget names the
// scope. Unset: nobody else is told.
inline std::function<void(QWidget* pane, const std::vector<QKeySequence>& keys, bool held)>
    bannerKeysHeld;

inline void setBannerKeysHeld(QWidget* pane, const std::vector<QKeySequence>& keys, bool held) {
  if (bannerKeysHeld) bannerKeysHeld(pane, keys, held);
}

} // namespace tavrin::window
