// AgentNotifier: desktop notifications for agent status changes, as the application model
// wires it. This build posts no notification; the query callbacks are installed all the same.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/sessions/SessionObserver.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app {

class AgentNotifier : public SessionObserver {
public:
  // Neutral answers until the model installs its own.
  std::function<bool(const ossel::AgentSession&)> isVisible = [](const ossel::AgentSession&) {
    return false;
  };
  std::function<std::optional<std::string>(const ossel::AgentSession&)> pendingRequestId =
      [](const ossel::AgentSession&) { return std::nullopt; };
  std::function<std::vector<ossel::AgentSession>()> allSessions = [] {
    return std::vector<ossel::AgentSession>{};
  };

  // Registers the Allow and Deny actions and asks for permission to notify.
  void setUp() {}

  void sessionDidUpdate(const ossel::AgentSession&,
                        const std::optional<ossel::AgentSession>&) override {}
  void sessionDidClose(const ossel::Uuid&) override {}
};

} // namespace tavrin::app
