// ModelCallbacks: the callbacks the application model installs on one owner that reach another.
// Each holds the other owner weakly and gives its neutral answer (false, nothing, an empty
// list) or does nothing once that owner is gone, so no owner keeps another alive.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app::callbacks {

// The activity feed's title of the workspace that holds a pane.
std::function<std::optional<std::string>(const ossel::AgentSession&)>
workspaceTitle(std::weak_ptr<SessionManager> manager);

// The account list changed: the phones get the new list.
std::function<void()> accountsChanged(std::weak_ptr<RelayBridge> bridge);

// Whether a phone is paired or online.
std::function<bool()> hasPairedPhone(std::weak_ptr<RelayBridge> bridge);

// A permission request was resolved: the phones hear the decision (deny when none was kept).
std::function<void(const PermissionBroker::Pending&)>
permissionResolved(std::weak_ptr<RelayBridge> bridge);

// The notifier's view of a pane: in view only while the application is active and the pane is
// in the selected workspace.
std::function<bool(const ossel::AgentSession&)>
isVisible(std::weak_ptr<SessionManager> manager, std::function<bool()> isApplicationActive);

// How many panes wait for the user (the badge's count), without copying them: it is asked at
// every session update.
std::function<int()> waitingCount(std::weak_ptr<SessionManager> manager);

} // namespace tavrin::app::callbacks
