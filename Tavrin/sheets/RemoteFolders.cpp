// RemoteFolders: abbreviating a chosen folder against the home folder.
#include "Tavrin/sheets/RemoteFolders.hpp"

#include <optional>

namespace tavrin::sheets {

namespace {

std::optional<std::string> belowHome(std::string_view path, std::string_view home) {
  if (home.empty()) return std::nullopt;
  if (path == home) return "~";
  // Only a separator after the home path makes a folder below it: "/home/ann2" is a sibling of
  // "/home/ann".
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::nullopt;
}

} // namespace

std::string abbreviateFolder(std::string_view path, std::string_view home,
                             std::string_view canonicalHome) {
  if (auto shown = belowHome(path, home)) return *shown;
  if (auto shown = belowHome(path, canonicalHome)) return *shown;
  return std::string(path);
}

} // namespace tavrin::sheets
