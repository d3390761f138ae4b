// The creation sequence and the launch of a pane.
#include "Tavrin/sessions/PaneLauncher.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/agent/AtomicFile.hpp"
#include "Tavrin/agent/HookSettings.hpp"
#include "Tavrin/agent/Preferences.hpp"
#include "Tavrin/sessions/ShellIntegration.hpp"

#include <map>
#include <set>
#include <utility>

namespace tavrin {

namespace {

using ossel::AgentKind;
using ossel::AgentSession;

// Creates panes and launches them for the session manager, which reaches this code through the
// function slots filled by the constructor. createPane puts a new workspace into the manager and
// then calls launch; launch turns the record into a command with buildLaunch, hands it to
// startPane, and looks up the git branch at once or defers it. Branch results arrive later in a
// callback and reach the record through updateSession. Between calls the launcher keeps the hook
// settings text, the deferred panes and the branch lookups still running.
void logError(const std::string& message) {
  pellmoor::log::write("pellmoor", "sessions", pellmoor::log::Level::error, message);
}

} // namespace

PaneLauncher::PaneLauncher(SessionManager& manager, AccountStore& accounts, Settings& defaults,
                           const GitSupport& git)
    : _manager(manager), _accounts(accounts), _defaults(defaults), _git(git) {
  // The slots capture this, so they hold only until the destructor empties them. A copied launcher
  // would leave them pointing at the first one, which is why copying is deleted.
  _manager.launchPane = [this](const AgentSession& record,
                               const std::optional<std::string>& resumeId) {
    launch(record, resumeId);
  };
  // This signal drains the panes that launch put in _deferredBranches; without it their branches
  // would stay unknown until a later refresh.
  _restoredStarted = _manager.restoredPanesStarted.connect([this] { lookUpDeferredBranches(); });
  _manager.resolveAccountId = [this](AgentKind agent, const std::optional<ossel::Uuid>& requested) {
    return resolveAccountId(agent, requested);
  };
  // After each turn: the agent may have switched or made a branch.
  _manager.refreshGitBranch = [this](const ossel::Uuid& id) { refreshGitBranch(id); };
}

PaneLauncher::~PaneLauncher() {
  // The lambdas hold a raw this: a call through a slot left filled would reach a destroyed object.
  _manager.launchPane = nullptr;
  _manager.resolveAccountId = nullptr;
  _manager.refreshGitBranch = nullptr;
}

std::string PaneLauncher::titleOrFolderName(std::string_view typed, std::string_view folder) {
  auto title = ossel::text::trimWhitespaceAndNewlines(typed);
  if (!title.empty()) return std::string(title);
  // filename() gives "site" for "/srv/site" but an empty name for "/srv/site/", so the result can
  // be empty.
  return std::filesystem::path(folder).filename().string();
}

std::optional<ossel::Uuid>
PaneLauncher::resolveAccountId(AgentKind agent, const std::optional<ossel::Uuid>& requested) const {
  // An id whose account is gone becomes none here instead of entering a new record. With no
  // request the result is none whatever findAccount answers, because the empty request itself is
  // returned.
  if (agent == AgentKind::shell || !_accounts.findAccount(requested)) return std::nullopt;
  return requested;
}

ossel::Uuid PaneLauncher::createPane(const PaneRequest& request) {
  auto accountId = resolveAccountId(request.agent, request.requestedAccount);
  std::optional<ossel::ClaudeLaunchOptions> options;
  // Options that hold nothing are stored as none, so a record has one form for "no options".
  if (request.agent == AgentKind::claude && request.launchOptions &&
      !request.launchOptions->isEmpty())
    options = request.launchOptions;
  auto id = ossel::Uuid::random();
  // A new pane starts idle at 80 columns by 24 rows, with no last message and no branch; the
  // lookup at the end of launch supplies the branch.
  AgentSession record(id, request.title, request.folder, request.agent, ossel::AgentStatus::idle,
                      std::nullopt, std::nullopt, 80, 24, _manager.now(), accountId, options,
                      std::nullopt);
  Workspace workspace;
  workspace.id = ossel::Uuid::random();
  workspace.title = record.title();
  workspace.cwd = request.folder;
  workspace.layout = PaneNode::leaf(id);
  workspace.focused = id;
  auto workspaces = _manager.workspaces();
  workspaces.push_back(workspace);
  _manager.setWorkspaces(std::move(workspaces));
  _manager.setSelectedWorkspaceId(workspace.id);
  // The workspace is already listed and selected when the pane starts, and the save comes last so
  // that it also covers what launch changed in the manager.
  launch(record, std::nullopt);
  _manager.save();
  return id;
}

void PaneLauncher::setWorktree(const ossel::Uuid& sessionId, const WorktreeInfo& worktree) {
  auto workspace = _manager.workspaceContaining(sessionId);
  // A pane that is in no workspace has nowhere to record the worktree, so nothing is changed or
  // saved.
  if (!workspace) return;
  workspace->worktree = worktree;
  _manager.replaceWorkspace(*workspace);
  _manager.save();
}

void PaneLauncher::launch(const AgentSession& stored, const std::optional<std::string>& resumeId) {
  // The agent refuses bypass permissions as root: a pane kept with that mode would fail on
  // every start. It starts (and is kept from now on) in the default mode, and says so once.
  const auto& options = stored.launch();
  // The order of the tests matters: options is checked before it is dereferenced, and
  // agentRefusesBypass is asked only for a Claude pane that was kept in bypass mode.
  const bool bypassRefused =
      stored.agent() == AgentKind::claude && options &&
      options->permissionMode() == ossel::ClaudePermissionMode::bypassPermissions &&
      agentRefusesBypass();
  AgentSession record = stored;
  if (bypassRefused) {
    // Only the model survives. If that leaves the options empty, the record gets none, as in
    // createPane.
    const ossel::ClaudeLaunchOptions withoutBypass(options->model(), std::nullopt);
    // Every other field is passed through as it was, including the record's own permissionMode(),
    // which is separate from the mode in the launch options.
    record = AgentSession(stored.id(), stored.title(), stored.cwd(), stored.agent(),
                          stored.status(), stored.lastMessage(), stored.gitBranch(), stored.cols(),
                          stored.rows(), stored.updatedAt(), stored.accountId(),
                          withoutBypass.isEmpty() ? std::nullopt : std::optional(withoutBypass),
                          stored.permissionMode());
  }
  // The manager must get the changed record, not the stored one. A failure from buildLaunch is not
  // handled here; it travels to startPane as the command result.
  _manager.startPane(record, buildLaunch(record, resumeId));
  if (bypassRefused) {
    logError("pane " + record.id().toString() +
             " kept bypass permissions, which Claude refuses "
             "as root; started in the default mode");
    // A pane that failed to start keeps its own last message, which the notice would otherwise
    // overwrite.
    if (auto started = _manager.session(record.id());
        started && started->status() != ossel::AgentStatus::error) {
      AgentSession::Changes changes;
      changes.lastMessage = ossel::FieldUpdate<std::string>::set(std::string(bypassRefusedMessage));
      _manager.updateSession(record.id(), changes);
    }
    _manager.save();
  }
  // While restored panes still start, a git child per pane would compete with those starts:
  // the lookups wait for the last one and then run once per folder.
  if (_manager.panesWaitingToStart() + _manager.restoredChildrenStarting() > 0)
    _deferredBranches.push_back(record.id());
  else
    refreshGitBranch(record.id());
}

PaneCommandResult PaneLauncher::buildLaunch(const AgentSession& record,
                                            const std::optional<std::string>& resumeId) {
  const auto& paths = _manager.paths();
  std::optional<std::string> settingsPath;
  if (record.agent() == AgentKind::claude) {
    // A Claude pane cannot start without the helper, since the hook settings are built from its
    // path. Panes of other kinds go on and merely leave skerritPath unset.
    const auto& helper = paths.helperToolURL();
    if (!helper) return ossel::failure(std::string(description(SessionError::helperMissing)));
    auto settings = hookSettings(helper->string(), paths.uploadsDirectory().string());
    if (!settings) return ossel::failure(settings.error().description);
    // Every agent pane shares the file: rewritten (and flushed to disk, on the main thread)
    // only when it differs, not for each of a restored start's agents.
    if (readWholeFile(paths.claudeSettingsFile()).bytes != *settings)
      if (auto error = writeFileAtomically(paths.claudeSettingsFile(), *settings))
        return ossel::failure(error->description);
    settingsPath = paths.claudeSettingsFile().string();
  }
  AgentLaunchInputs in;
  in.agent = record.agent();
  in.loginShell = paths.loginShell().string();
  in.settingsPath = settingsPath;
  in.sessionId = record.id();
  in.hookSocketPath = paths.hookSocketPath().string();
  in.inheritedEnvironment = environment();
  in.accountFolder = accountConfigDir(record);
  in.resumeId = resumeId;
  in.launchOptions = record.launch();
  if (paths.helperToolURL()) in.skerritPath = paths.helperToolURL()->string();
  in.shellIntegrationEnvironment = shellIntegrationEnvironment(record);
  in.shellArguments = shellArguments(record);
  // Read at each launch, so a changed preference applies from the next pane started.
  const bool offerOff = !Preferences::read(_defaults).allowBypassPermissions;
  // Either reason is enough to drop the offer: with the preference on but agentRefusesBypass()
  // true, the result is still AllowBypass::no.
  in.allowBypass = offerOff || agentRefusesBypass() ? AllowBypass::no : AllowBypass::yes;
  in.fallbackLanguage = paneFallbackLanguage();
  auto launch = buildAgentLaunch(in);
  return PaneCommand{launch.executable, launch.arguments, launch.environment};
}

ossel::Result<std::string, HookSettingsError>
PaneLauncher::hookSettings(const std::string& helper, const std::string& uploads) {
  // One pair is remembered at a time, and another helper or uploads folder replaces it. A failure
  // is not remembered, so the next launch tries again.
  if (_hookSettings && _hookSettings->helper == helper && _hookSettings->uploads == uploads)
    return _hookSettings->text;
  auto made = buildClaudeHookSettings(helper, uploads);
  if (made) _hookSettings = MadeHookSettings{helper, uploads, *made};
  return made;
}

std::optional<std::string> PaneLauncher::accountConfigDir(const AgentSession& record) const {
  if (record.agent() == AgentKind::shell || !record.accountId()) return std::nullopt;
  // The account can disappear after the record was made, so it is looked up again at launch. A
  // missing one is logged and does not stop the pane.
  if (auto account = _accounts.findAccount(record.accountId())) return account->configDir;
  logError("account " + record.accountId()->toString() +
           " is gone; using the default Claude account");
  return std::nullopt;
}

Environment PaneLauncher::shellIntegrationEnvironment(const AgentSession& record) const {
  if (record.agent() != AgentKind::shell) return {};
  const auto& paths = _manager.paths();
  // Only the file name counts, so "/bin/bash" and "/opt/bin/bash" both match; any other login
  // shell takes the zsh path below. In both branches a failed install gives an empty environment,
  // and the pane goes on without integration.
  if (paths.loginShell().filename() == "bash") {
    auto rcFile = ShellIntegration::installBash(paths.supportDirectory());
    if (!rcFile) {
      logError("shell integration unavailable: " + rcFile.error().description);
      return {};
    }
    return ShellIntegration::bashEnvironment(paths.loginShell().string(), *rcFile, environment());
  }
  auto folder = ShellIntegration::installZsh(paths.supportDirectory());
  if (!folder) {
    logError("shell integration unavailable: " + folder.error().description);
    return {};
  }
  return ShellIntegration::zshEnvironment(paths.loginShell().string(), *folder, environment());
}

std::vector<std::string> PaneLauncher::shellArguments(const AgentSession& record) const {
  if (record.agent() != AgentKind::shell) return {"-l"};
  const auto& paths = _manager.paths();
  std::optional<std::filesystem::path> rcFile;
  // This runs for every shell pane, whatever the login shell, whose path is passed on to
  // bashArguments. A failure leaves rcFile empty without a log entry here; for bash,
  // shellIntegrationEnvironment logs its own failed install.
  if (auto installed = ShellIntegration::installBash(paths.supportDirectory())) rcFile = *installed;
  return ShellIntegration::bashArguments(paths.loginShell().string(), rcFile);
}

void PaneLauncher::refreshGitBranch(const ossel::Uuid& id) {
  auto record = _manager.session(id);
  if (!record) return;
  lookUpBranch(record->cwd(), {id});
}

void PaneLauncher::lookUpBranch(const std::string& folder, std::vector<ossel::Uuid> ids) {
  // One git child per folder at a time (a slow repository, turns ending in many panes): the
  // panes asking meanwhile get one more lookup once it is done.
  if (auto running = _branchLookups.find(folder); running != _branchLookups.end()) {
    // The set merges repeated requests: a pane that asks three times during one lookup is looked
    // up once more, not three times.
    running->second.insert(ids.begin(), ids.end());
    return;
  }
  // The entry marks the folder as busy, and its empty set means that nobody is waiting yet. It
  // must exist before the git call, because the callback removes it.
  _branchLookups.emplace(folder, std::set<ossel::Uuid>{});
  std::weak_ptr<int> alive = _alive;
  _git.gitCurrentBranch(
      folder, [this, alive, folder, ids = std::move(ids)](std::optional<std::string> branch) {
        // This test comes before any member is touched, since this may no longer exist when git
        // answers.
        if (alive.expired()) return;
        for (const ossel::Uuid& id : ids)
          _manager.updateSession(id, [&](const AgentSession& current) {
            // Returning the record as it is keeps its time unchanged, so finding the same branch
            // again does not look like an update.
            if (current.gitBranch() == branch) return current;
            AgentSession::Changes changes;
            // No branch is a result too: it clears a name stored earlier instead of leaving it in
            // place.
            changes.gitBranch = branch ? ossel::FieldUpdate<std::string>::set(*branch)
                                       : ossel::FieldUpdate<std::string>::clear();
            return current.updating(changes, _manager.now());
          });
        // The entry must go before the next lookup starts; otherwise lookUpBranch would find the
        // folder busy and queue the panes with no lookup left to serve them. If B and C asked
        // while A's lookup ran, one second lookup serves both.
        auto waiting = _branchLookups.extract(folder);
        if (!waiting.empty() && !waiting.mapped().empty())
          lookUpBranch(folder, {waiting.mapped().begin(), waiting.mapped().end()});
      });
}

void PaneLauncher::lookUpDeferredBranches() {
  std::map<std::string, std::vector<ossel::Uuid>> byFolder;
  // The exchange empties the list before any lookup starts. Panes that are gone by now are
  // skipped, and the rest are grouped: twelve panes in two folders need two lookups.
  for (const ossel::Uuid& id : std::exchange(_deferredBranches, {}))
    if (auto record = _manager.session(id)) byFolder[record->cwd()].push_back(id);
  for (auto& [folder, ids] : byFolder) lookUpBranch(folder, std::move(ids));
}

} // namespace tavrin
