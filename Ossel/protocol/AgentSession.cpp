// AgentSession construction and updating.
#include "Ossel/protocol/AgentSession.hpp"

#include "Ossel/protocol/Hashing.hpp"
#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

namespace {

// Gives "no launch options" a single form, so that two sessions differing only in an empty versus
// an absent launch compare and hash the same once built through the constructor.
std::optional<ClaudeLaunchOptions> normalizedLaunch(std::optional<ClaudeLaunchOptions> launch) {
  if (launch && launch->isEmpty()) return std::nullopt;
  return launch;
}

} // namespace

AgentSession::AgentSession(Uuid id, std::string title, std::string cwd, AgentKind agent,
                           AgentStatus status, std::optional<std::string> lastMessage,
                           std::optional<std::string> gitBranch, std::int64_t cols,
                           std::int64_t rows, WireDate updatedAt, std::optional<Uuid> accountId,
                           std::optional<ClaudeLaunchOptions> launch,
                           std::optional<ClaudePermissionMode> permissionMode)
    : _id(id), _title(text::repairUtf8(title)), _cwd(text::repairUtf8(cwd)), _agent(agent),
      _status(status), _lastMessage(text::repairUtf8IfPresent(lastMessage)),
      _gitBranch(text::repairUtf8IfPresent(gitBranch)), _cols(cols), _rows(rows),
      _updatedAt(updatedAt), _accountId(accountId), _launch(normalizedLaunch(std::move(launch))),
      _permissionMode(permissionMode) {}

// Goes through the public constructor, so text is repaired again and an empty launch that came
// from the wire turns into an absent one here. The time is replaced even when `c` holds no change:
// with only cols set to 120, the result differs in cols and updatedAt while title, rows and the
// rest carry over.
AgentSession AgentSession::updating(const Changes& c, WireDate updatedAt) const {
  return AgentSession(_id, c.title.value_or(_title), c.cwd.value_or(_cwd), _agent,
                      c.status.value_or(_status), c.lastMessage.applied(_lastMessage),
                      c.gitBranch.applied(_gitBranch), c.cols.value_or(_cols),
                      c.rows.value_or(_rows), updatedAt, _accountId, _launch,
                      c.permissionMode ? c.permissionMode : _permissionMode);
}

} // namespace ossel

// Covers the same fields as the defaulted ==, so equal sessions hash equally. A new member joins
// == by itself but must be added here by hand; leaving it out costs only extra collisions. Since
// updatedAt takes part, an updated session no longer matches its old entry in a hashed container.
std::size_t
std::hash<ossel::AgentSession>::operator()(const ossel::AgentSession& s) const noexcept {
  std::size_t h = 0;
  ossel::hashCombine(h, s.id());
  ossel::hashCombine(h, s.title());
  ossel::hashCombine(h, s.cwd());
  ossel::hashCombine(h, s.agent());
  ossel::hashCombine(h, s.status());
  ossel::hashCombine(h, s.lastMessage());
  ossel::hashCombine(h, s.gitBranch());
  ossel::hashCombine(h, s.cols());
  ossel::hashCombine(h, s.rows());
  ossel::hashCombine(h, s.updatedAt().time_since_epoch().count());
  ossel::hashCombine(h, s.accountId());
  ossel::hashCombine(h, s.launch());
  ossel::hashCombine(h, s.permissionMode());
  return h;
}
