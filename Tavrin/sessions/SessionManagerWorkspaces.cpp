// Restoring the saved workspaces at start-up, relaunching a pane, the pane and workspace
// operations (split, close, rename, font size) and the recently closed workspaces.
#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WorkspaceFilter.hpp"
#include "Ossel/protocol/WorkspaceOrder.hpp"
#include "Tavrin/agent/Preferences.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tavrin {

namespace {

namespace fs = std::filesystem;
using ossel::AgentKind;
using ossel::AgentSession;
using ossel::AgentStatus;
using ossel::Uuid;

bool fileExists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// Removes the directory `name` inside `parent` with everything in it. Symbolic links are
// removed as links and never followed, so nothing outside the directory can be reached.
void removeTreeAt(int parent, const char* name, int depth) {
  if (depth > 64) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> entries;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
  }
  for (const std::string& entry : entries) {
    struct stat info {};
    if (::fstatat(fd, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      removeTreeAt(fd, entry.c_str(), depth + 1);
      ::unlinkat(fd, entry.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, entry.c_str(), 0);
    }
  }
  ::closedir(dir);
}

// The pane's upload folder is "<uploads>/<ID>"; an entry of that name that is not a real
// directory (a link, say) is left alone, and every failure is ignored.
void removeUploadFolder(const fs::path& uploads, const Uuid& sessionId) {
  const int parent = ::open(uploads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  const std::string name = sessionId.toString();
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    removeTreeAt(parent, name.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  ::close(parent);
}

} // namespace

// ----- Restoring ---------------------------------------------------------------------------------

void SessionManager::launch(const AgentSession& record,
                            const std::optional<std::string>& resumeId) {
  if (launchPane) {
    launchPane(record, resumeId);
    return;
  }
  startPane(record, ossel::failure(std::string("No pane launcher is set up.")));
}

void SessionManager::restore() {
  assert(_mainThread.isCurrent());
  auto snapshot = _store.load();
  if (!snapshot) return;

  setFolders(snapshot->folders.value_or(std::vector<ossel::WorkspaceFolder>{}));
  std::set<Uuid> collapsed;
  for (const Uuid& id : snapshot->collapsedFolders.value_or(std::vector<Uuid>{}))
    if (indexOfFolder(id)) collapsed.insert(id);
  setCollapsedFolderIds(std::move(collapsed));
  setRecentlyClosed(snapshot->recentlyClosed.value_or(std::vector<ClosedWorkspace>{}));

  // Pane ids are unique by construction; should one repeat, its first entry is used.
  std::map<Uuid, SavedPane> savedPanes;
  for (const SavedPane& saved : snapshot->panes) savedPanes.emplace(saved.id, saved);

  // A pane whose launch fails marks its workspace unread, which saves; written then, the file
  // would hold only the workspaces restored so far. Such saves wait for the whole model.
  _restoring = true;
  _saveDuringRestore = false;
  // Every workspace and pane record is in place at once; only the children wait. The selected
  // workspace's panes start now, the others over later turns of the event loop, so the window
  // shows before they all run.
  std::vector<Workspace> list = _workspaces;
  bool storedRecords = false;
  for (const Workspace& workspace : snapshot->workspaces) {
    std::vector<const SavedPane*> kept;
    for (const Uuid& leaf : workspace.layout.leafIds())
      if (auto it = savedPanes.find(leaf); it != savedPanes.end()) kept.push_back(&it->second);
    if (kept.empty()) continue;
    list.push_back(workspace);
    for (const SavedPane* saved : kept) {
      auto [record, resume] = restoredRecord(*saved);
      _sessions.insert_or_assign(record.id(), record);
      _waitingStarts.push_back(WaitingStart{record.id(), std::move(resume), nullptr});
      storedRecords = true;
    }
  }
  setWorkspaces(std::move(list));
  if (storedRecords) notify(Property::sessions);
  arrangeWorkspaces();
  const auto selection = [&]() -> std::optional<Uuid> {
    if (snapshot->selected) return snapshot->selected;
    if (_workspaces.empty()) return std::nullopt;
    return _workspaces.front().id;
  };
  if (auto selected = selection()) startWaitingPanesOf(*selected);
  // The others' terminals are opened meanwhile on a thread of their own.
  if (!_waitingStarts.empty()) PTYSession::openTerminalsAhead(_waitingStarts.size());
  _restoring = false;
  if (_saveDuringRestore) save();

  // A receiver may have closed the first workspace meanwhile.
  setSelectedWorkspaceId(selection());
  scheduleWaitingStart();
}

std::pair<AgentSession, std::optional<std::string>>
SessionManager::restoredRecord(const SavedPane& saved) {
  std::optional<std::string> resume;
  if (saved.agent == AgentKind::claude && saved.claudeSessionId && saved.transcriptPath &&
      fileExists(*saved.transcriptPath)) {
    _claudeSessionIds[saved.id] = *saved.claudeSessionId;
    _transcriptPaths[saved.id] = *saved.transcriptPath;
    resume = saved.claudeSessionId;
  } else {
    _claudeSessionIds.erase(saved.id);
    _transcriptPaths.erase(saved.id);
  }
  const bool isAgent = saved.agent == AgentKind::claude;
  AgentSession record(saved.id, saved.title, saved.cwd, saved.agent, AgentStatus::idle,
                      std::nullopt, std::nullopt, 80, 24, now(), saved.accountId,
                      isAgent ? saved.launch : std::nullopt, std::nullopt);
  return {std::move(record), std::move(resume)};
}

void SessionManager::restorePane(const SavedPane& saved) {
  // A pane restored again replaces one still waiting to start.
  forgetWaitingStart(saved.id);
  auto [record, resume] = restoredRecord(saved);
  launch(record, resume);
}

void SessionManager::startWaitingPane(std::size_t index) {
  const WaitingStart waiting = _waitingStarts[index];
  _waitingStarts.erase(_waitingStarts.begin() + static_cast<std::ptrdiff_t>(index));
  // The record as it is now: a rename meanwhile is kept.
  if (waiting.terminal) _madeAhead.emplace(waiting.id, waiting.terminal);
  _startingRestoredPane = true;
  if (auto record = session(waiting.id)) launch(*record, waiting.resume);
  _startingRestoredPane = false;
  _madeAhead.reset();
  // The child starts off the main thread; the pane waits until it runs.
  if (auto pane = pty(waiting.id); pane && pane->childStarting())
    _restoredChildrenStarting.insert(waiting.id);
  reportRestoredStartsIfDone();
}

void SessionManager::restoredPaneSettled(const Uuid& id) {
  if (_restoredChildrenStarting.erase(id) > 0) reportRestoredStartsIfDone();
}

void SessionManager::reportRestoredStartsIfDone() {
  if (!_waitingStarts.empty() || !_restoredChildrenStarting.empty()) return;
  if (!_yieldingChildren.empty()) {
    std::vector<Uuid> ids;
    for (const auto& [id, printed] : _yieldingChildren) ids.push_back(id);
    _mainThread.asyncAfter(restoredSessionsSettle,
                           [this, alive = std::weak_ptr<int>(_alive), ids = std::move(ids)] {
                             if (alive.expired()) return;
                             for (const Uuid& id : ids)
                               if (_yieldingChildren.erase(id) > 0)
                                 if (auto pane = pty(id)) pane->setSessionNice(0);
                           });
  }
  pellmoor::log::write("pellmoor", "sessions", pellmoor::log::Level::info,
                       "restored panes started");
  restoredPanesStarted.notify();
}

void SessionManager::forgetWaitingStart(const Uuid& id) {
  const bool waited =
      std::erase_if(_waitingStarts, [&](const WaitingStart& w) { return w.id == id; }) > 0;
  const bool starting = _restoredChildrenStarting.erase(id) > 0;
  if (waited || starting) reportRestoredStartsIfDone();
}

void SessionManager::startWaitingPanesOf(const Uuid& workspaceId) {
  auto index = indexOfWorkspace(workspaceId);
  if (!index || _waitingStarts.empty()) return;
  // In leaf order; a launch may change the list, so it is looked up again each time.
  for (const Uuid& leaf : _workspaces[*index].layout.leafIds()) {
    auto it = std::find_if(_waitingStarts.begin(), _waitingStarts.end(),
                           [&](const WaitingStart& w) { return w.id == leaf; });
    if (it != _waitingStarts.end())
      startWaitingPane(static_cast<std::size_t>(it - _waitingStarts.begin()));
  }
}

void SessionManager::holdWaitingStarts() {
  _waitingStartsHeld = true;
}

void SessionManager::releaseWaitingStarts() {
  if (!_waitingStartsHeld) return;
  _waitingStartsHeld = false;
  scheduleWaitingStart();
}

void SessionManager::scheduleWaitingStart() {
  if (_waitingStarts.empty() || _waitingStartScheduled || _waitingStartsHeld) return;
  _waitingStartScheduled = true;
  // One step a turn (a pane's terminal, then its start), after a timer rather than a posted
  // task, so the window's own events (expose, input, frames) are handled between two steps.
  _mainThread.asyncAfter(waitingStartPause, [this, alive = std::weak_ptr<int>(_alive)] {
    if (alive.expired()) return;
    _waitingStartScheduled = false;
    if (_waitingStarts.empty() || _waitingStartsHeld) return;
    // The selected workspace's panes first (it may have been shown meanwhile). Otherwise
    // every terminal is made before any child starts: made while the machine is still quiet,
    // they cost the loop far less than amid forty starting shells.
    std::optional<std::size_t> shown;
    if (auto selected = selectedWorkspace()) {
      const auto leaves = selected->layout.leafIds();
      for (std::size_t i = 0; i < _waitingStarts.size(); ++i)
        if (std::find(leaves.begin(), leaves.end(), _waitingStarts[i].id) != leaves.end()) {
          shown = i;
          break;
        }
    }
    std::size_t next = shown.value_or(0);
    if (!shown && _terminalFactory) {
      const auto unmade = std::find_if(_waitingStarts.begin(), _waitingStarts.end(),
                                       [](const WaitingStart& w) { return !w.terminal; });
      if (unmade != _waitingStarts.end())
        next = static_cast<std::size_t>(unmade - _waitingStarts.begin());
    }
    if (_terminalFactory && !_waitingStarts[next].terminal) {
      _waitingStarts[next].terminal = _terminalFactory(_waitingStarts[next].id);
    } else {
      startWaitingPane(next);
    }
    scheduleWaitingStart();
  });
}

void SessionManager::arrangeWorkspaces() {
  std::vector<Uuid> folderIds;
  for (const auto& folder : _folders) folderIds.push_back(folder.id);
  setWorkspaces(ossel::WorkspaceOrder::arranged(
      _workspaces, folderIds, [](const Workspace& w) { return w.folderId; },
      [](const Workspace& w) { return w.isPinned; }));
}

void SessionManager::stopChild(const Uuid& sessionId) {
  auto pane = pty(sessionId);
  if (!pane || !pane->hasProcess()) return;
  // A shell is hung up on, as by a closing terminal window: it ignores SIGTERM, and on a
  // hang-up it saves the session's history before it ends.
  // A restored pane that still yields the processors gets its share back first: on a busy
  // machine it would otherwise not get to save its history before it is killed, and a killed
  // one still has to run to end.
  if (_yieldingChildren.erase(sessionId) > 0) pane->setSessionNice(0);
  auto record = session(sessionId);
  if (record && record->agent() == AgentKind::shell)
    pane->hangUp();
  else
    pane->terminate();
}

void SessionManager::stopAllChildren() {
  _stoppingAll = true;
  beginQuit();
  // Quitting: a pane still waiting to start never does, so no child outlives the quit.
  _waitingStarts.clear();
  _restoredChildrenStarting.clear();
  // Real time, whatever clock the manager runs on: the children are real.
  const auto deadline = std::chrono::steady_clock::now() + quitEndLimit;
  const auto panes = _ptys;
  for (const auto& [id, pane] : panes) {
    pane->setEndDeadline(deadline);
    stopChild(id);
  }
  _yieldingChildren.clear();
  // As when a pane closes: releasing the process objects starts each child's end, which no
  // longer needs the manager; a child that does not end by itself is killed by the deadline.
  // Every pane's end runs at the same time.
  _ptys.clear();
}

void SessionManager::relaunch(const Uuid& sessionId) {
  auto record = session(sessionId);
  if (!record) return;
  // The old process object is replaced below; its exit report no longer matches the pane's
  // process object and is ignored (handleExit).
  stopChild(sessionId);
  if (_exited.erase(sessionId)) notify(Property::exited);
  dismissInputNotice(sessionId);
  std::optional<std::string> resume;
  auto conversation = claudeSessionId(sessionId);
  auto transcript = transcriptPath(sessionId);
  if (record->agent() == AgentKind::claude && conversation && transcript && fileExists(*transcript))
    resume = conversation;
  launch(*record, resume);
}

// ----- Pane and workspace operations -------------------------------------------------------------

ossel::Result<AgentSession, SessionManager::SplitRefusal>
SessionManager::splitPane(const Uuid& pane, SplitAxis axis, AgentKind agent) {
  auto workspace = workspaceContaining(pane);
  auto source = session(pane);
  if (!workspace || !source) return ossel::failure(SplitRefusal::unknownPane);
  if (splitHasRoom && !splitHasRoom(pane, axis)) return ossel::failure(SplitRefusal::noRoom);

  std::optional<Uuid> accountId;
  if (resolveAccountId)
    accountId = resolveAccountId(agent, source->accountId());
  else if (agent != AgentKind::shell)
    accountId = source->accountId();
  const Uuid id = Uuid::random();
  AgentSession record(id, source->title(), source->cwd(), agent, AgentStatus::idle, std::nullopt,
                      std::nullopt, 80, 24, now(), accountId,
                      agent == AgentKind::claude ? source->launch() : std::nullopt, std::nullopt);

  workspace->layout = workspace->layout.insertingSplit(pane, id, axis);
  workspace->focused = id;
  replaceWorkspace(*workspace);
  launch(record, std::nullopt);
  save();
  return session(id).value_or(record);
}

void SessionManager::closeSession(const Uuid& sessionId) {
  assert(_mainThread.isCurrent());
  // An id nothing knows (a phone's stale or made-up one) changes nothing: no notice, no save.
  if (!_sessions.contains(sessionId) && !_ptys.contains(sessionId) &&
      !_exited.contains(sessionId) && !workspaceContaining(sessionId))
    return;
  std::optional<SavedPane> saved;
  if (!_isClosingWorkspace) saved = savedPane(sessionId);
  forgetWaitingStart(sessionId);

  if (_exited.erase(sessionId)) notify(Property::exited);
  dismissInputNotice(sessionId);
  // Releasing the process object ends the child (and reaps it) even when it ignores the
  // request; closing does not wait for that.
  stopChild(sessionId);
  _ptys.erase(sessionId);
  if (_remoteSizes.erase(sessionId)) notify(Property::remoteSizes);
  _transcriptPaths.erase(sessionId);
  _claudeSessionIds.erase(sessionId);
  _agentStarts.erase(sessionId);
  _paneAgents.erase(sessionId);
  _visitingAgents.erase(sessionId);
  forgetShellLines(sessionId);
  withdrawRequests(sessionId);
  _agentMessages.erase(sessionId);
  removeUploadFolder(_paths.uploadsDirectory(), sessionId);
  if (_sessions.erase(sessionId)) notify(Property::sessions);

  if (auto workspace = workspaceContaining(sessionId)) {
    if (auto layout = workspace->layout.removingLeaf(sessionId)) {
      Workspace changed = *workspace;
      changed.layout = *layout;
      changed.focused = layout->leafIds().front();
      replaceWorkspace(changed);
    } else {
      if (!_isClosingWorkspace && saved)
        setRecentlyClosed(pushRecentlyClosed({*workspace, {*saved}}, _recentlyClosed));
      std::vector<Workspace> remaining;
      for (const Workspace& w : _workspaces)
        if (w.id != workspace->id) remaining.push_back(w);
      setWorkspaces(std::move(remaining));
      if (_selectedWorkspaceId == workspace->id)
        setSelectedWorkspaceId(_workspaces.empty() ? std::nullopt
                                                   : std::optional<Uuid>(_workspaces.front().id));
    }
  }

  sessionClosed.notify(sessionId);
  save();
}

void SessionManager::closeWorkspace(const Uuid& workspaceId) {
  assert(_mainThread.isCurrent());
  auto index = indexOfWorkspace(workspaceId);
  if (!index) return;
  const Workspace workspace = _workspaces[*index];
  // Taken before the first close: receivers may change the workspace meanwhile.
  const std::vector<Uuid> panes = workspace.layout.leafIds();
  std::vector<SavedPane> savedPanes;
  for (const Uuid& pane : panes)
    if (auto saved = savedPane(pane)) savedPanes.push_back(std::move(*saved));
  if (!savedPanes.empty())
    setRecentlyClosed(pushRecentlyClosed({workspace, std::move(savedPanes)}, _recentlyClosed));

  // A receiver may close another workspace from inside one of these closes; the flag is
  // put back as it was, not cleared, so this close still records nothing twice.
  const bool wasClosing = _isClosingWorkspace;
  _isClosingWorkspace = true;
  for (const Uuid& pane : panes) closeSession(pane);
  _isClosingWorkspace = wasClosing;
}

void SessionManager::renameWorkspace(const Uuid& workspaceId, std::string_view title) {
  const std::string name = ossel::text::truncated(ossel::text::trimWhitespaceAndNewlines(title),
                                                  maxWorkspaceTitleLength);
  if (name.empty()) return;
  auto index = indexOfWorkspace(workspaceId);
  if (!index) return;
  const Workspace old = _workspaces[*index];
  if (old.title == name) return;
  for (const Uuid& pane : old.layout.leafIds()) {
    auto record = session(pane);
    if (!record || record->title() != old.title) continue;
    AgentSession::Changes changes;
    changes.title = name;
    updateSession(pane, changes);
  }
  // Receivers of those updates may have changed the workspace: rename what is stored now.
  index = indexOfWorkspace(workspaceId);
  if (!index) return;
  Workspace renamed = _workspaces[*index];
  renamed.title = name;
  replaceWorkspace(renamed);
  save();
}

void SessionManager::setFontSize(double size, Settings& defaults) {
  if (!std::isfinite(size)) return;
  // The panes follow the preference themselves.
  Preferences::write(defaults, &Preferences::terminalFontSize, std::clamp(size, 9.0, 24.0));
}

// ----- Recently closed ---------------------------------------------------------------------------

std::vector<ClosedWorkspace> pushRecentlyClosed(ClosedWorkspace entry,
                                                const std::vector<ClosedWorkspace>& list) {
  std::vector<ClosedWorkspace> out;
  out.push_back(std::move(entry));
  for (const ClosedWorkspace& old : list) {
    if (out.size() == SessionManager::maxRecentlyClosed) break;
    if (old.workspace.id != out.front().workspace.id) out.push_back(old);
  }
  return out;
}

std::optional<Workspace>
SessionManager::reopenClosedWorkspace(const std::optional<Uuid>& workspaceId) {
  auto match = std::find_if(_recentlyClosed.begin(), _recentlyClosed.end(),
                            [&](const ClosedWorkspace& entry) {
                              return !workspaceId || entry.workspace.id == *workspaceId;
                            });
  if (match == _recentlyClosed.end()) return std::nullopt;
  const ClosedWorkspace entry = *match;

  std::vector<ClosedWorkspace> rest;
  for (const ClosedWorkspace& other : _recentlyClosed)
    if (other.workspace.id != entry.workspace.id) rest.push_back(other);
  setRecentlyClosed(std::move(rest));

  std::map<Uuid, SavedPane> savedPanes;
  for (const SavedPane& saved : entry.savedPanes) savedPanes.emplace(saved.id, saved);
  std::optional<PaneNode> layout = entry.workspace.layout;
  for (const Uuid& leaf : entry.workspace.layout.leafIds())
    if (!savedPanes.contains(leaf) && layout) layout = layout->removingLeaf(leaf);
  if (!layout) return std::nullopt;

  Workspace workspace = entry.workspace;
  workspace.layout = *layout;
  workspace.focused = layout->leafIds().front();
  restoreClosedWorkspace(workspace, savedPanes);
  return workspace;
}

void SessionManager::restoreClosedWorkspace(const Workspace& workspace,
                                            const std::map<Uuid, SavedPane>& savedPanes) {
  std::vector<Workspace> list = _workspaces;
  list.push_back(workspace);
  setWorkspaces(std::move(list));
  for (const Uuid& leaf : workspace.layout.leafIds())
    if (auto it = savedPanes.find(leaf); it != savedPanes.end()) restorePane(it->second);
  arrangeWorkspaces();
  setSelectedWorkspaceId(workspace.id);
  save();
}

std::vector<Uuid>
SessionManager::finishedWorkspaceIds(const std::vector<Workspace>& workspaces) const {
  std::vector<Uuid> finished;
  // Asked on every sidebar refresh: counted without gathering the panes.
  for (const Workspace& workspace : workspaces) {
    std::size_t panes = 0, done = 0;
    workspace.layout.forEachLeaf([&](const Uuid& pane) {
      ++panes;
      auto it = _sessions.find(pane);
      done += it != _sessions.end() &&
              ossel::WorkspaceFilter::paneIsDone(it->second.status(), _exited.contains(pane));
    });
    if (ossel::WorkspaceFilter::isFinished(workspace.isPinned, panes, done))
      finished.push_back(workspace.id);
  }
  return finished;
}

int SessionManager::closeFinishedWorkspaces() {
  const std::vector<Uuid> finished = finishedWorkspaceIds(_workspaces);
  for (const Uuid& id : finished) closeWorkspace(id);
  return static_cast<int>(finished.size());
}

} // namespace tavrin
