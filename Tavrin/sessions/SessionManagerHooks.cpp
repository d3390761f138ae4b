// SessionManager: hook events (status, pending requests, transcript and conversation ids), the
// answers typed into the agent's question picker, a shell pane's markers, the end of a pane's
// agent however it came, and a turn interrupted in the agent's own prompt.
#include "Common/ProcessInfo.hpp"
#include "Log/Log.hpp"
#include "Ossel/protocol/StatusMachine.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/agent/JSONValue.hpp"
#include "Tavrin/sessions/ChildProcess.hpp"
#include "Tavrin/sessions/CommandSummary.hpp"
#include "Tavrin/sessions/LaunchedAgent.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Vantrel/core/process/ChildExitWatcher.hpp"

#include <algorithm>
#include <cassert>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <vector>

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
// Tool uses without a result that a watch remembers; older ones are forgotten.
constexpr std::size_t kOpenToolUses = 64;

std::optional<std::string> stringMember(const agent::JSONValue& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An entry's or part's "type"; empty when it has none that is text.
std::string typeOf(const agent::JSONValue& object) {
  return stringMember(object, "type").value_or("");
}

bool isInterruptionEntry(std::string_view line) {
  if (line.find(kInterruptedText) == std::string_view::npos) return false;
  auto entry = agent::parseJSONValue(line);
  if (!entry || !entry->is_object() || typeOf(*entry) != "user") return false;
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
    return part.is_object() && typeOf(part) == "text" && part.contains("text") &&
           interrupted(part["text"]);
  });
}

// A transcript entry's content parts of one type.
std::vector<const agent::JSONValue*> contentParts(const agent::JSONValue& entry,
                                                  std::string_view type) {
  std::vector<const agent::JSONValue*> parts;
  auto message = entry.find("message");
  if (message == entry.end() || !message->is_object()) return parts;
  auto content = message->find("content");
  if (content == message->end() || !content->is_array()) return parts;
  for (const auto& part : *content)
    if (part.is_object() && typeOf(part) == type) parts.push_back(&part);
  return parts;
}

// What the lines appended to a transcript since the last look record.
struct TranscriptNews {
  bool interrupted = false;
  // Tool uses the watch saw that got their result, in order.
  std::vector<TranscriptToolUse> settled;
};

// The tool uses an assistant entry records.
std::vector<TranscriptToolUse> toolUsesOf(const agent::JSONValue& entry) {
  std::vector<TranscriptToolUse> uses;
  if (typeOf(entry) != "assistant") return uses;
  for (const auto* part : contentParts(entry, "tool_use")) {
    auto id = stringMember(*part, "id");
    auto name = stringMember(*part, "name");
    if (!id || !name) continue;
    auto input = part->find("input");
    uses.push_back(
        {std::move(*id), std::move(*name),
         agent::compactJSON(input != part->end() ? *input : agent::JSONValue::object())});
  }
  return uses;
}

// How far back before the watched part a tool use is looked for (one recorded just before the
// watch began, while a request for it waits).
constexpr std::size_t kToolUseLookBack = 1024 * 1024;

// The tool use with the id among the transcript's lines that end before `before`.
std::optional<TranscriptToolUse> findToolUse(const std::string& path, const std::string& id,
                                             std::uint64_t before) {
  const std::uint64_t from = before > kToolUseLookBack ? before - kToolUseLookBack : 0;
  if (before <= from) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(before - from), '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from));
  ::close(fd);
  if (n <= 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  const std::string quoted = agent::compactJSON(agent::JSONValue(id));
  // Newest line first: the use is usually just before its result.
  for (auto at = bytes.rfind(quoted); at != std::string::npos;) {
    const auto feed = bytes.rfind('\n', at);
    const auto lineStart = feed == std::string::npos ? 0 : feed + 1;
    const auto end = bytes.find('\n', at);
    if (end != std::string::npos) {
      const auto line = std::string_view(bytes).substr(lineStart, end - lineStart);
      if (auto entry = agent::parseJSONValue(line); entry && entry->is_object())
        for (auto& use : toolUsesOf(*entry))
          if (use.id == id) return use;
    }
    if (lineStart == 0) break;
    at = bytes.rfind(quoted, lineStart - 1);
  }
  return std::nullopt;
}

void readToolUses(
    std::string_view line, std::vector<TranscriptToolUse>& open, TranscriptNews& news,
    const std::function<std::optional<TranscriptToolUse>(const std::string&)>& lookBack) {
  const bool uses = line.find("\"tool_use\"") != std::string_view::npos;
  const bool results = line.find("\"tool_result\"") != std::string_view::npos;
  if (!uses && !results) return;
  auto entry = agent::parseJSONValue(line);
  if (!entry || !entry->is_object()) return;
  const std::string type = typeOf(*entry);
  if (type == "assistant" && uses) {
    for (auto& use : toolUsesOf(*entry)) {
      open.push_back(std::move(use));
      if (open.size() > kOpenToolUses) open.erase(open.begin());
    }
  } else if (type == "user" && results) {
    for (const auto* part : contentParts(*entry, "tool_result")) {
      auto id = stringMember(*part, "tool_use_id");
      if (!id) continue;
      auto use = std::find_if(open.begin(), open.end(), [&](const TranscriptToolUse& candidate) {
        return candidate.id == *id;
      });
      if (use != open.end()) {
        news.settled.push_back(std::move(*use));
        open.erase(use);
      } else if (auto earlier = lookBack(*id)) {
        news.settled.push_back(std::move(*earlier));
      }
    }
  }
}

// Reads the complete lines appended to the watched transcript since the last look.
// A result whose tool use came before the watched part is looked for there while `lookBack`.
TranscriptNews readTranscript(const std::string& path, TranscriptTailer::ReadState& state,
                              std::vector<TranscriptToolUse>& open, bool lookBack) {
  TranscriptNews news;
  const std::uint64_t before = state.offset;
  const auto earlierUse = [&](const std::string& id) -> std::optional<TranscriptToolUse> {
    if (!lookBack) return std::nullopt;
    return findToolUse(path, id, before);
  };
  TranscriptTailer::readLines(path, state, [&](std::string_view line) {
    if (isInterruptionEntry(line)) news.interrupted = true;
    readToolUses(line, open, news, earlierUse);
  });
  return news;
}

bool isRunning(const AgentProcess& process) {
  const auto status = pellmoor::processStatus(process.pid);
  return status && status->started == process.started && status->state != 'Z';
}

// The processes the agent runs now; none when it has ended.
std::optional<std::set<AgentProcess>> childrenOf(const AgentProcess& agent) {
  if (!isRunning(agent)) return std::nullopt;
  const auto ids = pellmoor::childProcesses(agent.pid);
  if (!ids) return std::nullopt;
  std::set<AgentProcess> children;
  for (const pid_t id : *ids) {
    const auto status = pellmoor::processStatus(id);
    if (status && status->parent == agent.pid && status->state != 'Z')
      children.insert({id, status->started});
  }
  return children;
}

// Our hook tool, run directly or through `sh -c`: the agent runs it for other events while it
// asks (a notification that it asks, say), so it tells nothing of an answer.
bool isHookRun(const std::vector<std::string>& arguments,
               const std::optional<std::filesystem::path>& hookTool) {
  if (!hookTool || arguments.empty()) return false;
  if (std::filesystem::path(arguments.front()).filename() == hookTool->filename()) return true;
  const std::string path = hookTool->string();
  return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
    return argument.find(path) != std::string::npos;
  });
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
  // The list's receivers hear of what this event withdrew or added once the status moved.
  const auto heldChanges = _permissions->holdChanges();

  // Only the pane's own agent sets the conversation the pane resumes: another one started
  // inside it (from the agent's own shell, `claude -p` for instance, or in a multiplexer)
  // inherits the hook environment and reports under the pane's id too. Every agent the pane
  // hears from moves its status and is followed to its end, which settles what it asked.
  const bool agentPane = _sessions.at(id).agent() == AgentKind::claude;
  const auto& agentPid = message.agentPid;
  std::optional<AgentProcess> paneAgent;
  const bool fromPaneAgent = isPaneAgent(id, agentPid, paneAgent);
  const bool launchedAgent = agentPane && fromPaneAgent;
  const std::optional<AgentProcess> otherAgent =
      launchedAgent
          ? std::nullopt
          : followShellAgent(id, agentPid, agentPane ? _visitingAgents[id] : _paneAgents[id]);
  // The agent the event is about: its events settle only its own requests.
  const std::optional<AgentProcess> from = launchedAgent ? paneAgent : otherAgent;
  const bool followed = launchedAgent || otherAgent.has_value();
  // The launched agent has started: its end is no failed start, however soon it comes.
  if (auto started = _agentStarts.find(id); started != _agentStarts.end() && fromPaneAgent)
    started->second.reported = true;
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
  // one of its sub-agents, went on without waiting: what it waited for is handed back. Another
  // agent reporting to the same pane (one started in the background, say) keeps its own.
  const bool held = reply != nullptr;
  if (reply) {
    if (auto record = session(id))
      handlePermissionHook(event, *record, std::move(reply), from, followed);
  } else if (event.agentEvent && event.kind != HookEventKind::notification) {
    withdrawAgentRequests(id, from);
  }

  // Another agent of an agent pane whose launched agent still runs (`claude -p` from the
  // agent's own shell tool, one in a multiplexer) shows what it asks, but leaves the pane's
  // status, mode and message to the pane's own agent otherwise.
  const bool beside = agentPane && !launchedAgent && _agentStarts.contains(id);
  if (beside && !held) {
    auto record = session(id);
    if (event.agentEvent && record && record->status() == AgentStatus::waitingPermission &&
        !_permissions->shownRequest(id)) {
      AgentSession::Changes changes;
      changes.status =
          ossel::StatusMachine::next(record->status(), ossel::AgentEvent::permissionResolved());
      updateSession(id, changes);
    }
    if (otherAgent) watchForInterruption(id, from, false, event.transcriptPath);
    return;
  }

  if (event.permissionMode && !beside) {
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
  // A request another agent of the pane still waits on keeps the pane waiting for the user.
  const bool othersWait = _permissions->shownRequest(id).has_value();
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status = ossel::StatusMachine::next(old.status(), agentEvent);
    const bool waited =
        old.status() == AgentStatus::waitingPermission || old.status() == AgentStatus::waitingInput;
    if (othersWait && waited && changes.status != AgentStatus::waitingPermission)
      changes.status = old.status();
    if (summary) changes.lastMessage = ossel::FieldUpdate<std::string>::set(*summary);
    return old.updating(changes, stamp);
  });
  // What the agent asked or said leaves with it (see agentMessageLeaves).
  if (summary) _agentMessages[id] = *summary;
  if (event.kind == HookEventKind::stop && refreshGitBranch) refreshGitBranch(id);
  const bool fromNow = event.kind == HookEventKind::userPromptSubmit;
  if (launchedAgent)
    watchForInterruption(id, from, fromNow, transcriptPath(id));
  else if (otherAgent)
    watchForInterruption(id, from, fromNow, event.transcriptPath);
}

bool SessionManager::holdsTerminal(const Uuid& id, const PermissionBroker::Pending& request) const {
  const auto pane = pty(id);
  if (!pane || pane->childProcessId() <= 0) return false;
  // The pane's shell has the pane's terminal as its controlling one.
  const auto shell = pellmoor::processStatus(pane->childProcessId());
  if (!shell || shell->terminalGroup <= 0) return false;
  const auto requested = _requestedToolUses.find(request.id);
  if (requested == _requestedToolUses.end()) return false;
  if (const auto& agent = requested->second.agent) {
    const auto status = pellmoor::processStatus(agent->pid);
    return status && status->started == agent->started && status->group == shell->terminalGroup;
  }
  // An agent pane's launched agent whose process its hook tool did not name: the keys reach it
  // while the shell, which runs it, is not at its own prompt.
  const auto record = _sessions.find(id);
  return record != _sessions.end() && record->second.agent() == AgentKind::claude &&
         requested->second.followed && shell->terminalGroup != shell->group;
}

void SessionManager::watchForInterruption(const Uuid& id, const std::optional<AgentProcess>& agent,
                                          bool fromNow, const std::optional<std::string>& path) {
  auto record = session(id);
  if (!record || !path || !isWorking(record->status())) return;
  auto [watch, added] = _transcriptWatches.try_emplace({id, agent});
  // What the transcript held before the watch (or a new prompt) began is an older turn's.
  if (added || fromNow || watch->second.path != *path)
    watch->second = TranscriptWatch{*path, TranscriptTailer::ReadState::fromEndOf(*path), {}};
  armTranscriptCheck();
}

void SessionManager::armCheck(bool& armed, std::chrono::nanoseconds after,
                              void (SessionManager::*check)()) {
  if (armed) return;
  armed = true;
  const std::weak_ptr<int> alive = _alive;
  _mainThread.asyncAfter(after, [this, alive, &armed, check] {
    if (alive.expired()) return;
    armed = false;
    (this->*check)();
  });
}

void SessionManager::armTranscriptCheck() {
  armCheck(_transcriptCheckArmed, interruptionCheck, &SessionManager::checkTranscripts);
}

void SessionManager::checkTranscripts() {
  using WatchKey = std::pair<Uuid, std::optional<AgentProcess>>;
  std::vector<WatchKey> interrupted;
  std::vector<std::tuple<WatchKey, std::vector<TranscriptToolUse>, std::vector<TranscriptToolUse>>>
      settled;
  for (auto it = _transcriptWatches.begin(); it != _transcriptWatches.end();) {
    const Uuid& id = it->first.first;
    auto record = session(id);
    if (!record || !isWorking(record->status())) {
      it = _transcriptWatches.erase(it);
      continue;
    }
    auto& watch = it->second;
    const bool waits = _permissions->shownRequest(id).has_value();
    auto news = readTranscript(watch.path, watch.read, watch.openToolUses, waits);
    if (!news.settled.empty())
      settled.emplace_back(it->first, std::move(news.settled), watch.openToolUses);
    if (news.interrupted) interrupted.push_back(it->first);
    ++it;
  }
  // A request the agent settled in its own prompt (a rejection, with or without a word for the
  // agent): the agent has its answer and goes on; the request leaves with its hook tool.
  for (const auto& [key, uses, open] : settled)
    for (const TranscriptToolUse& use : uses) toolUseSettled(key.first, key.second, use, open);
  const auto heldChanges = _permissions->holdChanges();
  for (const auto& key : interrupted) {
    const Uuid& id = key.first;
    _transcriptWatches.erase(key);
    log::write("pellmoor", "sessions", log::Level::info,
               "turn of " + id.toString() + " interrupted in the agent's prompt");
    // The agent waits for the user's next word at its own prompt; what it asked before is
    // settled there. Another agent's request still waits for the user too.
    withdrawAgentRequests(id, key.second);
    auto record = session(id);
    if (record && record->status() == AgentStatus::waitingPermission &&
        _permissions->shownRequest(id))
      continue;
    AgentSession::Changes changes;
    changes.status = AgentStatus::waitingInput;
    updateSession(id, changes);
  }
  if (!_transcriptWatches.empty()) armTranscriptCheck();
}

void SessionManager::forgetTranscriptWatches(const Uuid& id) {
  std::erase_if(_transcriptWatches, [&](const auto& entry) { return entry.first.first == id; });
}

std::optional<AgentProcess> SessionManager::requestOwner(const std::string& requestId) const {
  const auto requested = _requestedToolUses.find(requestId);
  if (requested == _requestedToolUses.end()) return std::nullopt;
  return requested->second.agent;
}

bool SessionManager::followsAgentOf(const PermissionBroker::Pending& pending) const {
  // An agent pane's launched agent reports its end; any other agent is followed only when its
  // process is known.
  const auto record = _sessions.find(pending.sessionId);
  if (record == _sessions.end()) return false;
  const auto requested = _requestedToolUses.find(pending.id);
  if (requested == _requestedToolUses.end()) return record->second.agent() == AgentKind::claude;
  return requested->second.followed;
}

void SessionManager::withdrawAgentRequests(const Uuid& id,
                                           const std::optional<AgentProcess>& agent) {
  std::vector<std::string> its;
  for (const auto& pending : _permissions->pending())
    if (pending.sessionId == id && requestOwner(pending.id) == agent) its.push_back(pending.id);
  const bool outer = _withdrawingRequests;
  _withdrawingRequests = true;
  for (const auto& request : its) _permissions->withdraw(request);
  _withdrawingRequests = outer;
}

void SessionManager::toolUseSettled(const Uuid& id, const std::optional<AgentProcess>& agent,
                                    const TranscriptToolUse& use,
                                    const std::vector<TranscriptToolUse>& open) {
  // The request for this tool use: the one that names it, else one for the same tool and
  // input, else the only one for the tool while no other use of it waits for its result.
  const bool onlyUseOfTool =
      std::none_of(open.begin(), open.end(),
                   [&](const TranscriptToolUse& other) { return other.tool == use.tool; });
  std::optional<std::string> found;
  std::vector<std::string> sameTool;
  for (const auto& pending : _permissions->pending()) {
    if (pending.sessionId != id) continue;
    auto requested = _requestedToolUses.find(pending.id);
    if (requested == _requestedToolUses.end()) continue;
    const RequestedToolUse& request = requested->second;
    // Another agent's transcript says nothing of this one's requests.
    if (request.agent != agent) continue;
    if (request.toolUseId) {
      if (*request.toolUseId != use.id) continue;
      found = pending.id;
      break;
    }
    if (request.tool != use.tool) continue;
    if (request.input == use.input && !found) found = pending.id;
    sameTool.push_back(pending.id);
  }
  if (!found && onlyUseOfTool && sameTool.size() == 1) found = sameTool.front();
  if (!found) return;
  log::write("pellmoor", "sessions", log::Level::info,
             "request of " + id.toString() + " settled in the agent's prompt",
             {{"session", id.toString()}, {"tool", use.tool}});
  _permissions->withdraw(*found);
}

void SessionManager::watchPromptAnswer(const PermissionBroker::Pending& pending) {
  // An agent whose process is not known cannot be looked at: its next hook or its transcript
  // settles the request.
  const auto agent = requestOwner(pending.id);
  if (!agent) return;
  auto children = childrenOf(*agent);
  if (!children) return;
  // What it runs already, for another request or still from an earlier answer, is no answer to
  // this one.
  _promptedAgents[{pending.sessionId, *agent}].merge(*children);
  armPromptAnswerCheck();
}

void SessionManager::armPromptAnswerCheck() {
  armCheck(_promptAnswerCheckArmed, promptAnswerCheck, &SessionManager::checkPromptAnswers);
}

void SessionManager::checkPromptAnswers() {
  const auto& hookTool = _paths.helperToolURL();
  std::vector<std::pair<Uuid, std::string>> answered;
  for (auto it = _promptedAgents.begin(); it != _promptedAgents.end();) {
    const auto& [id, agent] = it->first;
    // The agent's prompt shows its oldest request.
    std::optional<std::string> asked;
    for (const auto& pending : _permissions->pending()) {
      if (pending.sessionId == id && pending.inTerminal && !pending.hasQuestions() &&
          requestOwner(pending.id) == agent) {
        asked = pending.id;
        break;
      }
    }
    // Nothing asked there any more, or the agent ended: its end settles what it asked.
    const auto children = asked ? childrenOf(agent) : std::nullopt;
    if (!children) {
      it = _promptedAgents.erase(it);
      continue;
    }
    auto& known = it->second;
    std::optional<std::vector<std::string>> agentArguments;
    bool acted = false;
    for (const AgentProcess& child : *children) {
      if (known.contains(child)) continue;
      const auto arguments = pellmoor::processArguments(child.pid);
      if (!arguments) continue;
      if (!agentArguments) agentArguments = pellmoor::processArguments(agent.pid);
      // Until it runs a program of its own a new child has no arguments, then its parent's: it
      // is looked at again next time.
      if (arguments->empty() || arguments == agentArguments) continue;
      known.insert(child);
      if (!isHookRun(*arguments, hookTool)) acted = true;
    }
    if (acted) answered.emplace_back(id, *asked);
    ++it;
  }
  const auto heldChanges = _permissions->holdChanges();
  for (const auto& [id, request] : answered) {
    log::write("pellmoor", "sessions", log::Level::info,
               "request of " + id.toString() + " answered in the agent's prompt: the agent went on",
               {{"session", id.toString()}});
    _permissions->withdraw(request);
  }
  if (!_promptedAgents.empty()) armPromptAnswerCheck();
}

void SessionManager::watchAdoptedAgent(const Uuid& id, const AgentProcess& agent) {
  const std::weak_ptr<int> alive = _alive;
  auto exited = [this, alive, id, agent, mainThread = _sharedMainThread] {
    mainThread->async([this, alive, id, agent] {
      if (!alive.expired()) adoptedAgentExited(id, agent);
    });
  };
  const int fd = processExitDescriptor(agent.pid);
  if (fd >= 0) {
    // The id may have gone to another process before the descriptor was opened.
    if (!isRunning(agent)) {
      ::close(fd);
      exited();
      return;
    }
    if (vantrel::ChildExitWatcher::shared().watch(fd, [fd, exited] {
          ::close(fd);
          exited();
        }))
      return;
    ::close(fd);
  }
  // No exit notification here: the process is looked at on a period instead.
  _mainThread.asyncAfter(interruptionCheck, [this, alive, id, agent] {
    if (alive.expired()) return;
    const auto follows = [&](const std::map<Uuid, std::vector<AgentProcess>>& lists) {
      const auto known = lists.find(id);
      return known != lists.end() &&
             std::find(known->second.begin(), known->second.end(), agent) != known->second.end();
    };
    if (!follows(_paneAgents) && !follows(_visitingAgents)) return;
    if (isRunning(agent))
      watchAdoptedAgent(id, agent);
    else
      adoptedAgentExited(id, agent);
  });
}

void SessionManager::adoptedAgentExited(const Uuid& id, const AgentProcess& agent) {
  // Only an agent the pane still follows: a pane closed or launched again meanwhile forgot it,
  // and so did a pane whose next agent came.
  const auto forget = [&](std::map<Uuid, std::vector<AgentProcess>>& lists) {
    auto known = lists.find(id);
    if (known == lists.end()) return false;
    auto it = std::find(known->second.begin(), known->second.end(), agent);
    if (it == known->second.end()) return false;
    known->second.erase(it);
    return true;
  };
  const bool own = forget(_paneAgents);
  const bool visiting = !own && forget(_visitingAgents);
  if (!own && !visiting) return;
  log::write("pellmoor", "sessions", log::Level::info,
             "agent " + std::to_string(agent.pid) + " of " + id.toString() + " ended",
             {{"session", id.toString()}});
  const auto heldChanges = _permissions->holdChanges();
  auto record = session(id);
  if (record && record->agent() != AgentKind::claude) {
    shellAgentExited(id, agent);
    return;
  }
  if (visiting) {
    // Another agent of an agent pane: what it asked goes; the pane's own agent, still running,
    // goes on with its own status, and an ended one left the pane to its shell.
    withdrawAgentRequests(id, agent);
    _transcriptWatches.erase({id, agent});
    if (_permissions->shownRequest(id) || !record) return;
    if (!_agentStarts.contains(id)) {
      applyAgentEnd(id, now());
    } else if (record->status() == AgentStatus::waitingPermission) {
      AgentSession::Changes changes;
      changes.status =
          ossel::StatusMachine::next(record->status(), ossel::AgentEvent::permissionResolved());
      updateSession(id, changes);
    }
    return;
  }
  // As for the launched agent: nothing it waited for can be answered any more. The pane's
  // shell is the user's, with the prompt the agent returned to; the pane is not ended. Another
  // agent of the pane that still asks keeps its request, and the pane its wait.
  withdrawAgentRequests(id, agent);
  _transcriptWatches.erase({id, agent});
  if (_permissions->shownRequest(id)) return;
  applyAgentEnd(id, now());
}

std::optional<AgentProcess>
SessionManager::followShellAgent(const Uuid& id, const std::optional<std::int64_t>& agentPid,
                                 std::vector<AgentProcess>& known) {
  auto pane = pty(id);
  if (!agentPid || *agentPid <= 1 || *agentPid == ::getpid() || !pane ||
      pane->childProcessId() <= 0)
    return std::nullopt;
  // Any agent that reports to the pane, whatever its parent (the pane's shell, a multiplexer's
  // server that inherited the pane's hook environment, none after setsid or a double fork): the
  // pane shows all their requests. Its start time tells it from a later process given its id.
  const auto status = pellmoor::processStatus(static_cast<pid_t>(*agentPid));
  if (!status || status->state == 'Z') {
    // An agent that reports on its way out may be gone by now: one the pane follows stays its.
    for (const AgentProcess& process : known)
      if (process.pid == *agentPid) return process;
    return std::nullopt;
  }
  const AgentProcess agent{static_cast<pid_t>(*agentPid), status->started};
  if (std::find(known.begin(), known.end(), agent) != known.end()) return agent;
  endAgentsGone(id, known);
  known.push_back(agent);
  watchAdoptedAgent(id, agent);
  return agent;
}

void SessionManager::endAgentsGone(const Uuid& id, const std::vector<AgentProcess>& known) {
  std::vector<AgentProcess> gone;
  std::copy_if(known.begin(), known.end(), std::back_inserter(gone),
               [](const AgentProcess& process) { return !isRunning(process); });
  for (const AgentProcess& process : gone) adoptedAgentExited(id, process);
}

void SessionManager::shellAgentExited(const Uuid& id, const AgentProcess& agent) {
  // What this agent asked can no longer be answered; another agent of the pane keeps its own.
  const auto& known = _paneAgents[id];
  const bool lastAgent = std::none_of(known.begin(), known.end(), isRunning);
  std::vector<std::string> asked;
  for (const auto& pending : _permissions->pending()) {
    if (pending.sessionId != id) continue;
    const bool its = requestOwner(pending.id) == agent;
    if (its || lastAgent) asked.push_back(pending.id);
  }
  const bool outer = _withdrawingRequests;
  _withdrawingRequests = true;
  for (const auto& request : asked) _permissions->withdraw(request);
  _withdrawingRequests = outer;
  _transcriptWatches.erase({id, agent});
  if (!lastAgent) {
    // Its turn ended with it: the pane waits for the user only while another agent's request
    // does.
    auto record = session(id);
    if (record && record->status() == AgentStatus::waitingPermission &&
        !_permissions->shownRequest(id)) {
      AgentSession::Changes changes;
      changes.status =
          ossel::StatusMachine::next(record->status(), ossel::AgentEvent::permissionResolved());
      updateSession(id, changes);
    }
    return;
  }
  forgetTranscriptWatches(id);
  // The pane is the shell's again: busy while the command that ran the agent has not finished
  // (its end marker then tells how it went), else at its prompt.
  auto record = session(id);
  if (!record) return;
  const auto command = _runningCommands.find(id);
  AgentSession::Changes changes;
  if (command != _runningCommands.end()) {
    changes.status =
        ossel::StatusMachine::next(record->status(), ossel::AgentEvent::commandStarted());
    changes.lastMessage =
        command->second.command
            ? ossel::FieldUpdate<std::string>::set("$ " + *command->second.command)
            : ossel::FieldUpdate<std::string>::clear();
    _agentMessages.erase(id);
  } else {
    if (record->status() == AgentStatus::running ||
        record->status() == AgentStatus::waitingPermission ||
        record->status() == AgentStatus::waitingInput)
      changes.status =
          ossel::StatusMachine::next(record->status(), ossel::AgentEvent::sessionEnded());
    if (agentMessageLeaves(id, *record))
      changes.lastMessage = ossel::FieldUpdate<std::string>::clear();
  }
  updateSession(id, changes);
}

bool SessionManager::agentMessageLeaves(const Uuid& id, const AgentSession& record) {
  auto said = _agentMessages.find(id);
  if (said == _agentMessages.end()) return false;
  const bool its = record.lastMessage() == said->second;
  _agentMessages.erase(said);
  return its;
}

void SessionManager::applyAgentEnd(const Uuid& id, const ossel::WireDate& at) {
  auto record = session(id);
  if (!record) return;
  // What the ended agent last asked or said is no longer the pane's news.
  const bool clearMessage = agentMessageLeaves(id, *record);
  updateSession(id, [&](const AgentSession& old) {
    const AgentStatus status =
        ossel::StatusMachine::next(old.status(), ossel::AgentEvent::sessionEnded());
    if (status == old.status() && !clearMessage) return old;
    AgentSession::Changes changes;
    changes.status = status;
    if (clearMessage) changes.lastMessage = ossel::FieldUpdate<std::string>::clear();
    return old.updating(changes, at);
  });
}

bool SessionManager::isPaneAgent(const Uuid& id, const std::optional<std::int64_t>& agentPid,
                                 std::optional<AgentProcess>& process) {
  process.reset();
  if (!agentPid) return true;
  if (auto record = session(id); !record || record->agent() != AgentKind::claude) return false;
  auto pane = pty(id);
  if (!pane || pane->childProcessId() <= 0) return false;
  auto& known = _paneAgents[id];
  const auto agent = paneAgentProcess(static_cast<pid_t>(*agentPid), pane->childProcessId(), known);
  if (!agent) return false;
  if (std::find(known.begin(), known.end(), *agent) == known.end()) {
    // A new agent of the pane (the user started the next one by hand): the ended ones end
    // first, so their ids, once given to other processes, mean nothing here.
    endAgentsGone(id, std::vector<AgentProcess>(known));
    _paneAgents[id].push_back(*agent);
    // The launched agent's end is reported by the launch command; a later one's is watched.
    if (!_agentStarts.contains(id)) watchAdoptedAgent(id, *agent);
  }
  process = agent;
  return true;
}

void SessionManager::handlePermissionHook(const agent::ClaudeHookEvent& event,
                                          const AgentSession& session,
                                          std::shared_ptr<agent::HookReply> reply,
                                          const std::optional<AgentProcess>& agent, bool followed) {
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
  _requestedToolUses[pending.id] =
      RequestedToolUse{pending.tool, event.toolUseId, event.requestInput, agent, followed};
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
  switch (marker.kind) {
  case ShellMarker::Kind::commandStarted:
    startShellLine(id, marker.command);
    return;
  case ShellMarker::Kind::commandFinished:
    finishShellLine(id, marker.exitCode);
    return;
  case ShellMarker::Kind::commandEnded:
    finishShellLine(id, std::nullopt);
    return;
  case ShellMarker::Kind::editingInLine:
    if (auto line = _runningCommands.find(id); line != _runningCommands.end()) {
      line->second.editingInLine = true;
      stopWatchingShell(id);
    }
    return;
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
  const auto elapsed = _mainThread.now() - started->second.launched;
  const bool reported = started->second.reported;
  _agentStarts.erase(started);

  // However the agent ended (the user left it, it crashed, it was killed), nothing it waited
  // for can be answered any more: the requests go, and with them the hook tools left waiting.
  const auto heldChanges = _permissions->holdChanges();
  withdrawRequests(id);
  const ossel::WireDate stamp = now();
  if (exitCode == 0) {
    // The user left the agent; the pane's login shell waits at its prompt.
    applyAgentEnd(id, stamp);
    return;
  }

  // The pane shows the end with Relaunch, although its login shell stays for the user. An
  // agent that never got going says why in its last line; one that sent a hook, or that a
  // signal ended (the shell reports 128 and the signal's number), had started.
  const bool endedBySignal = exitCode > 128;
  const bool failedToStart = !reported && !endedBySignal &&
                             (elapsed < agentStartWindow || exitCode == 126 || exitCode == 127);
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
  _agentMessages.erase(id);
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status =
        ossel::StatusMachine::next(old.status(), ossel::AgentEvent::processExited(exitCode));
    changes.lastMessage = ossel::FieldUpdate<std::string>::set(line);
    return old.updating(changes, stamp);
  });
}

} // namespace tavrin
