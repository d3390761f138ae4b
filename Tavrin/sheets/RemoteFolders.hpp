// RemoteFolders: a chosen folder as the list of folders phones may open stores it: "~" for the
// home folder, "~/" and the rest for a folder below it, any other path unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::sheets {

// `home` and its canonical form both count as the home folder, so a folder chosen through a
// symbolic link to home and one chosen by its real path end the same.
std::string abbreviateFolder(std::string_view path, std::string_view home,
                             std::string_view canonicalHome);

} // namespace tavrin::sheets
