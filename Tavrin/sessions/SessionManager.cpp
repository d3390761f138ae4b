// SessionManager: state, the update path, queries, saving and the pane handlers.
#include "Tavrin/sessions/SessionManager.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/StatusMachine.hpp"
#include "Tavrin/sessions/HeadlessPaneTerminal.hpp"
#include "Tavrin/sessions/SnapshotWriter.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>

namespace tavrin {

using ossel::AgentKind;
using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;
namespace log = pellmoor::log;

namespace {

void logSessions(log::Level level, const std::string& message) {
  log::write("pellmoor", "sessions", level, message);
}

// The statuses that mark a workspace unread when a pane enters one of them out of the user's
// sight; running and idle do not.
bool needsAttention(AgentStatus status) {
  return status == AgentStatus::waitingPermission || status == AgentStatus::waitingInput ||
         status == AgentStatus::done || status == AgentStatus::error;
}

// Whether typed input answers a choice in the agent's prompt: Return, or an option's digit.
bool answersPrompt(std::span<const std::uint8_t> bytes) {
  // A digit counts only when it is the whole input. "2" answers, "12" does not, and "12\r" does
  // through its Return below.
  if (bytes.size() == 1 && bytes[0] >= '1' && bytes[0] <= '9') return true;
  return std::find_if(bytes.begin(), bytes.end(),
                      [](std::uint8_t b) { return b == '\r' || b == '\n'; }) != bytes.end();
}

} // namespace

SessionManager::SessionManager(vantrel::Executor& mainThread, AppPaths paths)
    : _mainThread(mainThread),
      _sharedMainThread(std::make_shared<vantrel::ClosableExecutor>(mainThread)),
      _permissions(std::make_unique<PermissionBroker>(mainThread)), _paths(std::move(paths)),
      _store(_paths.workspacesFile()), _writer(std::make_unique<SnapshotWriter>()),
      _wallClock([] { return std::chrono::system_clock::now(); }) {
  // The broker lives inside the manager, so its calls find the manager alive.
  _permissions->requested.connect(
      [this](const PermissionBroker::Pending& pending) { onPermissionRequest(pending); });
  // A request that leaves the broker comes back through permissionLeft, which moves the pane's
  // status on.
  _permissions->resolved.connect(
      [this](const PermissionBroker::Pending& pending) { permissionLeft(pending); });
  _permissions->onTerminalAnswer = [this](const PermissionBroker::Pending& pending,
                                          const PermissionBroker::Steps& steps) {
    onTerminalAnswer(pending, steps);
  };
  _permissions->promptFollowed = [this](const PermissionBroker::Pending& pending) {
    return followsAgentOf(pending);
  };
  _permissions->leftToPrompt.connect(
      [this](const PermissionBroker::Pending& pending) { watchPromptAnswer(pending); });
}

SessionManager::~SessionManager() {
  // The order matters. A snapshot still queued on the main loop would be skipped once the manager
  // is gone, so it is handed over and waited for here, before the writer is finished.
  flushSaves();
  _writer->finish();
  // Children's threads may still report after the manager, and the loop it posts to, are gone.
  _sharedMainThread->close();
}

// ----- Signals -----------------------------------------------------------------------------------

void SessionManager::notify(Property property) {
  changed.notify(property);
}

void SessionManager::onPermissionRequest(const PermissionBroker::Pending& pending) {
  permissionRequested.notify(pending);
}

void SessionManager::permissionLeft(const PermissionBroker::Pending& pending) {
  // Answered by us, or settled in the agent's own prompt: either way the agent goes on, so the
  // pane does not wait for its next hook to stop showing the request. (A hook tool that hung up
  // leaves its request listed: the agent still asks.)
  _requestedToolUses.erase(pending.id);
  // The status stays as it is while withdrawRequests runs, and also while the pane has another
  // request to show: it is then still waiting.
  if (_withdrawingRequests || _permissions->shownRequest(pending.sessionId)) return;
  auto record = session(pending.sessionId);
  if (!record) return;
  // waitingInput counts only for a request with questions. For another request it means that the
  // pane has moved on to something else, which this answer must not overwrite.
  const bool waiting = record->status() == AgentStatus::waitingPermission ||
                       (pending.hasQuestions() && record->status() == AgentStatus::waitingInput);
  if (!waiting) return;
  AgentSession::Changes changes;
  changes.status =
      ossel::StatusMachine::next(record->status(), ossel::AgentEvent::permissionResolved());
  updateSession(pending.sessionId, changes);
}

void SessionManager::withdrawRequests(const Uuid& sessionId) {
  // The caller sets the pane's status itself.
  const bool outer = _withdrawingRequests;
  // permissionLeft reads this flag when the broker reports the cancelled requests. The former
  // value is put back afterwards, so a nested call does not clear the flag for the outer one.
  _withdrawingRequests = true;
  _permissions->cancelSession(sessionId);
  _withdrawingRequests = outer;
}

// ----- State ------------------------------------------------------------------------------------

void SessionManager::setWorkspaces(std::vector<Workspace> workspaces) {
  // Setting an equal value raises no signal; the setters for folders, collapsed folders, closed
  // workspaces and remote sizes keep the same rule. None of them asks for a save.
  if (workspaces == _workspaces) return;
  _workspaces = std::move(workspaces);
  notify(Property::workspaces);
}

std::optional<AgentSession> SessionManager::session(const Uuid& id) const {
  auto it = _sessions.find(id);
  if (it == _sessions.end()) return std::nullopt;
  // A copy: later updates do not show in it, and changing it changes nothing here. Changes go
  // through updateSession.
  return it->second;
}

void SessionManager::setFolders(std::vector<ossel::WorkspaceFolder> folders) {
  if (folders == _folders) return;
  _folders = std::move(folders);
  notify(Property::folders);
}

void SessionManager::setCollapsedFolderIds(std::set<Uuid> ids) {
  if (ids == _collapsedFolderIds) return;
  _collapsedFolderIds = std::move(ids);
  notify(Property::collapsedFolderIds);
}

void SessionManager::setSelectedWorkspaceId(std::optional<Uuid> id) {
  assert(_mainThread.isCurrent());
  if (id != _selectedWorkspaceId) {
    // Set before the waiting panes start, so whatever runs during their start already sees the new
    // selection. Observers hear of it after the panes were asked to start.
    _selectedWorkspaceId = id;
    // A restored workspace shown before its turn: its panes run when the window shows them.
    if (id) startWaitingPanesOf(*id);
    notify(Property::selectedWorkspaceId);
  }
  // Runs even when the selection did not change, so selecting the current workspace again still
  // clears its unread mark.
  selectedWorkspaceDidChange();
}

void SessionManager::selectedWorkspaceDidChange() {
  auto selected = selectedWorkspace();
  if (selected && selected->isUnread) setUnread(selected->id, false);
}

void SessionManager::setRecentlyClosed(std::vector<ClosedWorkspace> entries) {
  if (entries == _recentlyClosed) return;
  _recentlyClosed = std::move(entries);
  notify(Property::recentlyClosed);
}

void SessionManager::setRemoteSizes(std::map<Uuid, PaneDimensions> sizes) {
  if (sizes == _remoteSizes) return;
  _remoteSizes = std::move(sizes);
  notify(Property::remoteSizes);
}

std::optional<std::string> SessionManager::transcriptPath(const Uuid& id) const {
  auto it = _transcriptPaths.find(id);
  if (it == _transcriptPaths.end()) return std::nullopt;
  return it->second;
}

void SessionManager::setTranscriptPath(const Uuid& id, std::string path) {
  // Only the map changes: no signal and no save. The path reaches the file with the next snapshot,
  // through savedPane.
  _transcriptPaths[id] = std::move(path);
}

std::optional<std::string> SessionManager::claudeSessionId(const Uuid& id) const {
  auto it = _claudeSessionIds.find(id);
  if (it == _claudeSessionIds.end()) return std::nullopt;
  return it->second;
}

void SessionManager::setClaudeSessionId(const Uuid& id, std::string conversationId) {
  // Like the transcript path, this is stored without a signal or a save and read back by
  // savedPane.
  _claudeSessionIds[id] = std::move(conversationId);
}

// ----- Pane records ------------------------------------------------------------------------------

void SessionManager::updateSession(const Uuid& id, const Transform& transform) {
  assert(_mainThread.isCurrent());
  auto it = _sessions.find(id);
  if (it == _sessions.end()) return;
  // Both records are local copies, so the references given to observers stay valid even if an
  // observer changes or removes the pane's entry. The iterator is not used after the signal for
  // the same reason.
  const AgentSession old = it->second;
  AgentSession updated = transform(old);
  if (updated == old) return;
  it->second = updated;
  sessionUpdated.notify(updated, old);

  // Looked up after the signal, because an observer may have changed the workspaces. Only a
  // workspace that is neither selected nor already unread goes on, and none does while all panes
  // are being stopped.
  auto workspace = workspaceContaining(id);
  if (!workspace || workspace->isUnread || workspace->id == _selectedWorkspaceId || _stoppingAll)
    return;
  // Only entering a status counts: running to done marks the workspace unread, while a new message
  // on a pane that is already done does not.
  if (needsAttention(updated.status()) && updated.status() != old.status())
    setUnread(workspace->id, true);
}

void SessionManager::updateSession(const Uuid& id, const AgentSession::Changes& changes) {
  // Wraps the changes into a transform, so both overloads share the one path that compares,
  // stores, signals and marks unread.
  const ossel::WireDate stamp = now();
  updateSession(id, [&](const AgentSession& old) { return old.updating(changes, stamp); });
}

// ----- Queries -----------------------------------------------------------------------------------

std::vector<AgentSession> SessionManager::allSessions() const {
  std::vector<AgentSession> out;
  forEachSession([&](const AgentSession& session) { out.push_back(session); });
  return out;
}

void SessionManager::forEachSession(const std::function<void(const AgentSession&)>& visit) const {
  // Visits panes in workspace order, then in the order of the layout's leaves. Records in no
  // layout and leaves without a record are passed over. The visitor gets references into live
  // containers, so it must not replace the workspaces or remove panes.
  for (const Workspace& workspace : _workspaces) {
    for (const Uuid& id : workspace.layout.leafIds()) {
      auto it = _sessions.find(id);
      if (it != _sessions.end()) visit(it->second);
    }
  }
}

std::optional<Workspace> SessionManager::workspaceContaining(const Uuid& sessionId) const {
  // Returns a copy of the first workspace whose layout holds the pane. To change the workspace,
  // edit the copy and pass it to replaceWorkspace.
  for (const Workspace& workspace : _workspaces)
    if (workspace.layout.contains(sessionId)) return workspace;
  return std::nullopt;
}

std::optional<Workspace> SessionManager::selectedWorkspace() const {
  if (!_selectedWorkspaceId) return std::nullopt;
  auto index = indexOfWorkspace(*_selectedWorkspaceId);
  // A selected id that matches no workspace gives the same answer as no selection.
  if (!index) return std::nullopt;
  return _workspaces[*index];
}

std::optional<std::size_t> SessionManager::indexOfWorkspace(const Uuid& id) const {
  // The index holds only until the workspace list is next replaced, so use it at once and do not
  // keep it.
  for (std::size_t i = 0; i < _workspaces.size(); ++i)
    if (_workspaces[i].id == id) return i;
  return std::nullopt;
}

void SessionManager::focusPane(const Uuid& sessionId) {
  auto workspace = workspaceContaining(sessionId);
  // Focusing the pane that already has the focus changes nothing. A real change signals the
  // workspaces but does not ask for a save, unlike setUnread.
  if (!workspace || workspace->focused == sessionId) return;
  workspace->focused = sessionId;
  replaceWorkspace(*workspace);
}

std::shared_ptr<PTYSession> SessionManager::pty(const Uuid& sessionId) const {
  auto it = _ptys.find(sessionId);
  // Null when the pane has no process object. Handlers compare this pointer with their sender to
  // tell the current process from one that was replaced under the same id.
  return it == _ptys.end() ? nullptr : it->second;
}

AgentStatus SessionManager::workspaceStatus(const Workspace& workspace) const {
  // One bit per status seen: asked for every row on each sidebar refresh.
  std::uint32_t seen = 0;
  workspace.layout.forEachLeaf([&](const Uuid& id) {
    auto it = _sessions.find(id);
    if (it != _sessions.end()) seen |= 1u << static_cast<unsigned>(it->second.status());
  });
  // Most urgent first, and the first status seen wins. With panes that are done, running and idle,
  // three bits are set and running is returned, as it stands before the other two. A workspace
  // without records is idle.
  static constexpr std::array kUrgency{
      AgentStatus::waitingPermission, AgentStatus::error, AgentStatus::waitingInput,
      AgentStatus::running,           AgentStatus::done,  AgentStatus::idle};
  for (AgentStatus status : kUrgency)
    if (seen & (1u << static_cast<unsigned>(status))) return status;
  return AgentStatus::idle;
}

std::optional<SavedPane> SessionManager::savedPane(const Uuid& sessionId) const {
  auto it = _sessions.find(sessionId);
  if (it == _sessions.end()) return std::nullopt;
  const AgentSession& record = it->second;
  // Holds what is needed to start the pane again. Its status, last message and size belong to the
  // running child and are not copied.
  SavedPane saved;
  saved.id = record.id();
  saved.title = record.title();
  saved.cwd = record.cwd();
  saved.agent = record.agent();
  saved.accountId = record.accountId();
  saved.launch = record.launch();
  saved.claudeSessionId = claudeSessionId(sessionId);
  saved.transcriptPath = transcriptPath(sessionId);
  return saved;
}

void SessionManager::replaceWorkspace(const Workspace& workspace) {
  // The change is made on a copy, so setWorkspaces can compare it with the present list and signal
  // only a real difference. An id that matches no workspace therefore has no effect.
  std::vector<Workspace> replaced = _workspaces;
  for (Workspace& w : replaced)
    if (w.id == workspace.id) w = workspace;
  setWorkspaces(std::move(replaced));
}

void SessionManager::setUnread(const Uuid& workspaceId, bool unread) {
  auto index = indexOfWorkspace(workspaceId);
  if (!index) return;
  Workspace copy = _workspaces[*index];
  copy.isUnread = unread;
  // An unchanged mark ends here, so repeated calls do not queue saves.
  if (copy == _workspaces[*index]) return;
  replaceWorkspace(copy);
  save();
}

// ----- Saving ------------------------------------------------------------------------------------

WorkspaceSnapshot SessionManager::snapshot() const {
  WorkspaceSnapshot snapshot;
  snapshot.workspaces = _workspaces;
  // Panes are listed by walking the layouts, so a record that no workspace shows is not saved.
  for (const Workspace& workspace : _workspaces)
    for (const Uuid& id : workspace.layout.leafIds())
      if (auto saved = savedPane(id)) snapshot.panes.push_back(std::move(*saved));
  snapshot.selected = _selectedWorkspaceId;
  snapshot.folders = _folders;
  snapshot.collapsedFolders =
      std::vector<Uuid>(_collapsedFolderIds.begin(), _collapsedFolderIds.end());
  snapshot.recentlyClosed = _recentlyClosed;
  return snapshot;
}

void SessionManager::save() {
  assert(_mainThread.isCurrent());
  // While restoring, the state is incomplete, and a snapshot of it would overwrite the full one.
  // The request is only remembered.
  if (_restoring) {
    _saveDuringRestore = true;
    return;
  }
  // Taking the snapshot, encoding and writing it are most of a change's cost: none of it runs
  // in the change itself.
  if (!_snapshotQueued) {
    // One task serves a burst: three saves in the same turn queue one snapshot, which holds the
    // state at the time the task runs, not at the first call.
    _snapshotQueued = true;
    _mainThread.async([this, alive = std::weak_ptr<int>(_alive)] {
      // The flag is tested again because flushSaves may have handed the snapshot over already. The
      // token is tested first, as the task may run after the manager is gone.
      if (!alive.expired() && _snapshotQueued) handOverSnapshot();
    });
  }
  // Observers get a copy, which stays whole if one of them replaces the workspaces. They are told
  // on each save outside a restore, before the queued snapshot is written.
  const std::vector<Workspace> current = _workspaces;
  workspacesSaved.notify(current);
}

void SessionManager::handOverSnapshot() {
  _snapshotQueued = false;
  _writer->write(_store, snapshot());
}

void SessionManager::flushSaves() {
  // Takes the place of the queued task, which then finds the flag cleared. The wait also covers
  // snapshots handed over earlier.
  if (_snapshotQueued) handOverSnapshot();
  _writer->wait();
}

// ----- Panes -------------------------------------------------------------------------------------

void SessionManager::startPane(const AgentSession& record, const PaneCommandResult& command) {
  assert(_mainThread.isCurrent());
  const Uuid id = record.id();
  // A relaunch under the same id replaces the record. The steps below keep a fixed order:
  // terminal, process object, signals, entry in _ptys, and only then the start, so no early report
  // is missed or taken for stale.
  _sessions.insert_or_assign(id, record);
  notify(Property::sessions);

  std::shared_ptr<PaneTerminal> terminal;
  // A terminal made ahead is taken out, so it serves one launch only; a second launch under the
  // same id goes on to the factory. The headless terminal is the last resort, so a pane is never
  // without one.
  if (_madeAhead && _madeAhead->first == id) terminal = std::exchange(_madeAhead->second, nullptr);
  if (!terminal && _terminalFactory) terminal = _terminalFactory(id);
  if (!terminal) terminal = HeadlessPaneTerminal::create(_mainThread);
  auto pane = PTYSession::create(id, _sharedMainThread, std::move(terminal), _desktop);
  // A restored pane starts at lowered priority, set before the child exists. Its entry counts the
  // output bytes from zero until handleOutput gives the priority back.
  if (_startingRestoredPane) {
    pane->setStartingSessionNice(restoredSessionNice);
    _yieldingChildren.insert_or_assign(id, 0);
  }

  // The process object can outlive the manager, so each handler below tests this token before it
  // touches a member.
  const std::weak_ptr<int> alive = _alive;
  // Kept by value, as the record's agent may change while the pane runs; output and OSC events are
  // read by the kind the pane was launched as.
  const AgentKind launchedKind = record.agent();
  pane->output.connect(
      [this, alive, launchedKind](PTYSession& p, std::span<const std::uint8_t> bytes) {
        if (!alive.expired()) handleOutput(p.id(), bytes, launchedKind);
      });
  pane->userInput.connect([this, alive](PTYSession& p, std::span<const std::uint8_t> bytes) {
    if (!alive.expired()) handleInput(p.id(), bytes);
  });
  pane->resized.connect([this, alive](PTYSession& p, std::int64_t columns, std::int64_t rows) {
    if (!alive.expired()) handleResize(p.id(), columns, rows);
  });
  pane->exited.connect([this, alive](PTYSession& p, std::optional<std::int32_t> exitCode) {
    if (!alive.expired()) handleExit(p, exitCode);
  });
  pane->inputAbandoned.connect([this, alive](PTYSession& p, std::size_t sent, std::size_t dropped) {
    if (alive.expired()) return;
    _inputNotices.insert_or_assign(p.id(), inputAbandonedText(sent, dropped));
    notify(Property::inputNotices);
  });
  pane->started.connect([this, alive](PTYSession& p) {
    // Only the process object that _ptys now holds may settle the pane; a replaced one's late
    // report is ignored.
    if (!alive.expired() && pty(p.id()).get() == &p) restoredPaneSettled(p.id());
  });
  pane->oscEvent.connect(
      [this, alive, launchedKind](PTYSession& p, const vantrel::TerminalOscEvent& event) {
        if (!alive.expired()) handleOscEvent(p.id(), event, launchedKind);
      });
  pane->launchFailed.connect([this, alive](PTYSession& p, const vantrel::LocalProcessError& error) {
    if (!alive.expired()) paneLaunchFailed(p, error);
  });
  // The replaced pane process, if any, is released here and ends its child.
  _ptys.insert_or_assign(id, pane);

  auto fail = [&](const std::string& description) { markLaunchFailed(id, description); };

  // Whatever was known of a former child under this id is dropped before the new one starts. This
  // also happens when the command turns out to be an error.
  _agentStarts.erase(id);
  _paneAgents.erase(id);
  _visitingAgents.erase(id);
  forgetShellLines(id);
  if (!command) {
    fail(command.error());
    return;
  }
  // A failure known at once is returned here; one found later arrives through the launchFailed
  // signal. Both end in markLaunchFailed.
  if (auto failure = pane->start(command->executable, command->arguments, command->environment,
                                 record.cwd())) {
    fail("Process launch failed: " + failure->description());
    return;
  }
  AgentSession::Changes changes;
  changes.status = AgentStatus::idle;
  // What the pane said before (a relaunched pane's exit or failure) no longer holds.
  changes.lastMessage = ossel::FieldUpdate<std::string>::clear();
  if (record.agent() == AgentKind::claude) {
    _agentStarts[id] = AgentStart{_mainThread.now()};
    const auto& launch = record.launch();
    // The mode chosen at launch, or the default without one. scanPermissionMode corrects it later
    // from the pane's output.
    changes.permissionMode = launch && launch->permissionMode()
                                 ? *launch->permissionMode()
                                 : ossel::ClaudePermissionMode::defaultMode;
  }
  // All changes go in one update, so observers do not see the new status beside the old message.
  updateSession(id, changes);
}

void SessionManager::markLaunchFailed(const Uuid& id, const std::string& description) {
  // A failed launch settles a restored pane too, as a successful start and an exit do.
  restoredPaneSettled(id);
  logSessions(log::Level::error, "launch failed: " + description);
  AgentSession::Changes changes;
  changes.status = AgentStatus::error;
  changes.lastMessage = ossel::FieldUpdate<std::string>::set(description);
  updateSession(id, changes);
}

void SessionManager::paneLaunchFailed(PTYSession& pane, const vantrel::LocalProcessError& error) {
  // Only the pane's current process object: a replaced one's news is stale.
  if (pty(pane.id()).get() != &pane) return;
  // Set when the launch seemed to succeed, and no longer true.
  _agentStarts.erase(pane.id());
  markLaunchFailed(pane.id(), "Process launch failed: " + error.description());
}

void SessionManager::handleOutput(const Uuid& id, std::span<const std::uint8_t> bytes,
                                  AgentKind launchedKind) {
  if (const auto yielding = _yieldingChildren.find(id); yielding != _yieldingChildren.end()) {
    yielding->second += bytes.size();
    // The share must be exceeded, not just reached. The entry is then erased, so the priority is
    // raised once and later output skips the count.
    if (yielding->second > restoredOutputShareBack) {
      if (auto pane = pty(id)) pane->setSessionNice(0);
      _yieldingChildren.erase(yielding);
    }
  }
  // The kind the pane was launched as picks what is read.
  if (launchedKind == AgentKind::claude)
    scanPermissionMode(id, bytes);
  else if (!_shellWatches.empty())
    shellPrinted(id);
  sessionOutput.notify(id, bytes);
}

void SessionManager::scanPermissionMode(const Uuid& id, std::span<const std::uint8_t> bytes) {
  // The scanner is made on the pane's first output and kept from one chunk to the next; handleExit
  // drops it, so a relaunched pane begins with a new one.
  auto mode = _modeScanners[id].feed(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!mode) return;
  auto record = session(id);
  // The agent's screen may show the same mode again and again; only a different one updates the
  // record.
  if (!record || record->permissionMode() == mode) return;
  AgentSession::Changes changes;
  changes.permissionMode = *mode;
  updateSession(id, changes);
}

void SessionManager::handleInput(const Uuid& id, std::span<const std::uint8_t> bytes) {
  auto record = session(id);
  if (!record) return;
  if (record->status() == AgentStatus::waitingPermission) {
    // A permission or plan left to the agent's own prompt, answered there (Return, or an
    // option's digit): the agent goes on at once, and a tool it was allowed may run for long.
    // Its transcript or its next hook tells otherwise.
    const auto shown = _permissions->shownRequest(id);
    // Goes on only for a request that the agent asks in its own prompt: there must be one, it must
    // not be answerable from here, and it must hold no questions. The input must also be a choice,
    // so arrow keys or typed text leave it standing.
    if (!shown || shown->answerable || shown->request.hasQuestions() || !answersPrompt(bytes))
      return;
    // Keys reach the agent's prompt only while it holds the terminal: typed at the shell's
    // prompt, or into another program (a multiplexer's other window), they answer nothing.
    if (!holdsTerminal(id, shown->request)) return;
    logSessions(log::Level::info,
                "request of " + id.toString() + " answered in the agent's prompt");
    // Only the request is withdrawn here; the status is not set in this handler.
    _permissions->withdraw(shown->request.id);
    return;
  }
  // For a shell that waits for input, any byte counts as the answer, not just Return.
  if (record->agent() != AgentKind::shell || record->status() != AgentStatus::waitingInput) return;
  AgentSession::Changes changes;
  changes.status = ossel::StatusMachine::next(record->status(), ossel::AgentEvent::inputTyped());
  updateSession(id, changes);
}

void SessionManager::handleResize(const Uuid& id, std::int64_t columns, std::int64_t rows) {
  AgentSession::Changes changes;
  changes.cols = columns;
  changes.rows = rows;
  updateSession(id, changes);
}

void SessionManager::handleExit(const PTYSession& pane, std::optional<std::int32_t> exitCode) {
  const Uuid id = pane.id();
  // A pane closed or relaunched meanwhile has another process object (or none): its old
  // child's end changes nothing.
  if (pty(id).get() != &pane) return;
  // Comes after the test for a stale process, so the end of a replaced child does not settle the
  // new one.
  restoredPaneSettled(id);

  // Whatever the pane's agent still waits for is handed back ("ask") and dropped.
  const auto heldChanges = _permissions->holdChanges();
  // Done before the status is worked out below. withdrawRequests keeps permissionLeft from moving
  // the pane on as if its request had been answered.
  withdrawRequests(id);
  _exited.insert(id);
  notify(Property::exited);
  logSessions(log::Level::info,
              "pane exited" + (exitCode ? " with code " + std::to_string(*exitCode)
                                        : std::string(" on a signal")));
  // These maps describe the child that has just ended. The record itself stays, so the pane can
  // still show how it ended.
  _modeScanners.erase(id);
  _agentStarts.erase(id);
  _paneAgents.erase(id);
  _visitingAgents.erase(id);
  forgetShellLines(id);
  _agentMessages.erase(id);

  // Asked before _quitting is tested below, so a quit that begins with this very exit can still
  // keep it from being reported as a failure.
  if (!_quitting && quitPending && quitPending()) beginQuit();
  auto record = session(id);
  // Ended with the application: nothing failed, so nothing is told.
  if (!record || _quitting) return;
  AgentSession::Changes changes;
  // No exit code means that a signal ended the child. The status machine is given code 1 in its
  // place, while the message names the signal.
  if (!exitCode) {
    changes.status =
        ossel::StatusMachine::next(record->status(), ossel::AgentEvent::processExited(1));
    changes.lastMessage = ossel::FieldUpdate<std::string>::set("Process ended by a signal");
  } else if (*exitCode == 0 && record->agent() == AgentKind::shell) {
    // Leaving a shell with code 0 is an ordinary end, so the status machine is not asked. An agent
    // that ends with 0, or a shell that ends with 2, takes the branch below and shows its code, as
    // in "Process exited (2)".
    changes.status = AgentStatus::idle;
    changes.lastMessage = ossel::FieldUpdate<std::string>::set("Shell exited");
  } else {
    changes.status =
        ossel::StatusMachine::next(record->status(), ossel::AgentEvent::processExited(*exitCode));
    changes.lastMessage =
        ossel::FieldUpdate<std::string>::set("Process exited (" + std::to_string(*exitCode) + ")");
  }
  updateSession(id, changes);
}

AgentsAtWork SessionManager::agentsAtWork() const {
  AgentsAtWork counts;
  // Goes through every record, not through the layouts, so a pane that no workspace shows is
  // counted as well. Shells are left out, even when busy.
  for (const auto& [sessionId, session] : _sessions) {
    const Uuid& id = sessionId;
    if (session.agent() != AgentKind::claude) continue;
    if (session.status() == AgentStatus::running) {
      ++counts.working;
    } else if (session.status() == AgentStatus::waitingPermission) {
      // Held in its hook the agent is at work; asking in its own prompt it waits for the user.
      const auto shown = _permissions->shownRequest(id);
      // With no request to show, the agent counts as working. A request answerable from here also
      // counts as working; one left to the agent's own prompt counts as waiting.
      ++(!shown || shown->answerable ? counts.working : counts.waiting);
    }
  }
  return counts;
}

int countWorkingAgents(const std::vector<AgentSession>& sessions) {
  // Judges by the records alone, without the broker. An agent asking in its own prompt is
  // therefore counted here, while agentsAtWork lists it as waiting: one running and one asking
  // that way give 2 here, but 1 working and 1 waiting there.
  return static_cast<int>(
      std::count_if(sessions.begin(), sessions.end(), [](const AgentSession& s) {
        // A shell busy with a command is not an agent at work.
        return s.agent() == AgentKind::claude &&
               (s.status() == AgentStatus::running || s.status() == AgentStatus::waitingPermission);
      }));
}

} // namespace tavrin
