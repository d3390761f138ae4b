// The answer to a notification response.
#include "Tavrin/attention/NotificationResponse.hpp"

#include "Tavrin/attention/NotificationRules.hpp"

#include <algorithm>

namespace tavrin::notification {

void answer(PermissionBroker& broker, const Response& response,
            const std::function<void(const ossel::Uuid&)>& focusSession) {
  auto sessionId = ossel::Uuid::parse(response.sessionId);
  if (!sessionId) return;
  auto decision = decisionForAction(response.actionKey);
  if (response.requestId && decision) {
    if (broker.respond(*response.requestId, *decision)) return;
    const auto& pending = broker.pending();
    const bool stillWaiting =
        std::any_of(pending.begin(), pending.end(), [&](const PermissionBroker::Pending& p) {
          return p.id == *response.requestId;
        });
    if (stillWaiting && focusSession) focusSession(*sessionId);
    return;
  }
  if (focusSession) focusSession(*sessionId);
}

} // namespace tavrin::notification
