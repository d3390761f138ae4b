// FileManagerServices: opening folders from outside the application (the command line, the
// launcher's actions, the file manager's context menu) as new workspaces. A file stands for its
// folder, each folder opens once, at most the first five.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/commands/OpenFolders.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tavrin::app {

class FileManagerServices {
public:
  using Open = commands::OpenFolder;
  explicit FileManagerServices(Open open) : open(std::move(open)) {}

  // Opens the folders the paths give; the error text when none is left.
  std::optional<std::string> openSelection(const std::vector<std::string>& paths,
                                           ossel::AgentKind kind) const {
    return commands::openSelection(paths, kind, open);
  }

  const Open open;
};

} // namespace tavrin::app
