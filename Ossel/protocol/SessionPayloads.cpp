// Wire coding of the session, account and terminal payloads.
#include "Ossel/protocol/SessionPayloads.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace ossel {

// The key must match the one readWire asks for below. maxTitleLength is not applied here, so a
// longer title is written whole.
void writeWire(WireWriter& w, const SessionRename& v) {
  w.put("title", v.title);
}

SessionRename readWire(WireReader& r, WireTag<SessionRename>) {
  return SessionRename{r.required<std::string>("title")};
}

void writeWire(WireWriter& w, const SessionSplit& v) {
  w.put("agent", v.agent);
}

// The agent comes from the reader, never from the struct's shell default.
SessionSplit readWire(WireReader& r, WireTag<SessionSplit>) {
  return SessionSplit{r.required<AgentKind>("agent")};
}

ClaudeAccountSummary::ClaudeAccountSummary(Uuid id, std::string_view name,
                                           std::optional<std::string_view> email)
    : id(id), name(text::repairUtf8(name)) {
  // The parameter hides the member, hence this->. An absent e-mail stays absent, while an empty
  // one stays present and empty.
  if (email) this->email = text::repairUtf8(*email);
}

// Each side is limited separately and the object itself is left alone: 10 by 500 gives 20 by 200,
// and the default 0 by 0 gives 20 by 6.
TermSize TermSize::clamped() const {
  return TermSize{std::min(std::max(cols, minCols), maxCols),
                  std::min(std::max(rows, minRows), maxRows)};
}

void writeWire(WireWriter& w, const SessionsPayload& v) {
  w.put("sessions", v.sessions);
}
SessionsPayload readWire(WireReader& r, WireTag<SessionsPayload>) {
  return SessionsPayload{r.required<std::vector<AgentSession>>("sessions")};
}

void writeWire(WireWriter& w, const SessionPayload& v) {
  w.put("session", v.session);
}
SessionPayload readWire(WireReader& r, WireTag<SessionPayload>) {
  return SessionPayload{r.required<AgentSession>("session")};
}

void writeWire(WireWriter& w, const AccountsPayload& v) {
  w.put("accounts", v.accounts);
}
AccountsPayload readWire(WireReader& r, WireTag<AccountsPayload>) {
  return AccountsPayload{r.required<std::vector<ClaudeAccountSummary>>("accounts")};
}

// Bytes rather than std::string, because a chunk of terminal output may begin or end inside a
// UTF-8 sequence.
void writeWire(WireWriter& w, const DataPayload& v) {
  w.put("data", v.data);
}
DataPayload readWire(WireReader& r, WireTag<DataPayload>) {
  return DataPayload{r.required<Bytes>("data")};
}

} // namespace ossel
