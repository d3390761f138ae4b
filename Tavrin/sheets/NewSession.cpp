// The new-session sheet's rules and launcher.
#include "Tavrin/sheets/NewSession.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace tavrin::sheets {

using ossel::AgentKind;

// A shell never carries options, whatever the form still holds from the agent's rows. An empty
// model is passed on as "no model", and a raw mode that names nothing adds no mode. Options left
// with neither become none, so callers need to test only the optional.
std::optional<ossel::ClaudeLaunchOptions>
launchOptionsFor(AgentKind agent, const std::string& model, const std::string& modeRaw) {
  if (agent != AgentKind::claude) return std::nullopt;
  std::optional<std::string_view> chosenModel;
  // This is a view into the caller's string, valid only during this call.
  if (!model.empty()) chosenModel = model;
  ossel::ClaudeLaunchOptions options(chosenModel, ossel::claudePermissionModeFromRaw(modeRaw));
  if (options.isEmpty()) return std::nullopt;
  return options;
}

std::vector<ossel::ClaudePermissionMode> offeredPermissionModes(bool agentRefusesBypass) {
  std::vector<ossel::ClaudePermissionMode> modes;
  for (auto mode : ossel::kStartablePermissionModes)
    if (!(agentRefusesBypass && mode == ossel::ClaudePermissionMode::bypassPermissions))
      modes.push_back(mode);
  return modes;
}

// A remembered mode has to be both known and on offer. With "bypassPermissions" remembered and the
// agent refusing it, the result is the default mode. The remembered value is not changed here.
ossel::ClaudePermissionMode shownPermissionMode(const std::string& storedRaw,
                                                bool agentRefusesBypass) {
  const auto modes = offeredPermissionModes(agentRefusesBypass);
  const auto stored = ossel::claudePermissionModeFromRaw(storedRaw);
  if (stored && std::find(modes.begin(), modes.end(), *stored) != modes.end()) return *stored;
  return ossel::ClaudePermissionMode::defaultMode;
}

// Replaces the home prefix only at a folder boundary. With home "/home/me/", the base becomes
// "/home/me": "/home/me/src" gives "~/src", while "/home/me2" stays as it is because the next
// character is not a slash. An empty or "/" home shortens nothing.
std::string displayFolder(const std::string& folder, const std::string& home) {
  if (home.empty() || home == "/") return folder;
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (folder == base) return "~";
  if (folder.size() > base.size() && folder.compare(0, base.size(), base) == 0 &&
      folder[base.size()] == '/')
    return "~" + folder.substr(base.size());
  return folder;
}

std::string titlePlaceholder(const std::optional<std::string>& folder) {
  if (!folder) return "Optional";
  return std::filesystem::path(*folder).filename().string();
}

void RepositoryProbe::check(const std::optional<std::string>& folder) {
  // Counted up even when there is no folder, so an answer still on its way for the previous folder
  // is dropped.
  const std::uint64_t number = ++_latest;
  if (!folder) {
    apply(number, false);
    return;
  }
  _git.gitRepositoryRoot(
      *folder, [this, number, alive = std::weak_ptr<int>(_alive)](GitResult<std::string> result) {
        // The callback holds a bare this, so it first asks whether the probe still exists. A
        // failed lookup counts as "not a repository".
        if (!alive.expired()) apply(number, result.ok());
      });
}

void RepositoryProbe::apply(std::uint64_t number, bool isRepo) {
  // An older folder's answer never applies.
  if (number != _latest) return;
  _isGitRepo = isRepo;
  changed.notify();
}

NewSessionLauncher::NewSessionLauncher(SessionManager& manager, AccountStore& accounts,
                                       PaneLauncher& panes, const GitSupport& git)
    : _manager(manager), _accounts(accounts), _panes(panes), _git(git) {}

NewSessionLauncher::~NewSessionLauncher() {
  _alive.reset();
}

void NewSessionLauncher::setCreating(bool creating) {
  // Listeners hear only real changes, and the flag is set first so that they read the new value.
  if (_isCreating == creating) return;
  _isCreating = creating;
  creatingChanged.notify();
}

bool NewSessionLauncher::start(const NewSessionForm& form, Completion done) {
  if (!form.folder || _isCreating) return false;
  const AgentKind agent = form.agent;
  std::optional<ossel::Uuid> account;
  // Only an agent uses an account. Starting a shell leaves the last used account as it was.
  if (agent == AgentKind::claude) {
    account = form.accountId;
    _accounts.setLastUsed(form.accountId);
  }
  PaneLauncher::PaneRequest request;
  request.agent = agent;
  request.requestedAccount = account;
  request.launchOptions = launchOptionsFor(agent, form.model, form.modeRaw);
  // Settled once, as the same title names the pane and is handed to git for the worktree.
  request.title = PaneLauncher::titleOrFolderName(form.title, *form.folder);

  // Isolation counts only inside a repository: the form can carry a remembered "isolate" for a
  // folder that has none.
  if (!(form.isGitRepo && form.isolate)) {
    request.folder = *form.folder;
    _panes.createPane(request);
    if (done) done(std::nullopt);
    return true;
  }

  // Set before git is asked. An answer that came at once would otherwise clear the flag first and
  // leave it stuck on.
  setCreating(true);
  _git.createWorktree(*form.folder, request.title, _manager.paths().worktreesDirectory(),
                      [this, alive = std::weak_ptr<int>(_alive), request,
                       done = std::move(done)](GitResult<WorktreeInfo> result) mutable {
                        if (alive.expired()) return;
                        if (!result.ok()) {
                          // Cleared before the completion runs, so a form that shows the error can
                          // offer Start again.
                          setCreating(false);
                          if (done) done(result.error().description());
                          return;
                        }
                        const WorktreeInfo worktree = result.value();
                        // The pane opens in the new worktree, not in the chosen folder. Its id
                        // exists only after createPane, so the worktree is attached to it
                        // afterwards.
                        request.folder = worktree.path;
                        const auto id = _panes.createPane(request);
                        _panes.setWorktree(id, worktree);
                        // On success the completion comes first, so the form can close while
                        // starting is still barred.
                        if (done) done(std::nullopt);
                        setCreating(false);
                      });
  return true;
}

} // namespace tavrin::sheets
