// AgentSession: one pane (a Claude Code agent or a plain shell) as the session manager keeps
// it and as phones see it, with AgentKind and AgentStatus. An immutable value: every change
// makes a new value through updating(), which always stamps the update time.
#pragma once

#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/FieldUpdate.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ossel {

enum class AgentKind : std::uint8_t { claude, shell };
constexpr std::array<std::string_view, 2> wireNames(WireTag<AgentKind>) {
  return {"claude", "shell"};
}
inline constexpr std::array kAgentKinds{AgentKind::claude, AgentKind::shell};

// In this order; the status machine indexes its tables by it.
enum class AgentStatus : std::uint8_t {
  idle,
  running,
  waitingPermission,
  waitingInput,
  done,
  error
};
constexpr std::array<std::string_view, 6> wireNames(WireTag<AgentStatus>) {
  return {"idle", "running", "waitingPermission", "waitingInput", "done", "error"};
}
inline constexpr std::array kAgentStatuses{
    AgentStatus::idle,         AgentStatus::running, AgentStatus::waitingPermission,
    AgentStatus::waitingInput, AgentStatus::done,    AgentStatus::error};

// rawValue / fromRaw of both enumerations: wireName(e) and wireEnumFromName<E>(text)
// (WireJson.hpp).

class AgentSession {
public:
  // The changes updating() can make; anything left as is keeps the current value.
  struct Changes {
    std::optional<std::string> title = std::nullopt;
    std::optional<AgentStatus> status = std::nullopt;
    FieldUpdate<std::string> lastMessage = {};
    FieldUpdate<std::string> gitBranch = {};
    std::optional<std::int64_t> cols = std::nullopt;
    std::optional<std::int64_t> rows = std::nullopt;
    std::optional<std::string> cwd = std::nullopt;
    std::optional<ClaudePermissionMode> permissionMode = std::nullopt; // can replace, cannot clear
  };

  AgentSession() = default;
  // Text fields are repaired to valid UTF-8; an empty launch value is stored as absent.
  AgentSession(Uuid id, std::string title, std::string cwd, AgentKind agent, AgentStatus status,
               std::optional<std::string> lastMessage, std::optional<std::string> gitBranch,
               std::int64_t cols, std::int64_t rows, WireDate updatedAt,
               std::optional<Uuid> accountId, std::optional<ClaudeLaunchOptions> launch,
               std::optional<ClaudePermissionMode> permissionMode);

  // A new value with `changes` applied and `updatedAt` replaced; id, agent and accountId are kept.
  AgentSession updating(const Changes& changes, WireDate updatedAt) const;

  const Uuid& id() const { return _id; }
  const std::string& title() const { return _title; }
  const std::string& cwd() const { return _cwd; }
  AgentKind agent() const { return _agent; }
  AgentStatus status() const { return _status; }
  const std::optional<std::string>& lastMessage() const { return _lastMessage; }
  const std::optional<std::string>& gitBranch() const { return _gitBranch; }
  std::int64_t cols() const { return _cols; }
  std::int64_t rows() const { return _rows; }
  WireDate updatedAt() const { return _updatedAt; }
  const std::optional<Uuid>& accountId() const { return _accountId; }
  const std::optional<ClaudeLaunchOptions>& launch() const { return _launch; }
  const std::optional<ClaudePermissionMode>& permissionMode() const { return _permissionMode; }

  bool operator==(const AgentSession&) const = default;

private:
  // Stores what it reads: a "launch" of {} stays a present, empty launch value.
  friend constexpr auto wireFields(WireTag<AgentSession>) {
    return std::tuple{wireField("id", &AgentSession::_id),
                      wireField("title", &AgentSession::_title),
                      wireField("cwd", &AgentSession::_cwd),
                      wireField("agent", &AgentSession::_agent),
                      wireField("status", &AgentSession::_status),
                      wireField("lastMessage", &AgentSession::_lastMessage),
                      wireField("gitBranch", &AgentSession::_gitBranch),
                      wireField("cols", &AgentSession::_cols),
                      wireField("rows", &AgentSession::_rows),
                      wireField("updatedAt", &AgentSession::_updatedAt),
                      wireField("accountId", &AgentSession::_accountId),
                      wireField("launch", &AgentSession::_launch),
                      wireField("permissionMode", &AgentSession::_permissionMode)};
  }

  Uuid _id;
  std::string _title;
  std::string _cwd;
  AgentKind _agent = AgentKind::shell;
  AgentStatus _status = AgentStatus::idle;
  std::optional<std::string> _lastMessage;
  std::optional<std::string> _gitBranch;
  std::int64_t _cols = 0;
  std::int64_t _rows = 0;
  WireDate _updatedAt{};
  std::optional<Uuid> _accountId;
  std::optional<ClaudeLaunchOptions> _launch;
  std::optional<ClaudePermissionMode> _permissionMode;
};

constexpr std::string_view wireRecordName(WireTag<AgentSession>) {
  return "AgentSession";
}

} // namespace ossel

template <> struct std::hash<ossel::AgentSession> {
  std::size_t operator()(const ossel::AgentSession& s) const noexcept;
};
