// Sessions for the attention tests.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"

#include <optional>
#include <string>

namespace tavrin::testing {

// Builds session values for the attention tests and derives changed ones from them. A session made
// here needs only a status, gets a fresh random id unless one is passed, and can then be turned
// into its own earlier or later state without altering the original.
inline ossel::AgentSession makeSession(ossel::AgentStatus status,
                                       ossel::AgentKind kind = ossel::AgentKind::claude,
                                       std::optional<std::string> lastMessage = std::nullopt,
                                       ossel::Uuid id = ossel::Uuid::random(),
                                       std::string title = "api") {
  return ossel::AgentSession(id, std::move(title), "/src/api", kind, status, std::move(lastMessage),
                             std::nullopt, 80, 24, {}, std::nullopt, std::nullopt, std::nullopt);
}

inline ossel::AgentSession withStatus(const ossel::AgentSession& session, ossel::AgentStatus status,
                                      std::optional<std::string> lastMessage = std::nullopt) {
  ossel::AgentSession::Changes changes;
  changes.status = status;
  // Without a new message the field stays unset, and the session keeps the message it had.
  if (lastMessage) changes.lastMessage = ossel::FieldUpdate<std::string>::set(*lastMessage);
  return session.updating(changes, {});
}

} // namespace tavrin::testing
