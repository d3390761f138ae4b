// The new-session sheet's rules, without widgets: what the form holds, the launch options it
// gives, the folder as shown, the repository check of the chosen folder, and the launcher that
// starts the pane, at once or in a fresh git worktree.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::sheets {

// What the user filled in when Start is pressed.
struct NewSessionForm {
  ossel::AgentKind agent = ossel::AgentKind::claude;
  std::optional<std::string> folder;
  std::optional<ossel::Uuid> accountId;
  std::string title;
  std::string model;               // empty: the default model
  std::string modeRaw = "default"; // a permission mode's raw value
  bool isolate = false;
  bool isGitRepo = false;
};

// None for a shell; for an agent the model when it passes the model rule and the mode when the
// raw value names one ("default" is not stored). Options with neither are none.
std::optional<ossel::ClaudeLaunchOptions>
launchOptionsFor(ossel::AgentKind agent, const std::string& model, const std::string& modeRaw);

// The permission modes the sheet offers, in order: those a pane can start in, without bypass
// where the agent refuses it (as root).
std::vector<ossel::ClaudePermissionMode> offeredPermissionModes(bool agentRefusesBypass);
// The mode the sheet shows and starts with for the remembered raw value: that mode when it is
// offered, else the default.
ossel::ClaudePermissionMode shownPermissionMode(const std::string& storedRaw,
                                                bool agentRefusesBypass);

// The folder with the home folder written as "~".
std::string displayFolder(const std::string& folder, const std::string& home);

// The title field's placeholder: the folder's last component, "Optional" without a folder.
std::string titlePlaceholder(const std::optional<std::string>& folder);

// Whether the chosen folder lies in a git repository. Each check is numbered: only the newest
// one's answer applies; until it arrives the previous folder's answer stands.
class RepositoryProbe {
public:
  explicit RepositoryProbe(const GitSupport& git) : _git(git) {}
  ~RepositoryProbe() { _alive.reset(); }
  RepositoryProbe(const RepositoryProbe&) = delete;
  RepositoryProbe& operator=(const RepositoryProbe&) = delete;

  void check(const std::optional<std::string>& folder);
  bool isGitRepo() const { return _isGitRepo; }
  // Told when the answer was applied (even an unchanged one).
  Signal<> changed;

private:
  void apply(std::uint64_t number, bool isRepo);

  const GitSupport& _git;
  std::uint64_t _latest = 0;
  bool _isGitRepo = false;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

// Starts new sessions. Lives with the application, not with a sheet: a worktree that git is
// still making when the sheet closes still becomes a running, selected and saved workspace.
class NewSessionLauncher {
public:
  // Empty: the session started; otherwise the failure's text, and nothing was created.
  using Completion = std::function<void(const std::optional<std::string>& error)>;

  NewSessionLauncher(SessionManager& manager, AccountStore& accounts, PaneLauncher& panes,
                     const GitSupport& git);
  ~NewSessionLauncher();
  NewSessionLauncher(const NewSessionLauncher&) = delete;
  NewSessionLauncher& operator=(const NewSessionLauncher&) = delete;

  // Starts the session the form describes. Without a folder, or while a worktree is being
  // made, it does nothing and returns false. The completion runs at once for the direct path,
  // and after git for the worktree path.
  bool start(const NewSessionForm& form, Completion done);
  // A worktree is being made.
  bool isCreating() const { return _isCreating; }
  // isCreating changed.
  Signal<> creatingChanged;

private:
  void setCreating(bool creating);

  SessionManager& _manager;
  AccountStore& _accounts;
  PaneLauncher& _panes;
  const GitSupport& _git;
  bool _isCreating = false;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin::sheets
