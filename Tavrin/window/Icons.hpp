// Icons: the symbol names the window's texts use, mapped to freedesktop icon names and drawn as
// silhouettes in one colour. An icon the theme lacks is drawn as an empty square of its size,
// so layouts do not move.
#pragma once

#include <QColor>
#include <QPixmap>
#include <string_view>
#include <vector>

namespace tavrin::window {

// The symbol names the window draws, each mapped to an icon of the desktop's theme.
std::vector<std::string_view> knownSymbols();
// The freedesktop "-symbolic" name for a symbol; empty for an unknown symbol.
std::string_view freedesktopIconName(std::string_view symbol);

// The symbol filled with `color`, `pixels` logical pixels square, at the device pixel ratio.
QPixmap symbolPixmap(std::string_view symbol, const QColor& color, int pixels, qreal ratio);

} // namespace tavrin::window
