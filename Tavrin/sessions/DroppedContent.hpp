// DroppedContent: what the user dropped on a pane, as the window reads it from the drop: the
// file-system paths of dropped files (in drop order, escapes already decoded), else image data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct DroppedContent {
  std::vector<std::string> filePaths;
  std::optional<std::vector<std::uint8_t>> pngData;
  std::optional<std::vector<std::uint8_t>> tiffData;
};

} // namespace tavrin
