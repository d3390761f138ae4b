// Shortcuts: every application command, its menu, title and key chord, in one table. Programs in
// panes keep their control keys: no chord is a bare Ctrl+key. Commands are Ctrl+Shift+key,
// their shifted variants Ctrl+Alt+Shift+key, the option variants Ctrl+Alt+key and workspaces
// Alt+digit. The terminal view asks isApplicationShortcut() before it sends a key to the
// program. No widgets here: keys use Qt's codes (printable keys are their upper-case character).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::commands {

enum Modifier : std::uint8_t { ctrl = 1, alt = 2, shift = 4, meta = 8 };

// Qt's code of the Insert key.
inline constexpr int keyInsert = 0x01000006;

struct KeyChord {
  std::uint8_t modifiers = 0;
  int key = 0;
  bool operator==(const KeyChord&) const = default;
};

enum class Command : std::uint8_t {
  settings,
  quit,
  newClaudeAgent,
  newShell,
  copy,
  paste,
  pasteSelection,
  selectAll,
  find,
  findNext,
  findPrevious,
  useSelectionForFind,
  biggerText,
  smallerText,
  actualSize,
  splitRight,
  splitDown,
  closePane,
  nextPane,
  previousPane,
  findWorkspace,
  nextWorkspace,
  previousWorkspace,
  nextAttention,
  renameWorkspace,
  showChanges,
  sendToAgents,
  closeWorkspace,
  closeFinishedWorkspaces,
  reopenClosedWorkspace,
  reopenClosedMenu, // the "Reopen Closed" sub-menu
  workspace1,
  workspace2,
  workspace3,
  workspace4,
  workspace5,
  workspace6,
  workspace7,
  workspace8,
  workspace9,
  checkForUpdates,
};

enum class Menu : std::uint8_t { file, edit, view, pane, workspace, help };

struct MenuItem {
  Command command;
  Menu menu;
  std::string_view title;
  std::optional<KeyChord> shortcut;
  bool dividerBefore = false;
};

// Every item in menu order (menus in the order of Menu).
std::span<const MenuItem> menuItems();
const MenuItem& menuItem(Command command);
std::string_view menuTitle(Menu menu);
// The workspace-N command for N in 1 ... 9.
Command workspaceCommand(int number);
// The N of a workspace-N command, else nothing.
std::optional<int> workspaceNumber(Command command);

std::optional<KeyChord> shortcutFor(Command command);
// The command whose chord this is. A shifted symbol matches its unshifted key held with Shift
// ("}" with Ctrl+Shift is Ctrl+Shift+]).
std::optional<Command> commandForChord(KeyChord chord);
// Whether the key belongs to the application rather than to the program in the pane: every
// chord of the table (Shift+Insert pastes, too).
bool isApplicationShortcut(KeyChord chord);
// "Ctrl+Alt+Shift+T".
std::string shortcutText(KeyChord chord);

} // namespace tavrin::commands
