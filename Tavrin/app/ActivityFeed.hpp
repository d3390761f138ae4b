// ActivityFeed: the persisted list of agent activity, as the application model wires it. This
// build records nothing and writes no file.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/sessions/SessionObserver.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::app {

class ActivityFeed : public SessionObserver {
public:
  using WorkspaceTitle = std::function<std::optional<std::string>(const ossel::AgentSession&)>;

  ActivityFeed(WorkspaceTitle workspaceTitle, std::filesystem::path storeFile)
      : workspaceTitle(std::move(workspaceTitle)), _storeFile(std::move(storeFile)) {}

  const WorkspaceTitle workspaceTitle;
  const std::filesystem::path& storeFile() const { return _storeFile; }

  void sessionDidUpdate(const ossel::AgentSession&,
                        const std::optional<ossel::AgentSession>&) override {}
  void sessionDidClose(const ossel::Uuid&) override {}

private:
  std::filesystem::path _storeFile;
};

} // namespace tavrin::app
