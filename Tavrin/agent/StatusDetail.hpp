// StatusDetail: the line every surface gives beside a pane's status. While the pane waits on a
// request it shows, that is the request's own summary (its tool and command), the very text its
// banner shows, so the header, the notification and the banner never name different requests
// when several agents of one pane ask at once. Otherwise it is the pane's last message.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"

#include <optional>
#include <string>

namespace tavrin {

inline std::optional<std::string>
statusDetail(const ossel::AgentSession& session,
             const std::optional<PermissionBroker::Shown>& shown) {
  const bool waits = session.status() == ossel::AgentStatus::waitingPermission ||
                     session.status() == ossel::AgentStatus::waitingInput;
  if (waits && shown) return shown->request.summary;
  return session.lastMessage();
}

} // namespace tavrin
