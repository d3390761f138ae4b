// What screen readers are told beyond what Qt tells them by itself.
#pragma once

class QAbstractButton;

namespace tavrin::window {

// A button whose click opens a menu: while the menu is open a screen reader finds it among the
// button's children (Qt leaves open menus out of its tree), and the button says it has one.
void showMenuToScreenReaders(QAbstractButton& button);

} // namespace tavrin::window
