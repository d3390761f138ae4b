// SessionManager: hook events (status, pending requests, transcript and conversation ids), the
// answers typed into the agent's question picker, a shell pane's markers, and an agent that
// failed to start.
#include "Log/Log.hpp"
#include "Ossel/protocol/StatusMachine.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/sessions/CommandSummary.hpp"
#include "Tavrin/sessions/LaunchedAgent.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <cassert>

namespace tavrin {

using ossel::AgentKind;
using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;
namespace log = pellmoor::log;

namespace {

constexpr std::string_view kQuestionTool = "AskUserQuestion";
constexpr std::string_view kQuestionSummary = "Claude has a question";
constexpr std::string_view kPlanTool = "ExitPlanMode";
constexpr std::string_view kPlanSummary = "Plan ready for review";
constexpr std::string_view kUnnamedTool = "tool";

void sendAsk(const std::shared_ptr<agent::HookReply>& reply) {
  if (reply) reply->send(std::nullopt);
}

} // namespace

void SessionManager::handleHook(const agent::HookMessage& message,
                                std::shared_ptr<agent::HookReply> reply) {
  assert(_mainThread.isCurrent());
  const Uuid& id = message.sessionId;
  const agent::ClaudeHookEvent& event = message.event;
  if (!_sessions.contains(id)) {
    sendAsk(reply);
    return;
  }

  // The conversation to resume is the one the pane's own agent started (or cleared into):
  // another agent run by hand inside the pane reports under the pane's id too.
  const bool newTranscript = event.transcriptPath && transcriptPath(id) != event.transcriptPath;
  const bool newConversation = event.name == "SessionStart" && event.claudeSessionId &&
                               claudeSessionId(id) != event.claudeSessionId;
  if ((newTranscript || newConversation) && !isPaneAgent(id, message.agentPid)) {
    if (newConversation)
      log::write("pellmoor", "sessions", log::Level::info,
                 "ignored SessionStart of an agent the pane did not launch",
                 {{"session", id.toString()}, {"conversation", *event.claudeSessionId}});
  } else {
    if (newTranscript) setTranscriptPath(id, *event.transcriptPath);
    if (newConversation) {
      setClaudeSessionId(id, *event.claudeSessionId);
      save();
    }
  }
  // The event's one log line (the hook server logs only what no pane takes): what it carried,
  // never its text.
  std::vector<log::Field> fields{{"session", id.toString()}, {"event", event.name}};
  if (event.tool) fields.push_back({"tool", *event.tool});
  if (reply) fields.push_back({"held", "yes"});
  log::write("pellmoor", "sessions", log::Level::info,
             "hook request received: " + event.name + " for " + id.toString(), std::move(fields));

  // A held request never withdraws older ones (a second permission request, or a sub-agent's
  // question, waits beside them). Any other event that moves the status means the agent, or
  // one of its sub-agents, went on without waiting: what it waited for is handed back.
  if (reply) {
    if (auto record = session(id)) handlePermissionHook(event, *record, std::move(reply));
  } else if (event.agentEvent && event.name != "Notification") {
    withdrawRequests(id);
  }

  if (event.permissionMode) {
    auto record = session(id);
    if (record && record->permissionMode() != event.permissionMode) {
      AgentSession::Changes changes;
      changes.permissionMode = *event.permissionMode;
      updateSession(id, changes);
    }
  }

  if (!event.agentEvent) return;
  if (event.name == "PellmoorNotify") {
    auto record = session(id);
    if (record && record->status() == AgentStatus::waitingInput) {
      // Through idle, so receivers see a new entry into waitingInput with the new message.
      AgentSession::Changes changes;
      changes.status = AgentStatus::idle;
      updateSession(id, changes);
    }
  }
  const ossel::AgentEvent agentEvent = *event.agentEvent;
  const std::optional<std::string> summary = event.summary;
  const ossel::WireDate stamp = now();
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status = ossel::StatusMachine::next(old.status(), agentEvent);
    if (summary) changes.lastMessage = ossel::FieldUpdate<std::string>::set(*summary);
    return old.updating(changes, stamp);
  });
  if (event.name == "Stop" && refreshGitBranch) refreshGitBranch(id);
}

bool SessionManager::isPaneAgent(const Uuid& id,
                                 const std::optional<std::int64_t>& agentPid) const {
  if (!agentPid) return true;
  // A shell pane launched no agent: one started there by hand is not resumed with the pane.
  if (auto record = session(id); !record || record->agent() != AgentKind::claude) return false;
  auto pane = pty(id);
  if (!pane || pane->childProcessId() <= 0) return false;
  return isLaunchedAgent(static_cast<pid_t>(*agentPid), pane->childProcessId(), pane->arguments());
}

void SessionManager::handlePermissionHook(const agent::ClaudeHookEvent& event,
                                          const AgentSession& session,
                                          std::shared_ptr<agent::HookReply> reply) {
  PermissionBroker::Pending pending;
  if (event.isQuestion()) {
    // Without a phone nobody but the terminal's user can answer: the agent asks there at once.
    if (!hasPairedPhone || !hasPairedPhone()) {
      sendAsk(reply);
      return;
    }
    pending.tool = kQuestionTool;
    pending.summary = event.summary.value_or(std::string(kQuestionSummary));
    pending.questions = event.questions;
    pending.toolInput = event.toolInput;
  } else if (event.tool == kQuestionTool) {
    sendAsk(reply);
    return;
  } else if (event.isPlanApproval()) {
    pending.tool = kPlanTool;
    pending.summary = event.summary.value_or(std::string(kPlanSummary));
    pending.toolInput = event.toolInput;
    pending.plan = event.plan;
  } else {
    pending.tool = event.tool.value_or(std::string(kUnnamedTool));
    pending.summary = event.summary.value_or(event.tool.value_or(std::string()));
    pending.detail = event.permissionDetail;
  }
  pending.id = Uuid::random().toString();
  pending.sessionId = session.id();
  pending.createdAt = now();
  _permissions->add(std::move(pending), std::move(reply));
}

void SessionManager::onTerminalAnswer(const PermissionBroker::Pending& pending,
                                      const PermissionBroker::Steps& steps) {
  if (steps.empty()) return;
  auto shared = std::make_shared<const PermissionBroker::Steps>(steps);
  const std::weak_ptr<int> alive = _alive;
  _mainThread.async([this, alive, id = pending.sessionId, shared] {
    if (!alive.expired()) typePickerStep(id, shared, 0);
  });
}

void SessionManager::typePickerStep(const Uuid& sessionId,
                                    std::shared_ptr<const PermissionBroker::Steps> steps,
                                    std::size_t index) {
  auto pane = pty(sessionId);
  if (!pane) {
    log::write("pellmoor", "sessions", log::Level::error,
               "picker answer stopped: session " + sessionId.toString() + " is gone");
    return;
  }
  const std::string& bytes = (*steps)[index].string;
  pane->send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (index + 1 >= steps->size()) return;
  const std::weak_ptr<int> alive = _alive;
  _mainThread.asyncAfter(pickerKeyPause, [this, alive, sessionId, steps, index] {
    if (!alive.expired()) typePickerStep(sessionId, steps, index + 1);
  });
}

void SessionManager::handleOscEvent(const Uuid& id, const vantrel::TerminalOscEvent& event,
                                    AgentKind launchedKind) {
  // Marks travel on the terminal's own queue and can arrive after the child's exit was handled;
  // a late one must not turn an ended pane back into a running one.
  if (_exited.contains(id)) return;
  const auto marker = ShellMarker::fromOsc(event.code, event.payload);
  if (!marker) return;
  if (launchedKind != AgentKind::claude)
    applyShellMarker(id, *marker);
  else if (marker->kind == ShellMarker::Kind::agentExited)
    agentExited(id, marker->exitCode);
}

void SessionManager::applyShellMarker(const Uuid& id, const ShellMarker& marker) {
  const ossel::WireDate stamp = now();
  switch (marker.kind) {
  case ShellMarker::Kind::commandStarted: {
    _runningCommands[id] = RunningCommand{marker.command, _mainThread.now()};
    updateSession(id, [&](const AgentSession& old) {
      AgentSession::Changes changes;
      changes.status =
          ossel::StatusMachine::next(old.status(), ossel::AgentEvent::commandStarted());
      changes.lastMessage = marker.command
                                ? ossel::FieldUpdate<std::string>::set("$ " + *marker.command)
                                : ossel::FieldUpdate<std::string>::clear();
      return old.updating(changes, stamp);
    });
    return;
  }
  case ShellMarker::Kind::commandFinished: {
    auto running = _runningCommands.find(id);
    if (running == _runningCommands.end()) return;
    const RunningCommand started = running->second;
    _runningCommands.erase(running);
    const auto elapsed = _mainThread.now() - started.started;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const bool longRunning = elapsed >= longRunningCommand;
    const std::string summary = commandSummary(started.command, marker.exitCode, seconds);
    updateSession(id, [&](const AgentSession& old) {
      AgentSession::Changes changes;
      changes.status = ossel::StatusMachine::next(
          old.status(), ossel::AgentEvent::commandFinished(marker.exitCode, longRunning));
      changes.lastMessage = ossel::FieldUpdate<std::string>::set(summary);
      return old.updating(changes, stamp);
    });
    return;
  }
  case ShellMarker::Kind::directory: {
    auto record = session(id);
    if (!record || record->cwd() == marker.path) return;
    AgentSession::Changes changes;
    changes.cwd = marker.path;
    updateSession(id, changes);
    save();
    return;
  }
  case ShellMarker::Kind::prompt:
  case ShellMarker::Kind::agentExited: // a shell pane runs no agent of ours
    return;
  }
}

void SessionManager::agentExited(const Uuid& id, std::int32_t exitCode) {
  // Only the first report after a launch is the agent's; later ones are the shell's output.
  auto started = _agentStarts.find(id);
  if (started == _agentStarts.end()) return;
  const auto elapsed = _mainThread.now() - started->second;
  _agentStarts.erase(started);
  const bool notRunnable = exitCode == 126 || exitCode == 127;
  if (exitCode == 0 || (elapsed >= agentStartWindow && !notRunnable)) return;

  // The agent never got going: the pane shows why, with Relaunch, although its login shell
  // stays for the user to mend things in.
  log::write("pellmoor", "sessions", log::Level::error,
             "agent of " + id.toString() + " failed to start (exit " + std::to_string(exitCode) +
                 ")");
  withdrawRequests(id);
  _exited.insert(id);
  notify(Property::exited);
  std::string line;
  if (auto pane = pty(id)) {
    const auto bytes = pane->scrollback().contents();
    std::string_view output(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto marker = output.rfind("\x1b]" + std::to_string(kAgentExitOsc) + ";");
    if (marker != std::string_view::npos) output = output.substr(0, marker);
    const PaneDimensions size = pane->terminal().dimensions();
    line = size.columns > 0 && size.rows > 0 ? lastOutputLine(output, size.columns, size.rows)
                                             : lastOutputLine(output);
  }
  if (line.empty()) line = "Claude exited (" + std::to_string(exitCode) + ")";
  const ossel::WireDate stamp = now();
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status =
        ossel::StatusMachine::next(old.status(), ossel::AgentEvent::processExited(exitCode));
    changes.lastMessage = ossel::FieldUpdate<std::string>::set(line);
    return old.updating(changes, stamp);
  });
}

} // namespace tavrin
