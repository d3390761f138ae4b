// SessionManager: a shell pane's lines. The shell's hooks report where a line starts and ends
// (with its status, or without one); where a line's end is never reported (the user's set-up
// took the hooks away), the manager itself sees the shell wait at its prompt again and ends the
// line without a status.
#include "Log/Log.hpp"
#include "Ossel/protocol/StatusMachine.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/sessions/CommandSummary.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

namespace tavrin {

using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;
namespace log = pellmoor::log;

void SessionManager::startShellLine(const Uuid& id, const std::optional<std::string>& command) {
  // A line still open when the next one starts ended unreported: its status is not known.
  if (auto open = _runningCommands.find(id); open != _runningCommands.end()) {
    const RunningCommand line = open->second;
    _runningCommands.erase(open);
    showShellLineEnd(id, line, std::nullopt);
  }
  _closedCommands.erase(id);
  _runningCommands[id] = RunningCommand{command, _mainThread.now()};
  // A command the user runs beside an agent that asks (one sent to the background, say) does
  // not hide the request: the pane keeps waiting for the user.
  const bool asks = _permissions->shownRequest(id).has_value();
  const ossel::WireDate stamp = now();
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status = ossel::StatusMachine::next(old.status(), ossel::AgentEvent::commandStarted());
    changes.lastMessage = command ? ossel::FieldUpdate<std::string>::set("$ " + *command)
                                  : ossel::FieldUpdate<std::string>::clear();
    if (asks && old.status() == AgentStatus::waitingPermission) changes.status = old.status();
    return old.updating(changes, stamp);
  });
  watchShellLine(id);
}

void SessionManager::finishShellLine(const Uuid& id, std::optional<std::int32_t> exitCode) {
  stopWatchingShell(id);
  if (auto open = _runningCommands.find(id); open != _runningCommands.end()) {
    const RunningCommand line = open->second;
    _runningCommands.erase(open);
    showShellLineEnd(id, line, exitCode);
    return;
  }
  // The status of a line ended here before (a `read -e` in it looked like the prompt) is its
  // real end, and is shown.
  auto closed = _closedCommands.find(id);
  if (closed == _closedCommands.end()) return;
  const RunningCommand line = closed->second;
  _closedCommands.erase(closed);
  if (exitCode) showShellLineEnd(id, line, exitCode);
}

void SessionManager::showShellLineEnd(const Uuid& id, const RunningCommand& line,
                                      std::optional<std::int32_t> exitCode) {
  const auto elapsed = _mainThread.now() - line.started;
  const bool longRunning = elapsed >= longRunningCommand;
  const ossel::AgentEvent event = exitCode
                                      ? ossel::AgentEvent::commandFinished(*exitCode, longRunning)
                                      : ossel::AgentEvent::commandEnded();
  // Without a status the pane shows the plain shell.
  const auto message =
      exitCode ? ossel::FieldUpdate<std::string>::set(commandSummary(
                     line.command, *exitCode, std::chrono::duration<double>(elapsed).count()))
               : ossel::FieldUpdate<std::string>::clear();
  const bool asks = _permissions->shownRequest(id).has_value();
  const ossel::WireDate stamp = now();
  updateSession(id, [&](const AgentSession& old) {
    AgentSession::Changes changes;
    changes.status = ossel::StatusMachine::next(old.status(), event);
    changes.lastMessage = message;
    if (asks && old.status() == AgentStatus::waitingPermission) changes.status = old.status();
    return old.updating(changes, stamp);
  });
}

void SessionManager::closeUnreportedLine(const Uuid& id) {
  auto open = _runningCommands.find(id);
  if (open == _runningCommands.end()) return;
  const RunningCommand line = open->second;
  _runningCommands.erase(open);
  _closedCommands[id] = line;
  log::write("pellmoor", "sessions", log::Level::info,
             "shell waits at its prompt: its line ended without a status",
             {{"session", id.toString()}});
  showShellLineEnd(id, line, std::nullopt);
  // The folder no hook reported, as the shell's process shows it.
  auto pane = pty(id);
  auto folder = pane ? pane->childFolder() : std::nullopt;
  auto record = session(id);
  if (!folder || !record || !ossel::text::isValidUtf8(*folder) || record->cwd() == *folder) return;
  AgentSession::Changes changes;
  changes.cwd = *folder;
  updateSession(id, changes);
  save();
}

void SessionManager::watchShellLine(const Uuid& id) {
  ShellWatch& watch = _shellWatches[id];
  watch.editingLooks = 0;
  if (!watch.scheduled) scheduleShellLook(id);
}

void SessionManager::shellPrinted(const Uuid& id) {
  auto watch = _shellWatches.find(id);
  if (watch != _shellWatches.end() && watch->second.awaitsOutput) scheduleShellLook(id);
}

void SessionManager::scheduleShellLook(const Uuid& id) {
  ShellWatch& watch = _shellWatches[id];
  watch.scheduled = true;
  watch.awaitsOutput = false;
  const std::weak_ptr<int> alive = _alive;
  watch.look = _mainThread.asyncAfter(shellLookInterval, [this, alive, id] {
    if (!alive.expired()) lookAtShell(id);
  });
}

void SessionManager::lookAtShell(const Uuid& id) {
  auto watch = _shellWatches.find(id);
  if (watch == _shellWatches.end()) return;
  watch->second.scheduled = false;
  const auto line = _runningCommands.find(id);
  const auto pane = pty(id);
  if (line == _runningCommands.end() || line->second.editingInLine || !pane ||
      _exited.contains(id)) {
    _shellWatches.erase(watch);
    return;
  }
  switch (pane->shellActivity()) {
  case ShellActivity::gone: // its exit settles the line
    _shellWatches.erase(watch);
    return;
  case ShellActivity::elsewhere:
    // Nothing to look at until the shell takes the terminal back and draws its prompt.
    watch->second.editingLooks = 0;
    watch->second.awaitsOutput = true;
    return;
  case ShellActivity::busy:
    watch->second.editingLooks = 0;
    break;
  case ShellActivity::editing:
    // Waiting once may be a moment between two commands; waiting at two looks, with every
    // byte it printed before read (an end it reported arrives first), it is at its prompt.
    if (++watch->second.editingLooks >= 2 && pane->outputSettled()) {
      _shellWatches.erase(watch);
      closeUnreportedLine(id);
      return;
    }
    break;
  }
  scheduleShellLook(id);
}

void SessionManager::stopWatchingShell(const Uuid& id) {
  auto watch = _shellWatches.find(id);
  if (watch == _shellWatches.end()) return;
  watch->second.look.cancel();
  _shellWatches.erase(watch);
}

void SessionManager::forgetShellLines(const Uuid& id) {
  stopWatchingShell(id);
  _runningCommands.erase(id);
  _closedCommands.erase(id);
}

} // namespace tavrin
