// SessionManager: hook events (status, pending requests, transcript and conversation ids), the
// answers typed into the agent's question picker, a shell pane's markers, the end of a pane's
// agent however it came, and a turn interrupted in the agent's own prompt.
#include "Common/ProcessInfo.hpp"
#include "Log/Log.hpp"
#include "Ossel/protocol/StatusMachine.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/agent/JSONValue.hpp"
#include "Tavrin/sessions/CommandSummary.hpp"
#include "Tavrin/sessions/LaunchedAgent.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>
#include <cassert>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool isWorking(AgentStatus status) {
  return status == AgentStatus::running || status == AgentStatus::waitingPermission;
}

// The agent's entry for a request the user interrupted, as its transcript records it.
constexpr std::string_view kInterruptedText = "[Request interrupted by user";
// Only the end of what was appended is read: the entry is the agent's last word of the turn.
constexpr std::size_t kInterruptionTailBytes = 16 * 1024;

std::uint64_t transcriptSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

bool isInterruptionEntry(std::string_view line) {
  if (line.find(kInterruptedText) == std::string_view::npos) return false;
  auto entry = agent::parseJSONValue(line);
  if (!entry || !entry->is_object() || entry->value("type", "") != "user") return false;
  auto message = entry->find("message");
  if (message == entry->end() || !message->is_object()) return false;
  auto content = message->find("content");
  if (content == message->end()) return false;
  auto interrupted = [](const agent::JSONValue& text) {
    return text.is_string() && text.get_ref<const std::string&>().starts_with(kInterruptedText);
  };
  if (interrupted(*content)) return true;
  if (!content->is_array()) return false;
  return std::any_of(content->begin(), content->end(), [&](const agent::JSONValue& part) {
    return part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
           interrupted(part["text"]);
  });
}

// Whether the complete lines appended to the transcript after `offset` record an interrupted
// request; moves `offset` past them.
bool readsInterruption(const std::string& path, std::uint64_t& offset) {
  const std::uint64_t size = transcriptSize(path);
  if (size < offset) offset = 0; // replaced or cut: read its end anew
  if (size == offset) return false;
  const std::uint64_t from =
      std::max(offset, size > kInterruptionTailBytes ? size - kInterruptionTailBytes : 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
  ::close(fd);
  if (n <= 0) return false;
  bytes.resize(static_cast<std::size_t>(n));
  // Only whole lines count; a line still being written is read again next time. A read that
  // began inside a long line sees its end, which parses as nothing.
  const auto lastFeed = bytes.rfind('\n');
  if (lastFeed == std::string::npos) return false;
  offset = from + lastFeed + 1;
  const std::string_view text(bytes.data(), lastFeed);
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (isInterruptionEntry(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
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

  // Only the pane's own agent moves the pane: another one started inside it (from the agent's
  // own shell, `claude -p` for instance) inherits the hook environment and reports under the
  // pane's id too. A shell pane launched no agent; one started there by hand moves its status
  // but is not resumed with the pane.
  const bool agentPane = _sessions.at(id).agent() == AgentKind::claude;
  const bool fromPaneAgent = isPaneAgent(id, message.agentPid);
  if (agentPane && !fromPaneAgent) {
    std::vector<log::Field> fields{{"session", id.toString()}, {"event", event.name}};
    if (event.claudeSessionId) fields.push_back({"conversation", *event.claudeSessionId});
    log::write("pellmoor", "sessions", log::Level::info,
               "ignored " + event.name + " of an agent the pane did not launch", std::move(fields));
    sendAsk(reply);
    return;
  }
  // The conversation to resume is the last one the pane's own agent started (or cleared into).
  const bool newTranscript = event.transcriptPath && transcriptPath(id) != event.transcriptPath;
  const bool newConversation = event.kind == HookEventKind::sessionStart && event.claudeSessionId &&
                               claudeSessionId(id) != event.claudeSessionId;
  if ((newTranscript || newConversation) && !fromPaneAgent) {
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
  } else if (event.agentEvent && event.kind != HookEventKind::notification) {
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
  if (event.kind == HookEventKind::pellmoorNotify) {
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
  if (event.kind == HookEventKind::stop && refreshGitBranch) refreshGitBranch(id);
  if (agentPane) watchForInterruption(id, event.kind == HookEventKind::userPromptSubmit);
}

void SessionManager::watchForInterruption(const Uuid& id, bool fromNow) {
  auto record = session(id);
  auto path = transcriptPath(id);
  if (!record || !path || !isWorking(record->status())) return;
  auto [watch, added] = _transcriptWatches.try_emplace(id);
  // What the transcript held before the watch (or a new prompt) began is an older turn's.
  if (added || fromNow || watch->second.path != *path)
    watch->second = TranscriptWatch{*path, transcriptSize(*path)};
  armTranscriptCheck();
}

void SessionManager::armTranscriptCheck() {
  if (_transcriptCheckArmed) return;
  _transcriptCheckArmed = true;
  const std::weak_ptr<int> alive = _alive;
  _mainThread.asyncAfter(interruptionCheck, [this, alive] {
    if (alive.expired()) return;
    _transcriptCheckArmed = false;
    checkTranscripts();
  });
}

void SessionManager::checkTranscripts() {
  std::vector<Uuid> interrupted;
  for (auto it = _transcriptWatches.begin(); it != _transcriptWatches.end();) {
    auto record = session(it->first);
    if (!record || !isWorking(record->status())) {
      it = _transcriptWatches.erase(it);
      continue;
    }
    if (readsInterruption(it->second.path, it->second.offset)) interrupted.push_back(it->first);
    ++it;
  }
  for (const Uuid& id : interrupted) {
    _transcriptWatches.erase(id);
    log::write("pellmoor", "sessions", log::Level::info,
               "turn of " + id.toString() + " interrupted in the agent's prompt");
    // The agent waits for the user's next word at its own prompt; what it asked before is
    // settled there.
    withdrawRequests(id);
    AgentSession::Changes changes;
    changes.status = AgentStatus::waitingInput;
    updateSession(id, changes);
  }
  if (!_transcriptWatches.empty()) armTranscriptCheck();
}

bool SessionManager::isPaneAgent(const Uuid& id, const std::optional<std::int64_t>& agentPid) {
  if (!agentPid) return true;
  if (auto record = session(id); !record || record->agent() != AgentKind::claude) return false;
  auto pane = pty(id);
  if (!pane || pane->childProcessId() <= 0) return false;
  auto& known = _paneAgents[id];
  const auto agent = paneAgentProcess(static_cast<pid_t>(*agentPid), pane->childProcessId(), known);
  if (!agent) return false;
  if (std::find(known.begin(), known.end(), *agent) == known.end()) {
    // A new agent of the pane (the user started the next one by hand): the ended ones are
    // forgotten, so their ids, once given to other processes, mean nothing here.
    std::erase_if(known, [](const AgentProcess& process) {
      const auto status = pellmoor::processStatus(process.pid);
      return !status || status->started != process.started;
    });
    known.push_back(*agent);
  }
  return true;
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

  // However the agent ended (the user left it, it crashed, it was killed), nothing it waited
  // for can be answered any more: the requests go, and with them the hook tools left waiting.
  withdrawRequests(id);
  const ossel::WireDate stamp = now();
  if (exitCode == 0) {
    // The user left the agent; the pane's login shell waits at its prompt.
    updateSession(id, [&](const AgentSession& old) {
      const AgentStatus status =
          ossel::StatusMachine::next(old.status(), ossel::AgentEvent::sessionEnded());
      if (status == old.status()) return old;
      AgentSession::Changes changes;
      changes.status = status;
      return old.updating(changes, stamp);
    });
    return;
  }

  // The pane shows the end with Relaunch, although its login shell stays for the user. An
  // agent that never got going says why in its last line.
  const bool failedToStart = elapsed < agentStartWindow || exitCode == 126 || exitCode == 127;
  log::write("pellmoor", "sessions", log::Level::error,
             "agent of " + id.toString() +
                 (failedToStart ? " failed to start (exit " : " exited (exit ") +
                 std::to_string(exitCode) + ")");
  _exited.insert(id);
  notify(Property::exited);
  std::string line;
  if (auto pane = pty(id); pane && failedToStart) {
    const auto bytes = pane->scrollback().contents();
    std::string_view output(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto marker = output.rfind("\x1b]" + std::to_string(kAgentExitOsc) + ";");
    if (marker != std::string_view::npos) output = output.substr(0, marker);
    const PaneDimensions size = pane->terminal().dimensions();
    line = size.columns > 0 && size.rows > 0 ? lastOutputLine(output, size.columns, size.rows)
                                             : lastOutputLine(output);
  }
  if (line.empty()) line = "Claude exited (" + std::to_string(exitCode) + ")";
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status =
        ossel::StatusMachine::next(old.status(), ossel::AgentEvent::processExited(exitCode));
    changes.lastMessage = ossel::FieldUpdate<std::string>::set(line);
    return old.updating(changes, stamp);
  });
}

} // namespace tavrin
