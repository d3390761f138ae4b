// The process tree behind a hook, read from /proc.
#include "Tavrin/sessions/LaunchedAgent.hpp"

#include "Common/ProcessInfo.hpp"

#include <algorithm>

namespace tavrin {

namespace {

// Deeper than any launcher chain; a loop in what /proc says cannot keep the walk going.
constexpr int kMaxDepth = 64;

} // namespace

std::optional<AgentProcess> paneAgentProcess(pid_t agent, pid_t shell,
                                             std::span<const AgentProcess> paneAgents) {
  if (agent <= 1 || shell <= 1 || agent == shell) return std::nullopt;
  const auto status = pellmoor::processStatus(agent);
  if (!status) {
    // An agent that reports from its way out may be gone by now: one the pane knew stays its.
    auto known = std::find_if(paneAgents.begin(), paneAgents.end(),
                              [&](const AgentProcess& p) { return p.pid == agent; });
    return known != paneAgents.end() ? std::optional(*known) : std::nullopt;
  }
  const AgentProcess self{agent, status->started};
  if (std::find(paneAgents.begin(), paneAgents.end(), self) != paneAgents.end()) return self;
  pid_t parent = status->parent;
  for (int depth = 0; depth < kMaxDepth && parent > 1; ++depth) {
    if (parent == shell) return self;
    const auto above = pellmoor::processStatus(parent);
    if (!above) return std::nullopt;
    if (std::find(paneAgents.begin(), paneAgents.end(), AgentProcess{parent, above->started}) !=
        paneAgents.end())
      return std::nullopt;
    parent = above->parent;
  }
  return std::nullopt;
}

} // namespace tavrin
