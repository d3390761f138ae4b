// The answer to a notification response.
#include "Tavrin/attention/NotificationResponse.hpp"

#include "Tavrin/attention/NotificationRules.hpp"

#include <algorithm>
#include <memory>

namespace tavrin::notification {

void answer(PermissionBroker& broker, const Response& response,
            const std::function<void(const ossel::Uuid&)>& focusSession) {
  auto sessionId = ossel::Uuid::parse(response.sessionId);
  if (!sessionId) return;
  auto decision = decisionForAction(response.actionKey);
  if (response.requestId && decision) {
    // An answer that did not reach the agent (refused, or its hook tool did not take it) leaves
    // a request that still waits to its pane: the user is taken there.
    auto focused = std::make_shared<bool>(false);
    const auto focusWaiting = [&broker, focusSession, focused, id = *response.requestId,
                               session = *sessionId] {
      if (*focused || !focusSession) return;
      const auto& pending = broker.pending();
      const bool stillWaiting =
          std::any_of(pending.begin(), pending.end(),
                      [&](const PermissionBroker::Pending& p) { return p.id == id; });
      *focused = true;
      if (stillWaiting) focusSession(session);
    };
    if (!broker.respond(*response.requestId, *decision, [focusWaiting](bool delivered) {
          if (!delivered) focusWaiting();
        }))
      focusWaiting();
    return;
  }
  if (focusSession) focusSession(*sessionId);
}

} // namespace tavrin::notification
