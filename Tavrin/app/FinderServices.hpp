// FinderServices: opening a folder from outside the application as a new workspace. The
// command-line entry that forwards such requests arrives with the menus; the callback is
// wired now.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"

#include <functional>
#include <string>

namespace tavrin::app {

class FinderServices {
public:
  using Open = std::function<void(const std::string& path, ossel::AgentKind kind)>;
  explicit FinderServices(Open open) : open(std::move(open)) {}
  const Open open;
};

} // namespace tavrin::app
