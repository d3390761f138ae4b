// Icons: the symbol table and the tinting.
#include "Tavrin/window/Icons.hpp"

#include <QIcon>
#include <QPainter>
#include <QStandardPaths>
#include <array>
#include <utility>

namespace tavrin::window {

namespace {

// Turns a symbol name into a pixmap of one colour: a linear search of this table gives a
// freedesktop icon name, the icon theme gives the picture, and the caller's colour replaces the
// picture's own. The first lookup of a known symbol also sets the icon theme's paths and names for
// the whole process. The array's size is written out and must grow with the entries; a size larger
// than the list would leave empty pairs, which knownSymbols() would hand out as names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kIcons{{
    {"sparkle", "starred-symbolic"},
    {"sparkles.rectangle.stack", "starred-symbolic"},
    {"terminal", "utilities-terminal-symbolic"},
    {"rectangle.split.2x1", "view-dual-symbolic"},
    {"rectangle.split.1x2", "view-paged-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"power", "system-shutdown-symbolic"},
    {"person.crop.circle", "avatar-default-symbolic"},
    {"iphone", "phone-symbolic"},
    {"iphone.radiowaves.left.and.right", "phone-symbolic"},
    {"arrow.uturn.backward", "edit-undo-symbolic"},
    {"hand.raised.fill", "dialog-warning-symbolic"},
    {"questionmark.bubble.fill", "dialog-question-symbolic"},
    {"list.bullet.clipboard.fill", "view-list-symbolic"},
    {"sidebar.left", "sidebar-show-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"folder", "folder-symbolic"},
    {"magnifyingglass", "system-search-symbolic"},
    {"checkmark.seal", "emblem-ok-symbolic"},
    {"folder.fill", "folder-symbolic"},
    {"plus", "list-add-symbolic"},
    {"xmark.circle.fill", "edit-clear-symbolic"},
    {"chevron.right", "pan-end-symbolic"},
    {"pin.fill", "view-pin-symbolic"},
    {"arrow.triangle.branch", "media-playlist-shuffle-symbolic"},
    {"bolt.fill", "system-run-symbolic"},
    {"checkmark.circle", "object-select-symbolic"},
    {"checkmark.circle.fill", "object-select-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"arrow.down.circle.fill", "folder-download-symbolic"},
    {"exclamationmark.octagon.fill", "dialog-error-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"gearshape", "preferences-system-symbolic"},
    {"person.2", "system-users-symbolic"},
    {"gamecontroller", "input-gaming-symbolic"},
    {"circle.dashed", "content-loading-symbolic"},
    {"record.circle", "media-record-symbolic"},
    {"ellipsis.circle", "view-more-symbolic"},
    {"qrcode", "view-grid-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"house", "user-home-symbolic"},
    {"minus", "list-remove-symbolic"},
    {"stethoscope", "dialog-information-symbolic"},
}};

} // namespace

std::vector<std::string_view> knownSymbols() {
  std::vector<std::string_view> names;
  // The views point at string literals, so they stay valid for as long as the program runs.
  for (const auto& entry : kIcons) names.push_back(entry.first);
  return names;
}

std::string_view freedesktopIconName(std::string_view symbol) {
  for (const auto& [name, icon] : kIcons)
    if (name == symbol) return icon;
  return {};
}

QPixmap symbolPixmap(std::string_view symbol, const QColor& color, int pixels, qreal ratio) {
  // Rounds to the nearest device pixel and never goes below one: 10 logical pixels at a ratio of
  // 1.25 give 12.5, so 13.
  const int device = std::max(1, static_cast<int>(pixels * ratio + 0.5));
  QPixmap out(device, device);
  // A new pixmap's pixels are undefined, and the early returns below hand this one out as it is.
  out.fill(Qt::transparent);
  out.setDevicePixelRatio(ratio);
  const auto name = freedesktopIconName(symbol);
  if (name.empty()) return out;
  // Runs once, at the first known symbol; later calls skip the search through the data folders.
  static const bool themed = [] {
    // Outside a desktop that names one: the icon theme Debian installs, from the system's data
    // folders.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& folder : QStandardPaths::locateAll(
             QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory))
      if (!paths.contains(folder)) paths.append(folder);
    QIcon::setThemeSearchPaths(paths);
    // hicolor is the base that other themes fall back to, so it counts here as no theme named.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor")
      QIcon::setThemeName("Adwaita");
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
      QIcon::setFallbackThemeName("Adwaita");
    return true;
  }();
  (void)themed;
  const QIcon icon =
      QIcon::fromTheme(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
  if (icon.isNull()) return out;
  // The theme may return a picture smaller than asked for; drawing its whole rectangle into the
  // square stretches it to the full size.
  const QPixmap source = icon.pixmap(QSize(pixels, pixels), ratio);
  QPainter painter(&out);
  painter.drawPixmap(QRectF(0, 0, pixels, pixels), source, QRectF(source.rect()));
  // A silhouette: keep the shape, take the colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // SourceIn weighs the fill by the alpha already drawn, so soft edges stay soft.
  painter.fillRect(QRectF(0, 0, pixels, pixels), color);
  return out;
}

} // namespace tavrin::window
