// Commands: the rules of the menu commands.
#include "Tavrin/commands/Commands.hpp"

#include "Tavrin/agent/Preferences.hpp"

#include <algorithm>
#include <cstdlib>

namespace tavrin::commands {

namespace {

// Decides for each menu command whether it is enabled and what it does, sending it to a callback
// of the host or its receivers or straight to the session manager. isEnabled and perform are
// parallel switches over Command, so a new command needs a case in both. perform does not consult
// isEnabled: it checks for unset callbacks, a null manager and an absent selection itself. The
// static step functions only compute a target; perform then applies it.
bool needsAttention(ossel::AgentStatus status) {
  return status == ossel::AgentStatus::waitingPermission ||
         status == ossel::AgentStatus::waitingInput || status == ossel::AgentStatus::error;
}

// Works in signed numbers because the step may be negative. The remainder keeps the sign of its
// left side, so n is added and the remainder taken again: index 0, step -1, count 3 gives -1, then
// 2. The count must not be 0; both callers return early on an empty list.
std::size_t wrap(std::size_t index, int step, std::size_t count) {
  const auto n = static_cast<long long>(count);
  return static_cast<std::size_t>(((static_cast<long long>(index) + step) % n + n) % n);
}

// std::function converts to bool only explicitly, so the cast is needed to return it.
template <class F> bool has(const F& function) {
  return static_cast<bool>(function);
}

// Expects one of the four clipboard commands, as both callers ensure; any other command would fall
// into the default and become selectAll.
EditAction editAction(Command command) {
  switch (command) {
  case Command::copy:
    return EditAction::copy;
  case Command::paste:
    return EditAction::paste;
  case Command::pasteSelection:
    return EditAction::pasteSelection;
  default:
    return EditAction::selectAll;
  }
}

} // namespace

// The result stays between 8 and 25. Going up, 9 gives 10, 14 gives 15, and 24 or more gives 25;
// going down, 9 or less gives 8, and 30 gives 23 because it is capped first.
double Commands::fontStep(double stored, int direction) {
  if (direction > 0) {
    // An unset size counts as actualFontSize, 12.5, so one step up is 13.5 and one step down 11.5;
    // change these together with that constant. The test must precede the one for 9, which 0 would
    // also pass.
    if (stored == 0) return 13.5;
    if (stored <= 9) return 10;
    return std::min(stored, 24.0) + 1;
  }
  if (stored == 0) return 11.5;
  if (stored <= 9) return 8;
  return std::min(stored, 24.0) - 1;
}

double Commands::storedFontSize(const Settings& defaults) {
  return Preferences::read(defaults).terminalFontSize;
}

// Steps follow the order of leafIds: with panes A, B, C and the focus on C, a step of 1 gives A. A
// focus that is no longer in the layout is treated like no focus, and a lone pane steps to itself.
std::optional<ossel::Uuid> Commands::paneStep(const Workspace& workspace, int step) {
  const auto panes = workspace.layout.leafIds();
  if (panes.empty()) return std::nullopt;
  if (workspace.focused) {
    auto at = std::find(panes.begin(), panes.end(), *workspace.focused);
    if (at != panes.end())
      return panes[wrap(static_cast<std::size_t>(at - panes.begin()), step, panes.size())];
  }
  return panes.front();
}

std::optional<ossel::Uuid> Commands::workspaceStep(const std::vector<Workspace>& workspaces,
                                                   const std::optional<ossel::Uuid>& selected,
                                                   int step) {
  if (workspaces.empty()) return std::nullopt;
  // A selected id that is not in the list falls through to the first workspace, as in paneStep.
  if (selected) {
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      if (workspaces[i].id == *selected) return workspaces[wrap(i, step, workspaces.size())].id;
    }
  }
  return workspaces.front().id;
}

// Joins the panes of all workspaces into one list and walks it as a ring, so the search crosses
// workspace borders. With four panes and the focus at index 1, the visits go 2, 3, 0, 1; the
// focused pane is returned only when no other needs attention.
std::optional<ossel::Uuid> Commands::nextAttention(const SessionManager& manager) {
  std::vector<ossel::Uuid> order;
  for (const auto& workspace : manager.workspaces()) {
    const auto leaves = workspace.layout.leafIds();
    order.insert(order.end(), leaves.begin(), leaves.end());
  }
  std::size_t start = 0;
  // Without a selection, a focus or a match in the list, start stays 0 and the walk begins at the
  // first pane. When the last pane has the focus, start equals the size and the remainder below
  // brings it back to 0.
  if (auto selected = manager.selectedWorkspace(); selected && selected->focused) {
    auto at = std::find(order.begin(), order.end(), *selected->focused);
    if (at != order.end())
      start = std::min(order.size(), static_cast<std::size_t>(at - order.begin()) + 1);
  }
  // The panes after the current one, then from the first up to and including it.
  for (std::size_t visited = 0; visited < order.size(); ++visited) {
    const auto& id = order[(start + visited) % order.size()];
    auto found = manager.sessions().find(id);
    // A pane without an entry in the sessions has no status to test and is passed over.
    if (found != manager.sessions().end() && needsAttention(found->second.status())) return id;
  }
  return std::nullopt;
}

// The fallback is static because a reference to it is returned. It lets callers test single
// callbacks without first testing the pointer, and every callback in it is empty.
const CommandReceivers& Commands::receivers() const {
  static const CommandReceivers none;
  return _host.receivers ? *_host.receivers : none;
}

// Computed from the present state on each call with nothing cached, so a menu has to ask again
// after a change.
bool Commands::isEnabled(Command command) const {
  const auto& r = receivers();
  const auto& ops = r.operations;
  const bool hasSelection = _host.manager && _host.manager->selectedWorkspaceId().has_value();
  auto registered = [&r](Receiver receiver) { return r.isRegistered(receiver); };
  switch (command) {
  case Command::settings:
    return has(r.openSettings);
  case Command::quit:
    return has(_host.quit);
  case Command::newClaudeAgent:
  case Command::newShell:
  case Command::sendToAgents:
    // perform reaches these through host callbacks, but the item depends on the sheets being
    // registered, since they are what answers the request.
    return registered(Receiver::sheets);
  case Command::copy:
  case Command::paste:
  case Command::pasteSelection:
  case Command::selectAll:
    // Tested first, so a missing performEditAction disables the item whatever canPerformEditAction
    // would say.
    if (!has(r.performEditAction)) return false;
    return !r.canPerformEditAction || r.canPerformEditAction(editAction(command));
  case Command::find:
  case Command::findNext:
  case Command::findPrevious:
  case Command::useSelectionForFind:
    return has(r.performFindBarAction);
  case Command::biggerText:
  case Command::smallerText:
  case Command::actualSize:
    return has(ops.setFontSize);
  case Command::splitRight:
  case Command::splitDown:
    return has(ops.splitPane);
  case Command::closePane:
    return has(ops.closeSession);
  case Command::findWorkspace:
    return registered(Receiver::workspaceSearch);
  case Command::renameWorkspace:
    return hasSelection && registered(Receiver::workspaceRename);
  case Command::showChanges:
    return hasSelection && registered(Receiver::sheets);
  case Command::closeWorkspace:
    return hasSelection && has(ops.closeWorkspace);
  case Command::closeFinishedWorkspaces:
    // The order matters: the last operand calls the callback and reads the manager, so both must
    // be tested before it.
    return _host.manager && has(ops.finishedWorkspaceIds) &&
           has(r.confirmCloseFinishedWorkspaces) &&
           !ops.finishedWorkspaceIds(_host.manager->workspaces()).empty();
  case Command::reopenClosedWorkspace:
  case Command::reopenClosedMenu:
    return _host.manager && has(ops.reopenClosedWorkspace) &&
           !_host.manager->recentlyClosed().empty();
  case Command::checkForUpdates:
    return has(r.checkForUpdates);
  case Command::nextPane:
  case Command::previousPane:
  case Command::nextWorkspace:
  case Command::previousWorkspace:
  case Command::nextAttention:
    // Enabled even when there is nothing to step to; perform then leaves the focus and selection
    // alone, or beeps for nextAttention.
    return _host.manager != nullptr;
  default:
    // Numbered items are enabled however few workspaces there are; perform ignores a number past
    // the end. A command that is neither listed above nor numbered is disabled.
    return _host.manager != nullptr && workspaceNumber(command).has_value();
  }
}

void Commands::perform(Command command) {
  auto* manager = _host.manager;
  // Calling an empty std::function throws, so each optional callback goes through this test.
  auto call = [](const auto& function, auto&&... arguments) {
    if (function) function(std::forward<decltype(arguments)>(arguments)...);
  };
  auto focusedPane = [manager]() -> std::optional<ossel::Uuid> {
    if (!manager) return std::nullopt;
    auto selected = manager->selectedWorkspace();
    return selected ? selected->focused : std::nullopt;
  };
  switch (command) {
  case Command::settings:
    call(receivers().openSettings);
    return;
  case Command::quit:
    call(_host.quit);
    return;
  case Command::checkForUpdates:
    call(receivers().checkForUpdates);
    return;
  case Command::newClaudeAgent:
  case Command::newShell:
    // The window is shown before the agent kind is set, because the sheet that answers belongs to
    // the main window.
    call(_host.showMainWindow);
    call(_host.setNewSessionAgent,
         command == Command::newClaudeAgent ? ossel::AgentKind::claude : ossel::AgentKind::shell);
    return;
  case Command::copy:
  case Command::paste:
  case Command::pasteSelection:
  case Command::selectAll:
    call(receivers().performEditAction, editAction(command));
    return;
  case Command::find:
    call(receivers().performFindBarAction, FindBarAction::showFindInterface);
    return;
  case Command::findNext:
    call(receivers().performFindBarAction, FindBarAction::nextMatch);
    return;
  case Command::findPrevious:
    call(receivers().performFindBarAction, FindBarAction::previousMatch);
    return;
  case Command::useSelectionForFind:
    call(receivers().performFindBarAction, FindBarAction::setSearchString);
    return;
  case Command::biggerText:
    stepFont(+1);
    return;
  case Command::smallerText:
    stepFont(-1);
    return;
  case Command::actualSize:
    // Passes the real size, 12.5, not the 0 that stands for an unset one.
    call(receivers().operations.setFontSize, actualFontSize);
    return;
  case Command::splitRight:
    split(SplitAxis::horizontal);
    return;
  case Command::splitDown:
    split(SplitAxis::vertical);
    return;
  case Command::closePane:
    if (auto pane = focusedPane()) call(receivers().operations.closeSession, *pane);
    return;
  case Command::nextPane:
  case Command::previousPane:
    if (!manager) return;
    if (auto selected = manager->selectedWorkspace()) {
      if (auto target = paneStep(*selected, command == Command::nextPane ? 1 : -1))
        manager->focusPane(*target);
    }
    return;
  case Command::findWorkspace:
    call(_host.revealWorkspaceSearch);
    return;
  case Command::nextWorkspace:
  case Command::previousWorkspace:
    if (!manager) return;
    if (auto target = workspaceStep(manager->workspaces(), manager->selectedWorkspaceId(),
                                    command == Command::nextWorkspace ? 1 : -1))
      manager->setSelectedWorkspaceId(*target);
    return;
  case Command::nextAttention:
    if (!manager) return;
    if (auto target = nextAttention(*manager)) {
      call(_host.focusSession, *target);
    } else {
      // The one stepping command with feedback when it finds no target.
      call(_host.beep);
    }
    return;
  case Command::renameWorkspace:
    if (manager && manager->selectedWorkspaceId())
      call(_host.renameWorkspace, *manager->selectedWorkspaceId());
    return;
  case Command::showChanges:
    if (manager && manager->selectedWorkspaceId())
      call(_host.setChangesWorkspaceId, *manager->selectedWorkspaceId());
    return;
  case Command::sendToAgents:
    call(_host.presentBroadcast);
    return;
  case Command::closeWorkspace:
    if (manager && manager->selectedWorkspaceId())
      call(receivers().operations.closeWorkspace, *manager->selectedWorkspaceId());
    return;
  case Command::closeFinishedWorkspaces:
    call(receivers().confirmCloseFinishedWorkspaces);
    return;
  case Command::reopenClosedWorkspace:
    // Names no workspace and leaves the choice to the operation; reopen passes a particular id
    // instead.
    call(receivers().operations.reopenClosedWorkspace, std::nullopt);
    return;
  case Command::reopenClosedMenu:
    // This item only carries the sub-menu, whose entries come from reopenEntries and run through
    // reopen.
    return;
  default:
    if (auto number = workspaceNumber(command); number && manager) {
      // Numbers start at 1 and indexes at 0, so workspace3 selects index 2; the bound check below
      // drops numbers without a workspace.
      const auto index = static_cast<std::size_t>(*number - 1);
      if (index < manager->workspaces().size())
        manager->setSelectedWorkspaceId(manager->workspaces()[index].id);
    }
    return;
  }
}

// Returns copies of the ids and titles, so the menu's entries stay valid when the manager's list
// changes. Without a manager the list is empty.
std::vector<std::pair<ossel::Uuid, std::string>> Commands::reopenEntries() const {
  std::vector<std::pair<ossel::Uuid, std::string>> entries;
  if (!_host.manager) return entries;
  for (const auto& closed : _host.manager->recentlyClosed())
    entries.emplace_back(closed.workspace.id, closed.workspace.title);
  return entries;
}

void Commands::reopen(const ossel::Uuid& workspaceId) {
  if (receivers().operations.reopenClosedWorkspace)
    receivers().operations.reopenClosedWorkspace(workspaceId);
}

// The new pane takes the agent kind of the focused one, so splitting a shell asks for another
// shell. Without a session in the focused pane there is no kind to copy, and nothing is split.
void Commands::split(SplitAxis axis) {
  if (!_host.manager || !receivers().operations.splitPane) return;
  auto selected = _host.manager->selectedWorkspace();
  if (!selected || !selected->focused) return;
  auto session = _host.manager->session(*selected->focused);
  if (!session) return;
  receivers().operations.splitPane(*selected->focused, axis, session->agent());
}

void Commands::stepFont(int direction) {
  if (!receivers().operations.setFontSize) return;
  // Without settings the size counts as unset, so the step leads to 13.5 or 11.5.
  const double stored = _host.defaults ? storedFontSize(*_host.defaults) : 0;
  receivers().operations.setFontSize(fontStep(stored, direction));
}

std::string closeFinishedMessage(std::size_t count) {
  if (count == 1) return "Close 1 finished workspace?";
  return "Close " + std::to_string(count) + " finished workspaces?";
}

std::string closeFinishedInformativeText() {
  // The shortcut is dereferenced untested, so reopenClosedWorkspace must keep a chord in the menu
  // table. With the present one the text shows Ctrl+Alt+T.
  return "Closes unpinned workspaces whose agents are done or exited. Reopen any of them with " +
         shortcutText(*shortcutFor(Command::reopenClosedWorkspace)) +
         " or Workspace ▸ Reopen Closed.";
}

} // namespace tavrin::commands
