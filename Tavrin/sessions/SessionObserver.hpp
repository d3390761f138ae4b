// SessionObserver: how the notifier, the phone bridge and the activity feed hear about the
// session manager's changes. Called synchronously on the main thread, in registration order;
// an observer may call back into the manager and then sees the state after the change.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/sessions/Workspace.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrin {

class SessionObserver {
public:
  virtual ~SessionObserver() = default;

  // The stored record of a pane changed; `previous` is the record it replaced.
  virtual void sessionDidUpdate(const ossel::AgentSession& session,
                                const std::optional<ossel::AgentSession>& previous) = 0;
  // A pane was closed.
  virtual void sessionDidClose(const ossel::Uuid& sessionId) = 0;
  // A chunk of a pane's output, after the manager's own scanners saw it.
  virtual void sessionDidOutput(const ossel::Uuid& sessionId, std::span<const std::uint8_t> bytes) {
    (void)sessionId;
    (void)bytes;
  }
  // The permission broker holds a new request, question or plan approval.
  virtual void permissionRequested(const PermissionBroker::Pending& pending) { (void)pending; }
  // After every save attempt, whether the file was written or not.
  virtual void workspacesDidChange(const std::vector<Workspace>& workspaces) { (void)workspaces; }
};

} // namespace tavrin
