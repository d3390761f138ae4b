// ModelCallbacks: the weakly held cross-owner callbacks of the application model.
#include "Tavrin/app/ModelCallbacks.hpp"

#include "Tavrin/attention/ActivityFeed.hpp"

namespace tavrin::app::callbacks {

// Builds the closures through which one owner of the application model asks or tells another. Each
// closure keeps only a weak pointer and locks it at the start of a call, so the target stays alive
// for that call and no longer. The SessionManager ones look up live workspaces and sessions when
// called, so their answers are never cached. The RelayBridge ones either read its device lists or
// build a message and hand it to broadcast().
std::function<std::optional<std::string>(const ossel::AgentSession&)>
workspaceTitle(std::weak_ptr<SessionManager> manager) {
  return [manager = std::move(manager)](
             const ossel::AgentSession& session) -> std::optional<std::string> {
    auto strong = manager.lock();
    if (!strong) return std::nullopt;
    auto workspace = strong->workspaceContaining(session.id());
    if (!workspace) return std::nullopt;
    return workspace->title;
  };
}

std::function<void()> accountsChanged(std::weak_ptr<RelayBridge> bridge) {
  return [bridge = std::move(bridge)] {
    auto strong = bridge.lock();
    if (!strong) return;
    // The list is read from the bridge at call time; nullopt ties the message to no session.
    strong->broadcast(
        ossel::Message::make<ossel::MessageKind::accountList>(strong->accountSummaries()),
        std::nullopt);
  };
}

std::function<bool()> hasPairedPhone(std::weak_ptr<RelayBridge> bridge) {
  return [bridge = std::move(bridge)] {
    auto strong = bridge.lock();
    // Either list is enough: a phone that is online but not in devices() still counts.
    return strong && (!strong->devices().empty() || !strong->onlineDevices().empty());
  };
}

std::function<void(const PermissionBroker::Pending&)>
permissionResolved(std::weak_ptr<RelayBridge> bridge) {
  return [bridge = std::move(bridge)](const PermissionBroker::Pending& pending) {
    auto strong = bridge.lock();
    if (!strong) return;
    // A request that ended without a decision goes out as deny, so the phones are never told of a
    // permission nobody gave.
    ossel::PermissionResponse response(pending.id,
                                       pending.decision.value_or(ossel::PermissionDecision::deny),
                                       std::nullopt, std::nullopt, std::nullopt);
    strong->broadcast(
        ossel::Message::make<ossel::MessageKind::permissionRespond>(std::move(response)),
        pending.sessionId);
  };
}

std::function<bool(const ossel::AgentSession&)>
isVisible(std::weak_ptr<SessionManager> manager, std::function<bool()> isApplicationActive) {
  return [manager = std::move(manager), isApplicationActive = std::move(isApplicationActive)](
             const ossel::AgentSession& session) {
    auto strong = manager.lock();
    // An empty isApplicationActive counts as inactive; calling it would throw
    // std::bad_function_call.
    if (!strong || !isApplicationActive || !isApplicationActive()) return false;
    auto selected = strong->selectedWorkspace();
    return selected && selected->layout.contains(session.id());
  };
}

std::function<int()> waitingCount(std::weak_ptr<SessionManager> manager) {
  return [manager = std::move(manager)] {
    auto strong = manager.lock();
    if (!strong) return 0;
    int count = 0;
    // Counts by layout leaf, so a session that is in no workspace's layout is left out, and a leaf
    // without a session adds nothing.
    for (const Workspace& workspace : strong->workspaces())
      for (const ossel::Uuid& id : workspace.layout.leafIds())
        if (auto it = strong->sessions().find(id);
            it != strong->sessions().end() && isWaitingStatus(it->second.status()))
          ++count;
    return count;
  };
}

} // namespace tavrin::app::callbacks
