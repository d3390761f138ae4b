// PaneLauncher: creating a pane (its record and a new workspace around it) and launching it:
// the hook settings file, the login shell's command line and environment for an agent pane,
// shell integration for a shell pane, the account's configuration folder, and the pane's git
// branch. Main thread only; the manager, the stores and git support must outlive it.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/agent/HookSettings.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SessionError.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class PaneLauncher {
public:
  // The pane's last message when a pane kept with bypass permissions starts without them.
  static constexpr std::string_view bypassRefusedMessage =
      "Claude refuses bypass permissions as root: started in the default mode";

  // Becomes the manager's way to launch panes and resolve accounts while it lives.
  PaneLauncher(SessionManager& manager, AccountStore& accounts, Settings& defaults,
               const GitSupport& git);
  ~PaneLauncher();
  PaneLauncher(const PaneLauncher&) = delete;
  PaneLauncher& operator=(const PaneLauncher&) = delete;

  // What an entry point brings to the creation sequence; the title is already chosen.
  struct PaneRequest {
    std::string title;
    std::string folder;
    ossel::AgentKind agent = ossel::AgentKind::shell;
    std::optional<ossel::Uuid> requestedAccount;
    std::optional<ossel::ClaudeLaunchOptions> launchOptions; // agent panes only
  };

  // Makes the record and a new workspace at the end of the list, selects it, launches the
  // pane and saves. Returns the new record's id.
  ossel::Uuid createPane(const PaneRequest& request);
  // After isolating a new pane in a worktree: records it on the pane's workspace and saves.
  void setWorktree(const ossel::Uuid& sessionId, const WorktreeInfo& worktree);

  // The typed title trimmed of white space and line breaks; when that is empty, the folder's
  // last path component.
  static std::string titleOrFolderName(std::string_view typed, std::string_view folder);

  // None for shell panes; for agent panes the requested id while that account exists.
  std::optional<ossel::Uuid> resolveAccountId(ossel::AgentKind agent,
                                              const std::optional<ossel::Uuid>& requested) const;
  // Builds the command and starts the pane (see SessionManager::startPane), then looks up its
  // git branch.
  void launch(const ossel::AgentSession& record, const std::optional<std::string>& resumeId);
  // For agent panes this (re)writes the hook settings file.
  PaneCommandResult buildLaunch(const ossel::AgentSession& record,
                                const std::optional<std::string>& resumeId);
  // The agent's configuration folder for the pane's account; none for the default account.
  std::optional<std::string> accountConfigDir(const ossel::AgentSession& record) const;
  Environment shellIntegrationEnvironment(const ossel::AgentSession& record) const;
  std::vector<std::string> shellArguments(const ossel::AgentSession& record) const;
  // Looks the branch of the pane's folder up off the main thread and stores it when it changed.
  // Installed as the manager's lookup after each turn.
  void refreshGitBranch(const ossel::Uuid& id);

  // The application's own environment, as handed to the children; replaceable for tests.
  std::function<Environment()> environment = processEnvironment;
  // Whether the agent would refuse the bypass offer (it does as root): the offer is then left
  // out, so the agent starts. Replaceable for tests.
  std::function<bool()> agentRefusesBypass = tavrin::agentRefusesBypass;

private:
  // The agent's hook settings text for the helper and uploads folder; made once per pair, as
  // a restored start launches dozens of agents with the same one.
  ossel::Result<std::string, HookSettingsError> hookSettings(const std::string& helper,
                                                             const std::string& uploads);
  // One lookup of the folder's branch for all these panes.
  void lookUpBranch(const std::string& folder, std::vector<ossel::Uuid> ids);
  void lookUpDeferredBranches();

  SessionManager& _manager;
  AccountStore& _accounts;
  Settings& _defaults;
  const GitSupport& _git;
  // Panes launched while restored panes still wait to start, whose branch is looked up after.
  std::vector<ossel::Uuid> _deferredBranches;
  // Folders whose branch is being looked up, with the panes to look it up again for after.
  std::map<std::string, std::set<ossel::Uuid>> _branchLookups;
  struct MadeHookSettings {
    std::string helper;
    std::string uploads;
    std::string text;
  };
  std::optional<MadeHookSettings> _hookSettings;
  ScopedConnection _restoredStarted;
  // Git completions hold this weakly and do nothing once the launcher is gone.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin
