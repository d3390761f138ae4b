// The broadcast sheet's rules, without widgets: which agents it lists and ticks on opening, the
// words for their statuses, and sending one prompt to the ticked ones.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets {

// The agent panes (never shells), in the sidebar's order.
std::vector<ossel::AgentSession> broadcastCandidates(const SessionManager& manager);
// The listed agents of the selected workspace; none without a selection.
std::set<ossel::Uuid> broadcastPreselection(const SessionManager& manager);
// Whether Send is offered: something ticked and a prompt that is not only blanks.
bool canBroadcast(std::string_view text, const std::set<ossel::Uuid>& selected);
// Sends the trimmed prompt to every ticked listed agent in list order (ticks that name no
// listed agent are ignored); returns the titles of those it could not reach.
std::vector<std::string> broadcast(SessionManager& manager, std::string_view text,
                                   const std::set<ossel::Uuid>& selected);
// "Couldn't send to: " and the titles joined with ", ".
std::string broadcastFailureText(const std::vector<std::string>& failures);

} // namespace tavrin::sheets
