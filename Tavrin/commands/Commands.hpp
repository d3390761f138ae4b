// Commands: what each menu item does to the session manager and the application model, and
// when it is enabled. The parts of the application a command reaches come in a CommandHost;
// a part that is not built yet is an empty function (or an unregistered receiver) and its items
// are shown disabled until it is there. Main thread only.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/commands/Shortcuts.hpp"
#include "Tavrin/sessions/PaneNode.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::commands {

inline constexpr double actualFontSize = 12.5;

// Find-bar action codes the focused terminal view answers.
enum class FindBarAction : int {
  showFindInterface = 1,
  nextMatch = 2,
  previousMatch = 3,
  setSearchString = 7
};

// Clipboard commands the focused terminal view answers.
enum class EditAction : std::uint8_t { copy, paste, pasteSelection, selectAll };

// Who answers the model's flags and notifications (the main window's sheets, the sidebar's
// search field and workspace rows).
enum class Receiver : std::uint8_t { sheets, workspaceSearch, workspaceRename };

// The session manager's workspace operations; each is set once the manager offers it.
struct WorkspaceOperations {
  std::function<void(const ossel::Uuid& pane, SplitAxis axis, ossel::AgentKind kind)> splitPane;
  std::function<void(const ossel::Uuid& pane)> closeSession;
  std::function<void(const ossel::Uuid& workspace)> closeWorkspace;
  std::function<void(std::optional<ossel::Uuid> workspace)> reopenClosedWorkspace;
  std::function<std::vector<ossel::Uuid>(const std::vector<Workspace>&)> finishedWorkspaceIds;
  std::function<void(double size)> setFontSize;
};

// Where the parts that answer commands register as they are built; until then their items
// are disabled.
struct CommandReceivers {
  std::set<Receiver> registered;
  WorkspaceOperations operations;
  std::function<void(FindBarAction)> performFindBarAction; // the focused pane's view
  std::function<void(EditAction)> performEditAction;       // the focused pane's view
  // Whether the focused view can do it now (Copy needs a selection); unset: whenever
  // performEditAction is set.
  std::function<bool(EditAction)> canPerformEditAction;
  std::function<void()> openSettings;
  std::function<void()> checkForUpdates;
  std::function<void()> confirmCloseFinishedWorkspaces; // the main window's alert
  // Told after a receiver registered, so menus refresh their enabled states.
  Signal<> changed;

  void registerReceiver(Receiver receiver) {
    registered.insert(receiver);
    changed.notify();
  }
  bool isRegistered(Receiver receiver) const { return registered.count(receiver) > 0; }
};

struct CommandHost {
  SessionManager* manager = nullptr;
  Settings* defaults = nullptr;
  const CommandReceivers* receivers = nullptr;

  // The application model: the window, a pane's focus, the sheet flags and the notifications.
  std::function<void()> showMainWindow;
  std::function<void(const ossel::Uuid& pane)> focusSession;
  std::function<void(ossel::AgentKind)> setNewSessionAgent;
  std::function<void(const ossel::Uuid& workspace)> setChangesWorkspaceId;
  std::function<void()> presentBroadcast;
  std::function<void()> revealWorkspaceSearch;
  std::function<void(const ossel::Uuid& workspace)> renameWorkspace;

  // The application.
  std::function<void()> quit;
  std::function<void()> beep;
};

class Commands {
public:
  explicit Commands(CommandHost host) : _host(std::move(host)) {}

  bool isEnabled(Command command) const;
  // Runs the command; an item whose target does not exist does nothing.
  void perform(Command command);

  // The "Reopen Closed" sub-menu: workspace id and title, newest first as the list keeps them.
  std::vector<std::pair<ossel::Uuid, std::string>> reopenEntries() const;
  void reopen(const ossel::Uuid& workspaceId);

  // The size Bigger Text (+1) or Smaller Text (-1) asks for, from the stored size (0: never set).
  static double fontStep(double stored, int direction);
  // The stored size; 0 when never set or unreadable.
  static double storedFontSize(const Settings& defaults);
  // The pane `step` places from the focused one (wrapping), the first without a focus.
  static std::optional<ossel::Uuid> paneStep(const Workspace& workspace, int step);
  // The workspace `step` places from the selected one (wrapping), the first without a selection.
  static std::optional<ossel::Uuid> workspaceStep(const std::vector<Workspace>& workspaces,
                                                  const std::optional<ossel::Uuid>& selected,
                                                  int step);
  // The next pane needing attention after the focused one, across every workspace.
  static std::optional<ossel::Uuid> nextAttention(const SessionManager& manager);

  CommandHost& host() { return _host; }

private:
  void split(SplitAxis axis);
  void stepFont(int direction);

  const CommandReceivers& receivers() const;

  CommandHost _host;
};

// The main window's confirmation before closing finished workspaces.
std::string closeFinishedMessage(std::size_t count);
std::string closeFinishedInformativeText();

} // namespace tavrin::commands
