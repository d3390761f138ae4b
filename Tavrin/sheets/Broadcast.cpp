// The broadcast sheet's rules.
#include "Tavrin/sheets/Broadcast.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace tavrin::sheets {

// Turns a prompt and a set of ticked ids into sends, keeping no state of its own. Preselection and
// sending both read the candidates afresh from the session manager, so they share one filter, and
// a ticked session that is no longer listed drops out. canBroadcast() is the test to make first,
// as broadcast() does not refuse an empty prompt itself. Failures come back as titles for
// broadcastFailureText() to join.
std::vector<ossel::AgentSession> broadcastCandidates(const SessionManager& manager) {
  std::vector<ossel::AgentSession> listed;
  for (auto& session : manager.allSessions())
    if (session.agent() == ossel::AgentKind::claude) listed.push_back(std::move(session));
  return listed;
}

std::set<ossel::Uuid> broadcastPreselection(const SessionManager& manager) {
  std::set<ossel::Uuid> ticked;
  const auto workspace = manager.selectedWorkspace();
  if (!workspace) return ticked;
  const auto leaves = workspace->layout.leafIds();
  // A set of the layout's leaf ids, to match against session ids below.
  const std::set<ossel::Uuid> inWorkspace(leaves.begin(), leaves.end());
  for (const auto& session : broadcastCandidates(manager))
    if (inWorkspace.count(session.id())) ticked.insert(session.id());
  return ticked;
}

bool canBroadcast(std::string_view text, const std::set<ossel::Uuid>& selected) {
  return !selected.empty() && !ossel::text::trimWhitespaceAndNewlines(text).empty();
}

std::vector<std::string> broadcast(SessionManager& manager, std::string_view text,
                                   const std::set<ossel::Uuid>& selected) {
  const std::string message(ossel::text::trimWhitespaceAndNewlines(text));
  std::vector<std::string> failures;
  for (const auto& target : broadcastCandidates(manager)) {
    if (!selected.count(target.id())) continue;
    // A pane whose child ended keeps its process object, which would swallow the prompt.
    const bool ended = manager.exited().count(target.id()) > 0;
    // A true result from sendText() counts as a failure; for an ended pane `||` skips the call.
    if (ended || manager.sendText(message, target.id())) failures.push_back(target.title());
  }
  return failures;
}

std::string broadcastFailureText(const std::vector<std::string>& failures) {
  std::string text = "Couldn't send to: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += ", ";
    text += failures[i];
  }
  return text;
}

} // namespace tavrin::sheets
