// What a click, Allow or Deny on one of our notifications does: Allow and Deny answer the
// waiting request; a click focuses the pane. An answer the request cannot take while it is
// still waiting (it waits in the agent's own prompt) focuses the pane instead, so the user can
// answer there; a request no longer waiting is left alone and nothing comes forward.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tavrin::notification {

struct Response {
  std::string sessionId; // UUID text, as the notification carried it
  std::optional<std::string> requestId;
  std::string actionKey;
};

void answer(PermissionBroker& broker, const Response& response,
            const std::function<void(const ossel::Uuid&)>& focusSession);

} // namespace tavrin::notification
