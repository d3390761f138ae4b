// Wire coding of the session, account and terminal payloads.
#include "Ossel/protocol/SessionPayloads.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace ossel {

void writeWire(WireWriter& w, const Hello& v) {
    w.put("deviceName", v.deviceName);
    w.put("appVersion", v.appVersion);
}

Hello readWire(WireReader& r, WireTag<Hello>) {
    Hello v;
    v.deviceName = r.required<std::string>("deviceName");
    v.appVersion = r.required<std::string>("appVersion");
    return v;
}

void writeWire(WireWriter& w, const SessionCreate& v) {
    w.put("cwd", v.cwd);
    w.put("agent", v.agent);
    w.put("title", v.title);
    w.put("accountId", v.accountId);
    w.put("launch", v.launch);
}

SessionCreate readWire(WireReader& r, WireTag<SessionCreate>) {
    SessionCreate v;
    v.cwd = r.required<std::string>("cwd");
    v.agent = r.required<AgentKind>("agent");
    v.title = r.optional<std::string>("title");
    v.accountId = r.optional<Uuid>("accountId");
    v.launch = r.optional<ClaudeLaunchOptions>("launch");
    return v;
}

void writeWire(WireWriter& w, const SessionRename& v) { w.put("title", v.title); }

SessionRename readWire(WireReader& r, WireTag<SessionRename>) {
    return SessionRename{r.required<std::string>("title")};
}

void writeWire(WireWriter& w, const SessionSplit& v) { w.put("agent", v.agent); }

SessionSplit readWire(WireReader& r, WireTag<SessionSplit>) { return SessionSplit{r.required<AgentKind>("agent")}; }

ClaudeAccountSummary::ClaudeAccountSummary(Uuid id, std::string_view name, std::optional<std::string_view> email)
    : id(id), name(text::repairUtf8(name)) {
    if (email) this->email = text::repairUtf8(*email);
}

void writeWire(WireWriter& w, const ClaudeAccountSummary& v) {
    w.put("id", v.id);
    w.put("name", v.name);
    w.put("email", v.email);
}

ClaudeAccountSummary readWire(WireReader& r, WireTag<ClaudeAccountSummary>) {
    ClaudeAccountSummary v;
    v.id = r.required<Uuid>("id");
    v.name = r.required<std::string>("name");
    v.email = r.optional<std::string>("email");
    return v;
}

void writeWire(WireWriter& w, const TermSnapshot& v) {
    w.put("cols", v.cols);
    w.put("rows", v.rows);
    w.put("data", v.data);
}

TermSnapshot readWire(WireReader& r, WireTag<TermSnapshot>) {
    TermSnapshot v;
    v.cols = r.required<std::int64_t>("cols");
    v.rows = r.required<std::int64_t>("rows");
    v.data = r.required<Bytes>("data");
    return v;
}

TermSize TermSize::clamped() const {
    return TermSize{std::min(std::max(cols, minCols), maxCols), std::min(std::max(rows, minRows), maxRows)};
}

void writeWire(WireWriter& w, const TermSize& v) {
    w.put("cols", v.cols);
    w.put("rows", v.rows);
}

TermSize readWire(WireReader& r, WireTag<TermSize>) {
    TermSize v;
    v.cols = r.required<std::int64_t>("cols");
    v.rows = r.required<std::int64_t>("rows");
    return v;
}

void writeWire(WireWriter& w, const SessionsPayload& v) { w.put("sessions", v.sessions); }
SessionsPayload readWire(WireReader& r, WireTag<SessionsPayload>) {
    return SessionsPayload{r.required<std::vector<AgentSession>>("sessions")};
}

void writeWire(WireWriter& w, const SessionPayload& v) { w.put("session", v.session); }
SessionPayload readWire(WireReader& r, WireTag<SessionPayload>) {
    return SessionPayload{r.required<AgentSession>("session")};
}

void writeWire(WireWriter& w, const AccountsPayload& v) { w.put("accounts", v.accounts); }
AccountsPayload readWire(WireReader& r, WireTag<AccountsPayload>) {
    return AccountsPayload{r.required<std::vector<ClaudeAccountSummary>>("accounts")};
}

void writeWire(WireWriter& w, const DataPayload& v) { w.put("data", v.data); }
DataPayload readWire(WireReader& r, WireTag<DataPayload>) { return DataPayload{r.required<Bytes>("data")}; }

}  // namespace ossel
