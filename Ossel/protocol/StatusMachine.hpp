// StatusMachine: the one pure function through which every agent status change goes.
#pragma once

#include "Ossel/protocol/AgentEvent.hpp"
#include "Ossel/protocol/AgentSession.hpp"

namespace ossel {

struct StatusMachine {
  // The status after `event` from `current`. Pure and total; callable from any thread.
  static AgentStatus next(AgentStatus current, const AgentEvent& event);
};

} // namespace ossel
