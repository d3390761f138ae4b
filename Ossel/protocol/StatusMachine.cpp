// The status transition rules. Only idlePrompt and inputTyped look at the current status:
// an idle notification never hides a pending permission request or a finished state, and
// typing only wakes a pane that waits for input.
#include "Ossel/protocol/StatusMachine.hpp"

#include <array>

namespace ossel {

namespace {

using S = AgentStatus;

// Indexed by the current status, in AgentStatus order.
constexpr std::array<S, 6> kAfterIdlePrompt{S::waitingInput, S::waitingInput, S::waitingPermission,
                                            S::waitingInput, S::done,         S::error};
constexpr std::array<S, 6> kAfterInputTyped{S::idle, S::running, S::waitingPermission,
                                            S::idle, S::done,    S::error};

} // namespace

AgentStatus StatusMachine::next(AgentStatus current, const AgentEvent& event) {
  auto at = static_cast<std::size_t>(current);
  if (at >= kAfterIdlePrompt.size()) at = 0;
  using K = AgentEvent::Kind;
  switch (event.kind()) {
  case K::toolStarted:
  case K::promptSubmitted:
  case K::permissionResolved:
  case K::compacting:
  case K::commandStarted:
    return S::running;
  case K::permissionRequested:
    return S::waitingPermission;
  case K::commandFinished:
    if (!event.longRunning()) return S::idle;
    return event.exitCode() == 0 ? S::done : S::error;
  case K::processExited:
    return event.exitCode() == 0 ? S::done : S::error;
  case K::sessionStarted:
  case K::sessionEnded:
  case K::commandEnded:
    return S::idle;
  case K::stopped:
    return S::done;
  case K::idlePrompt:
    return kAfterIdlePrompt[at];
  case K::inputTyped:
    return kAfterInputTyped[at];
  }
  return current;
}

} // namespace ossel
