// Shortcuts: the table and its queries.
#include "Tavrin/commands/Shortcuts.hpp"

#include <array>
#include <cstdlib>

namespace tavrin::commands {

namespace {

// Holds the one table of menu items with their titles and chords, and answers lookups in both
// directions: from a command to its item or shortcut, and from a pressed chord to its command. A
// pressed chord is first normalised, then sought among the items, then among the alternates, and
// if Shift is held once more with the symbol's unshifted key. Workspace commands are converted to
// and from their numbers by arithmetic on the enum, not through the table.
constexpr KeyChord command(int key) {
  return {ctrl | shift, key};
}
// Adds Alt, because Shift is already part of the basic chord. It gives a letter a second command:
// Ctrl+Shift+T is New Claude Agent and Ctrl+Alt+Shift+T is New Shell.
constexpr KeyChord commandShift(int key) {
  return {ctrl | alt | shift, key};
}
// Leaves out Shift, so C can serve both Copy, Ctrl+Shift+C, and Show Changes, Ctrl+Alt+C.
constexpr KeyChord commandOption(int key) {
  return {ctrl | alt, key};
}
// Takes a single digit and adds it to the character '0', so 3 gives the key '3'.
constexpr KeyChord workspace(int digit) {
  return {alt, '0' + digit};
}

using C = Command;
using M = Menu;

// Every command needs an entry, or menuItem aborts. Letters are written in upper case because
// commandForChord folds pressed letters to it, and symbols as their unshifted key. A chord must
// appear only once, since the search stops at the first match and a later item would never be
// reached by key.
constexpr std::array kItems{
    MenuItem{C::newClaudeAgent, M::file, "New Claude Agent…", command('T')},
    MenuItem{C::newShell, M::file, "New Shell…", commandShift('T')},
    MenuItem{C::settings, M::file, "Settings…", command(','), true},
    MenuItem{C::quit, M::file, "Quit Pellmoor", command('Q'), true},
    MenuItem{C::copy, M::edit, "Copy", command('C')},
    MenuItem{C::paste, M::edit, "Paste", command('V')},
    MenuItem{C::pasteSelection, M::edit, "Paste Selection", std::nullopt},
    MenuItem{C::selectAll, M::edit, "Select All", command('A')},
    MenuItem{C::find, M::edit, "Find…", command('F'), true},
    MenuItem{C::findNext, M::edit, "Find Next", command('G')},
    MenuItem{C::findPrevious, M::edit, "Find Previous", commandShift('G')},
    MenuItem{C::useSelectionForFind, M::edit, "Use Selection for Find", command('E')},
    // The font keys are Ctrl alone, as in the common Linux terminals: Ctrl+Shift+- is Ctrl+_,
    // which programs need (undo in readline and Emacs).
    MenuItem{C::biggerText, M::view, "Bigger Text", KeyChord{ctrl, '='}},
    MenuItem{C::smallerText, M::view, "Smaller Text", KeyChord{ctrl, '-'}},
    MenuItem{C::actualSize, M::view, "Actual Size", KeyChord{ctrl, '0'}},
    MenuItem{C::splitRight, M::pane, "Split Right", command('D')},
    MenuItem{C::splitDown, M::pane, "Split Down", commandShift('D')},
    MenuItem{C::closePane, M::pane, "Close Pane", command('W')},
    MenuItem{C::nextPane, M::pane, "Next Pane", command(']'), true},
    MenuItem{C::previousPane, M::pane, "Previous Pane", command('[')},
    MenuItem{C::findWorkspace, M::workspace, "Find Workspace…", command('K')},
    MenuItem{C::nextWorkspace, M::workspace, "Next Workspace", commandShift(']')},
    MenuItem{C::previousWorkspace, M::workspace, "Previous Workspace", commandShift('[')},
    MenuItem{C::nextAttention, M::workspace, "Next Agent Needing Attention", command('J')},
    MenuItem{C::renameWorkspace, M::workspace, "Rename Workspace…", commandOption('R'), true},
    MenuItem{C::showChanges, M::workspace, "Show Changes…", commandOption('C')},
    MenuItem{C::sendToAgents, M::workspace, "Send to Agents…", commandShift('B')},
    MenuItem{C::closeWorkspace, M::workspace, "Close Workspace", commandShift('W'), true},
    MenuItem{C::closeFinishedWorkspaces, M::workspace, "Close Finished Workspaces…", std::nullopt},
    MenuItem{C::reopenClosedWorkspace, M::workspace, "Reopen Closed Workspace", commandOption('T')},
    MenuItem{C::reopenClosedMenu, M::workspace, "Reopen Closed", std::nullopt},
    MenuItem{C::workspace1, M::workspace, "Workspace 1", workspace(1), true},
    MenuItem{C::workspace2, M::workspace, "Workspace 2", workspace(2)},
    MenuItem{C::workspace3, M::workspace, "Workspace 3", workspace(3)},
    MenuItem{C::workspace4, M::workspace, "Workspace 4", workspace(4)},
    MenuItem{C::workspace5, M::workspace, "Workspace 5", workspace(5)},
    MenuItem{C::workspace6, M::workspace, "Workspace 6", workspace(6)},
    MenuItem{C::workspace7, M::workspace, "Workspace 7", workspace(7)},
    MenuItem{C::workspace8, M::workspace, "Workspace 8", workspace(8)},
    MenuItem{C::workspace9, M::workspace, "Workspace 9", workspace(9)},
    MenuItem{C::checkForUpdates, M::help, "Check for Updates…", std::nullopt},
};

// What Shift makes of the table's symbol keys on the common layouts.
constexpr std::array<std::pair<int, int>, 5> kShiftedSymbols{{
    {'}', ']'},
    {'{', '['},
    {'+', '='},
    {')', '0'},
    {'<', ','},
}};

// Chords a command has besides the one its menu item shows. Bigger Text and Actual Size also
// answer with Shift (and to the keypad's plus); the program loses Ctrl+- and Ctrl+=, which
// encode nothing most programs use.
constexpr std::array kAlternateChords{
    std::pair{KeyChord{shift, keyInsert}, C::paste},
    std::pair{KeyChord{ctrl, '+'}, C::biggerText},
    std::pair{command('='), C::biggerText},
    std::pair{command('0'), C::actualSize},
};

// Expects a chord already normalised by commandForChord, since it compares without folding case.
// Items without a shortcut are passed over, and an item's own chord wins over an alternate.
std::optional<Command> exactCommand(KeyChord chord) {
  for (const auto& item : kItems) {
    if (item.shortcut && *item.shortcut == chord) return item.command;
  }
  for (const auto& [alternate, target] : kAlternateChords) {
    if (alternate == chord) return target;
  }
  return std::nullopt;
}

std::string keyName(int key) {
  if (key == keyInsert) return "Ins";
  // Visible ASCII characters stand for themselves; the bounds leave out space and the delete
  // character, which would print nothing readable.
  if (key > 0x20 && key < 0x7f) return std::string(1, static_cast<char>(key));
  return "?";
}

} // namespace

// The view points into a table that lasts as long as the program, so callers may keep it.
std::span<const MenuItem> menuItems() {
  return kItems;
}

// The reference points into the static table and stays valid. A value cast from outside the enum,
// such as a bad number given to workspaceCommand, can end in the abort.
const MenuItem& menuItem(Command command) {
  for (const auto& item : kItems) {
    if (item.command == command) return item;
  }
  std::abort(); // every command has an item
}

std::string_view menuTitle(Menu menu) {
  switch (menu) {
  case Menu::file:
    return "File";
  case Menu::edit:
    return "Edit";
  case Menu::view:
    return "View";
  case Menu::pane:
    return "Pane";
  case Menu::workspace:
    return "Workspace";
  case Menu::help:
    return "Help";
  }
  return "";
}

// Relies on workspace1 to workspace9 being consecutive in the enum: 3 gives workspace1 plus 2. The
// number is not checked, so callers must keep it between 1 and 9.
Command workspaceCommand(int number) {
  return static_cast<Command>(static_cast<int>(Command::workspace1) + number - 1);
}

std::optional<int> workspaceNumber(Command command) {
  const int offset = static_cast<int>(command) - static_cast<int>(Command::workspace1);
  // Offset 8 is workspace9. The empty result is how isEnabled and perform tell other commands from
  // the numbered ones.
  if (offset < 0 || offset > 8) return std::nullopt;
  return offset + 1;
}

// Empty for items without a chord, such as Paste Selection, so test the result unless the table is
// known to hold one.
std::optional<KeyChord> shortcutFor(Command command) {
  return menuItem(command).shortcut;
}

std::optional<Command> commandForChord(KeyChord chord) {
  // Other modifier bits are dropped, because the chord is compared as a whole and an extra bit
  // would prevent a match.
  chord.modifiers &= ctrl | alt | shift | meta;
  // The table holds upper case only; 't' is 116, and taking off 32 gives 84, 'T'.
  if (chord.key >= 'a' && chord.key <= 'z') chord.key -= 'a' - 'A';
  // The key as pressed is tried first, so that an alternate written with a shifted symbol, such as
  // Ctrl and '+', can match directly.
  if (auto found = exactCommand(chord)) return found;
  if (chord.modifiers & shift) {
    for (const auto& [shifted, base] : kShiftedSymbols) {
      // Shift stays in the modifiers while the key changes: Ctrl+Shift with '}' is looked up as
      // Ctrl+Shift with ']', which is Next Pane. Ctrl+Shift with '+' becomes '=' and finds Bigger
      // Text among the alternates.
      if (chord.key == shifted) return exactCommand({chord.modifiers, base});
    }
  }
  return std::nullopt;
}

bool isApplicationShortcut(KeyChord chord) {
  return commandForChord(chord).has_value();
}

// The modifiers come in a fixed order whatever the chord, so New Shell reads Ctrl+Alt+Shift+T.
std::string shortcutText(KeyChord chord) {
  std::string text;
  if (chord.modifiers & ctrl) text += "Ctrl+";
  if (chord.modifiers & alt) text += "Alt+";
  if (chord.modifiers & shift) text += "Shift+";
  if (chord.modifiers & meta) text += "Meta+";
  return text + keyName(chord.key);
}

} // namespace tavrin::commands
