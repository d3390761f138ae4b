// The shortcut table: the chords of every command, no clashes, programs keep their control
// keys, and shifted symbols still reach their command.
#include "Tavrin/commands/Shortcuts.hpp"

#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace tavrin::commands {
namespace {

// The modifiers are bit flags and chords are compared whole, so these three sets are different
// chords even with the same key: T opens an agent, opens a shell or reopens a workspace, depending
// on the set.
constexpr std::uint8_t kCommand = ctrl | shift;
constexpr std::uint8_t kCommandShift = ctrl | alt | shift;
constexpr std::uint8_t kCommandOption = ctrl | alt;

TEST(Shortcuts, EveryCommandHasItsChord) {
  // An empty chord marks a command that is reached without a shortcut. The numbered workspaces are
  // represented by the two ends of their range, 1 and 9.
  const std::pair<Command, std::optional<KeyChord>> cases[] = {
      {Command::newClaudeAgent, KeyChord{kCommand, 'T'}},
      {Command::newShell, KeyChord{kCommandShift, 'T'}},
      {Command::copy, KeyChord{kCommand, 'C'}},
      {Command::paste, KeyChord{kCommand, 'V'}},
      {Command::pasteSelection, std::nullopt},
      {Command::selectAll, KeyChord{kCommand, 'A'}},
      {Command::find, KeyChord{kCommand, 'F'}},
      {Command::findNext, KeyChord{kCommand, 'G'}},
      {Command::findPrevious, KeyChord{kCommandShift, 'G'}},
      {Command::useSelectionForFind, KeyChord{kCommand, 'E'}},
      {Command::biggerText, KeyChord{ctrl, '='}},
      {Command::smallerText, KeyChord{ctrl, '-'}},
      {Command::actualSize, KeyChord{ctrl, '0'}},
      {Command::splitRight, KeyChord{kCommand, 'D'}},
      {Command::splitDown, KeyChord{kCommandShift, 'D'}},
      {Command::closePane, KeyChord{kCommand, 'W'}},
      {Command::nextPane, KeyChord{kCommand, ']'}},
      {Command::previousPane, KeyChord{kCommand, '['}},
      {Command::findWorkspace, KeyChord{kCommand, 'K'}},
      {Command::nextWorkspace, KeyChord{kCommandShift, ']'}},
      {Command::previousWorkspace, KeyChord{kCommandShift, '['}},
      {Command::nextAttention, KeyChord{kCommand, 'J'}},
      {Command::renameWorkspace, KeyChord{kCommandOption, 'R'}},
      {Command::showChanges, KeyChord{kCommandOption, 'C'}},
      {Command::sendToAgents, KeyChord{kCommandShift, 'B'}},
      {Command::closeWorkspace, KeyChord{kCommandShift, 'W'}},
      {Command::closeFinishedWorkspaces, std::nullopt},
      {Command::reopenClosedWorkspace, KeyChord{kCommandOption, 'T'}},
      {Command::reopenClosedMenu, std::nullopt},
      {Command::workspace1, KeyChord{alt, '1'}},
      {Command::workspace9, KeyChord{alt, '9'}},
      {Command::settings, KeyChord{kCommand, ','}},
      {Command::quit, KeyChord{kCommand, 'Q'}},
      {Command::checkForUpdates, std::nullopt},
  };
  for (const auto& [command, chord] : cases) {
    SCOPED_TRACE(std::string(menuItem(command).title));
    EXPECT_EQ(shortcutFor(command), chord);
    // The lookup is checked in both directions. Were two commands given one chord, the way back
    // could return just one of them and the other's row would fail.
    if (chord) {
      EXPECT_EQ(commandForChord(*chord), command);
    }
  }
}

TEST(Shortcuts, NoTwoItemsShareAChordAndNoneIsABareControlKey) {
  // Holds the modifiers and key of the items passed so far; emplace reports false when the pair is
  // already there, which is how a clash shows.
  std::set<std::pair<int, int>> seen;
  for (const auto& item : menuItems()) {
    // Items without a chord cannot clash, and reading their empty shortcut below would be
    // undefined.
    if (!item.shortcut) continue;
    SCOPED_TRACE(std::string(item.title));
    EXPECT_TRUE(seen.emplace(item.shortcut->modifiers, item.shortcut->key).second);
    // Ctrl alone belongs to the program in the pane, but for the font keys.
    if (item.menu != Menu::view) EXPECT_NE(item.shortcut->modifiers, ctrl);
    // This holds for the view menu as well: a chord without modifiers would take a plain key away
    // from typing.
    EXPECT_NE(item.shortcut->modifiers, 0);
  }
  // Terminal programs rely on such keys, for example Ctrl+C to interrupt, Ctrl+D for end of input
  // and Ctrl+Z to suspend. Several of these letters do have a command once Shift is added:
  // Ctrl+Shift+D splits the pane, while Ctrl+D must pass through.
  for (int key : {'D', 'W', 'K', 'C', 'Z', 'T', '[', ']', 'J', '_'}) {
    EXPECT_FALSE(isApplicationShortcut({ctrl, key})) << char(key);
    EXPECT_FALSE(commandForChord({ctrl, key}));
  }
  // Ctrl+_ as a keyboard delivers it, with Shift on the minus key.
  EXPECT_FALSE(commandForChord({kCommand, '_'}));
  // Minus differs from the equals key here: Ctrl+Shift+= still means bigger text, but Ctrl+Shift+-
  // must find nothing, or smaller text would swallow Ctrl+_.
  EXPECT_FALSE(commandForChord({kCommand, '-'}));
}

TEST(Shortcuts, ShiftedSymbolsAndLowerCaseReachTheirCommand) {
  // With Shift held, a keyboard reports the upper symbol of the key, so '}' has to be read as ']'.
  // Ctrl+Shift+} then matches the chord of nextPane with its Shift kept, and with Alt added it
  // becomes nextWorkspace. The chords of '=' and '0' have no Shift, so for '+' and ')' the Shift
  // must not count against the match.
  const std::pair<KeyChord, Command> cases[] = {
      {{kCommand, '}'}, Command::nextPane},
      {{kCommand, '{'}, Command::previousPane},
      {{kCommandShift, '}'}, Command::nextWorkspace},
      {{kCommandShift, '{'}, Command::previousWorkspace},
      {{kCommand, '+'}, Command::biggerText},
      {{kCommand, '='}, Command::biggerText},
      {{kCommand, ')'}, Command::actualSize},
      {{kCommand, '<'}, Command::settings},
      {{kCommand, 't'}, Command::newClaudeAgent},
  };
  for (const auto& [chord, command] : cases) {
    SCOPED_TRACE(char(chord.key));
    EXPECT_EQ(commandForChord(chord), command);
  }
  // Without Shift the shifted symbol is another key.
  EXPECT_FALSE(commandForChord({kCommandOption, '}'}));
  // Alt alone does not turn ')' into '0' either.
  EXPECT_FALSE(commandForChord({alt, ')'}));
}

TEST(Shortcuts, ApplicationShortcutsAddCopyPasteAndFind) {
  // Shift+Insert is Paste's second chord; the menu shows the first.
  EXPECT_EQ(commandForChord({shift, keyInsert}), Command::paste);
  EXPECT_EQ(commandForChord({kCommand, 'c'}), Command::copy);
  EXPECT_EQ(commandForChord({kCommand, 'a'}), Command::selectAll);
  // Paste needs Shift here, so plain Ctrl+V goes to the program in the pane.
  EXPECT_FALSE(commandForChord({ctrl, 'V'}));
  EXPECT_TRUE(isApplicationShortcut({kCommand, 'C'}));
  EXPECT_TRUE(isApplicationShortcut({kCommand, 'V'}));
  EXPECT_TRUE(isApplicationShortcut({kCommand, 'F'}));
  EXPECT_TRUE(isApplicationShortcut({shift, keyInsert}));
  // Alt with a digit picks a workspace. The numbers run from 1 to 9, so Alt+0 below is no
  // shortcut.
  EXPECT_TRUE(isApplicationShortcut({alt, '3'}));
  EXPECT_FALSE(isApplicationShortcut({alt, '0'}));
  EXPECT_FALSE(isApplicationShortcut({alt, 'B'}));
  // The right modifiers are not enough, as no command uses Z. The two lines after it show the
  // reverse: Insert without Shift and Shift with a letter are ordinary input.
  EXPECT_FALSE(isApplicationShortcut({kCommand, 'Z'}));
  EXPECT_FALSE(isApplicationShortcut({0, keyInsert}));
  EXPECT_FALSE(isApplicationShortcut({shift, 'A'}));
}

TEST(Shortcuts, TextAndMenus) {
  // The chord holds its modifiers as a set of bits, so the order Ctrl, Alt, Shift is fixed by the
  // text function.
  EXPECT_EQ(shortcutText({kCommandShift, 'T'}), "Ctrl+Alt+Shift+T");
  EXPECT_EQ(shortcutText({alt, '4'}), "Alt+4");
  EXPECT_EQ(shortcutText({shift, keyInsert}), "Shift+Ins");
  EXPECT_EQ(menuItem(Command::workspace7).title, "Workspace 7");
  // Workspace numbers count from 1, and the two functions undo each other; a command that is no
  // workspace has no number.
  EXPECT_EQ(workspaceCommand(4), Command::workspace4);
  EXPECT_EQ(workspaceNumber(Command::workspace9), 9);
  EXPECT_FALSE(workspaceNumber(Command::checkForUpdates));
  // Menus come in order, each item in its menu.
  int lastMenu = 0;
  for (const auto& item : menuItems()) {
    // Equal values are fine, since a menu has several items in a row. An item placed after a later
    // menu's items would make the value fall, and the check fails.
    EXPECT_GE(static_cast<int>(item.menu), lastMenu);
    lastMenu = static_cast<int>(item.menu);
  }
  EXPECT_EQ(menuItem(Command::checkForUpdates).menu, Menu::help);
  EXPECT_EQ(menuItem(Command::quit).menu, Menu::file);
}

} // namespace
} // namespace tavrin::commands
