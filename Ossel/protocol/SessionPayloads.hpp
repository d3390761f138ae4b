// The session, account and terminal payloads: how a phone greets the desktop, learns about agent
// sessions and accounts, starts, renames and splits sessions, and watches and types into a
// terminal. The session a rename, split, input or resize concerns is the envelope's, not the
// payload's.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ossel {

// "hello", phone to desktop.
struct Hello {
  std::string deviceName;
  std::string appVersion;
  bool operator==(const Hello&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<Hello>) {
  return "Hello";
}
constexpr auto wireFields(WireTag<Hello>) {
  return std::tuple{wireField("deviceName", &Hello::deviceName),
                    wireField("appVersion", &Hello::appVersion)};
}

// "session.create", phone to desktop.
struct SessionCreate {
  std::string cwd;
  AgentKind agent = AgentKind::shell;
  std::optional<std::string> title;
  std::optional<Uuid> accountId;
  std::optional<ClaudeLaunchOptions> launch;
  bool operator==(const SessionCreate&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<SessionCreate>) {
  return "SessionCreate";
}
constexpr auto wireFields(WireTag<SessionCreate>) {
  return std::tuple{
      wireField("cwd", &SessionCreate::cwd), wireField("agent", &SessionCreate::agent),
      wireField("title", &SessionCreate::title), wireField("accountId", &SessionCreate::accountId),
      wireField("launch", &SessionCreate::launch)};
}

// "session.rename", phone to desktop. Carried unchanged; the session manager trims and cuts.
struct SessionRename {
  static constexpr std::size_t maxTitleLength = 60;
  std::string title;
  bool operator==(const SessionRename&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<SessionRename>) {
  return "SessionRename";
}
void writeWire(WireWriter& w, const SessionRename& v);
SessionRename readWire(WireReader& r, WireTag<SessionRename>);

// "session.split", phone to desktop: the kind of session opened beside the envelope's session.
struct SessionSplit {
  AgentKind agent = AgentKind::shell;
  bool operator==(const SessionSplit&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<SessionSplit>) {
  return "SessionSplit";
}
void writeWire(WireWriter& w, const SessionSplit& v);
SessionSplit readWire(WireReader& r, WireTag<SessionSplit>);

// An agent account as a phone sees it.
struct ClaudeAccountSummary {
  Uuid id;
  std::string name;
  std::optional<std::string> email;

  ClaudeAccountSummary() = default;
  // The name and e-mail come from files on disk: repaired to valid UTF-8.
  ClaudeAccountSummary(Uuid id, std::string_view name, std::optional<std::string_view> email);
  bool operator==(const ClaudeAccountSummary&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<ClaudeAccountSummary>) {
  return "ClaudeAccountSummary";
}
constexpr auto wireFields(WireTag<ClaudeAccountSummary>) {
  return std::tuple{wireField("id", &ClaudeAccountSummary::id),
                    wireField("name", &ClaudeAccountSummary::name),
                    wireField("email", &ClaudeAccountSummary::email)};
}

// "term.snapshot", desktop to phone: the state a phone starts watching a terminal from.
struct TermSnapshot {
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  Bytes data; // recent raw output
  bool operator==(const TermSnapshot&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<TermSnapshot>) {
  return "TermSnapshot";
}
constexpr auto wireFields(WireTag<TermSnapshot>) {
  return std::tuple{wireField("cols", &TermSnapshot::cols), wireField("rows", &TermSnapshot::rows),
                    wireField("data", &TermSnapshot::data)};
}

// "term.resize", phone to desktop. Decoding does not clamp; the receiver calls clamped().
struct TermSize {
  static constexpr std::int64_t minCols = 20;
  static constexpr std::int64_t maxCols = 400;
  static constexpr std::int64_t minRows = 6;
  static constexpr std::int64_t maxRows = 200;

  std::int64_t cols = 0;
  std::int64_t rows = 0;

  TermSize clamped() const;
  bool operator==(const TermSize&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<TermSize>) {
  return "TermSize";
}
constexpr auto wireFields(WireTag<TermSize>) {
  return std::tuple{wireField("cols", &TermSize::cols), wireField("rows", &TermSize::rows)};
}

// The payload of every message type without one of its own: written as {}, and reading it
// accepts any JSON value.
struct EmptyPayload {
  bool operator==(const EmptyPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<EmptyPayload>) {
  return "EmptyPayload";
}
inline void writeWire(WireWriter&, const EmptyPayload&) {}
inline EmptyPayload readWire(WireReader&, WireTag<EmptyPayload>) {
  return {};
}

// Wire-only wrappers, each an object with one key.
struct SessionsPayload {
  std::vector<AgentSession> sessions;
  bool operator==(const SessionsPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<SessionsPayload>) {
  return "SessionsPayload";
}
void writeWire(WireWriter& w, const SessionsPayload& v);
SessionsPayload readWire(WireReader& r, WireTag<SessionsPayload>);

struct SessionPayload {
  AgentSession session;
  bool operator==(const SessionPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<SessionPayload>) {
  return "SessionPayload";
}
void writeWire(WireWriter& w, const SessionPayload& v);
SessionPayload readWire(WireReader& r, WireTag<SessionPayload>);

struct AccountsPayload {
  std::vector<ClaudeAccountSummary> accounts;
  bool operator==(const AccountsPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<AccountsPayload>) {
  return "AccountsPayload";
}
void writeWire(WireWriter& w, const AccountsPayload& v);
AccountsPayload readWire(WireReader& r, WireTag<AccountsPayload>);

// "term.data" (output) and "term.input" (keystrokes): raw terminal bytes, not text.
struct DataPayload {
  Bytes data;
  bool operator==(const DataPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DataPayload>) {
  return "DataPayload";
}
void writeWire(WireWriter& w, const DataPayload& v);
DataPayload readWire(WireReader& r, WireTag<DataPayload>);

} // namespace ossel
