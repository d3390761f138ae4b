// The settings window's rules headless: the autostart entry on a temporary config folder, read
// back by the desktop's own validator and launcher (`desktop-file-validate`, `gio launch`), the
// notification settings tools, the Unity Remote choices and the editor line.
#include "SheetsTestSupport.hpp"
#include "Tavrin/sheets/SettingsLoginItem.hpp"
#include "Tavrin/sheets/SettingsRules.hpp"
#include "tests/support/RunProgram.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

namespace tavrin::sheets {
namespace {

using pellmoor::test::runProgram;
using testing::readFile;
namespace fs = std::filesystem;

// The fixed environment handed to the validator and the launcher in place of this process's own.
// HOME names a folder that does not exist, so no settings from the user's home can change the
// outcome, and the UTF-8 locale suits the row with a non-ASCII path.
std::vector<std::string> pathEnvironment() {
  return {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"};
}

TEST(SettingsLoginItem, StandardEntryFollowsTheConfigFolder) {
  EXPECT_EQ(SettingsLoginItem::standardEntry("/x/config", "/home/u"),
            fs::path("/x/config/autostart/pellmoor.desktop"));
  // A null, empty or relative config folder counts as unset, and the entry goes under ".config" in
  // the home folder. The cast is needed because a bare nullptr would leave the braced list without
  // one common element type.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/config"})
    EXPECT_EQ(SettingsLoginItem::standardEntry(unusable, "/home/u"),
              fs::path("/home/u/.config/autostart/pellmoor.desktop"));
}

// Each row starts from what is on disk, turns the item on or off, and checks the answer, what
// is left on disk and what the toggle reads after.
TEST(SettingsLoginItem, OnOffHiddenAndAFileInTheWay) {
  // folderIsAFile wins over existing: with it set, the entry's parent is a plain file and no entry
  // text is written.
  struct Case {
    const char* name;
    std::optional<std::string> existing; // the entry's text before
    bool folderIsAFile;
    std::optional<bool> turnOn; // none: only read
    bool wantError;
    bool wantEnabled;
    bool wantEntry;
  };
  // The spaces around "=" are deliberate input: the key must be recognised with them too.
  const std::string hidden = "[Desktop Entry]\nType=Application\nName=Pellmoor\nExec=x\n"
                             "Hidden = true\n";
  // The same key stands in a group ahead of the entry's own, so a search of the whole text for
  // "Hidden=true" would wrongly read this entry as off.
  const std::string hiddenElsewhere = "[Other]\nHidden=true\n[Desktop Entry]\nType=Application\n"
                                      "Name=Pellmoor\nExec=x\n";
  // Off succeeds whenever no entry is left, even where none could exist, so the last row wants no
  // error while turning on over the same obstacle does. Off also deletes a hidden entry, although
  // that already read as off.
  const Case cases[] = {
      {"on writes the entry", std::nullopt, false, true, false, true, true},
      {"off removes it", "[Desktop Entry]\nExec=x\n", false, false, false, false, false},
      {"off with nothing there", std::nullopt, false, false, false, false, false},
      {"a hidden entry reads as off", hidden, false, false, false, false, false},
      {"on replaces a hidden entry", hidden, false, true, false, true, true},
      {"Hidden in another group does not count", hiddenElsewhere, false, std::nullopt, false, true,
       true},
      {"on with a file where the folder goes", std::nullopt, true, true, true, false, false},
      {"off with a file where the folder goes", std::nullopt, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder config;
    const fs::path entry = config / "autostart" / "pellmoor.desktop";
    if (c.folderIsAFile) {
      std::ofstream(config / "autostart") << "not a folder";
    } else if (c.existing) {
      fs::create_directories(entry.parent_path());
      std::ofstream(entry) << *c.existing;
    }
    SettingsLoginItem item(entry, "/usr/bin/pellmoor");
    // An empty answer means success. A row that only reads never calls setEnabled and so has no
    // error.
    const auto error = c.turnOn ? item.setEnabled(*c.turnOn) : std::nullopt;
    EXPECT_EQ(error.has_value(), c.wantError) << error.value_or("");
    if (error) {
      EXPECT_EQ(*error, "Not a directory");
    }
    EXPECT_EQ(item.isEnabled(), c.wantEnabled);
    // The overload taking an error code cannot throw; a missing entry or a file in its parent's
    // place simply gives false.
    std::error_code ignored;
    EXPECT_EQ(fs::is_regular_file(entry, ignored), c.wantEntry);
    // Only an entry written by setEnabled has the expected text and mode; the row that only reads
    // keeps the text the test put there.
    if (c.wantEntry && c.turnOn) {
      EXPECT_EQ(readFile(entry), SettingsLoginItem::entryText("/usr/bin/pellmoor"));
      struct stat info {};
      ASSERT_EQ(::stat(entry.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0644u);
      // Written whole: no temporary file is left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);
    }
  }
}

// The desktop's own validator passes the entry, and its launcher starts exactly the program,
// whatever characters its path holds.
TEST(SettingsLoginItem, TheEntryValidatesAndItsExecStartsTheProgram) {
  struct Case {
    const char* name;
    bool launch;
  };
  // GLib looks the program up before it undoes the doubled "%", so its launcher cannot start
  // a path with one; the validator still checks the line.
  const Case cases[] = {
      {"plain", true},
      {"with space", true},
      {"odd $HOME \"quoted\" 'single' back\\slash `tick` ;&|<>*?#()~", true},
      {"non-ASCII K\u00f6nig \u65e5\u672c", true},
      {"percent %f %%", false},
  };
  for (const auto& [name, launch] : cases) {
    SCOPED_TRACE(name);
    pellmoor::testing::TemporaryFolder root;
    const fs::path folder = root / name;
    fs::create_directories(folder);
    // The program's own name holds a space, so even the "plain" row needs its Exec path quoted.
    const fs::path program = folder / "pell moor";
    // The marker lies beside the oddly named folder, not in it: the script puts this path in
    // single quotes, which a quote in the row's name would end early.
    const fs::path marker = root / "started";
    // The script records the path it was started by and its argument count, for example
    // ".../plain/pell moor|0".
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0|$#\" > '" << marker.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path entry = root / "autostart" / "pellmoor.desktop";
    // The answer is the error, so false means the entry was written. Nothing here makes the
    // autostart folder; setEnabled has to.
    ASSERT_FALSE(SettingsLoginItem(entry, program.string()).setEnabled(true));

    const auto validated =
        runProgram("/usr/bin/desktop-file-validate", {entry.string()}, pathEnvironment(), "");
    // The validator can print warnings and still exit with 0, so its output is checked as well as
    // its status.
    EXPECT_EQ(validated.exitStatus, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out, "") << "no warnings either";
    if (!launch) continue;

    const auto launched =
        runProgram("/usr/bin/gio", {"launch", entry.string()}, pathEnvironment(), "");
    EXPECT_EQ(launched.exitStatus, 0) << launched.out << launched.err;
    // The launcher does not wait for the program to finish. The shell also creates the marker
    // before printf fills it, so the file can exist while still empty; hence one wait for the file
    // and another for its text.
    ASSERT_TRUE(testing::runUntil(
        testing::processLoop(), [&] { return fs::exists(marker); }, std::chrono::seconds(10)));
    // The program itself, with no argument.
    EXPECT_TRUE(testing::runUntil(
        testing::processLoop(), [&] { return readFile(marker) == program.string() + "|0"; },
        std::chrono::seconds(5)))
        << readFile(marker);
  }
}

TEST(SettingsRules, NotificationSettingsToolByDesktop) {
  struct Case {
    const char* desktop;
    std::set<std::string> installed;
    std::optional<DesktopTool> want;
  };
  const std::set<std::string> all{"gnome-control-center", "systemsettings", "systemsettings5",
                                  "xfce4-notifyd-config"};
  // The desktop is a colon-separated list matched without regard to case. Unknown names are passed
  // over, so "X-Cinnamon:XFCE" reaches the XFCE tool, while "::" holds no name at all. With both
  // KDE tools installed "systemsettings" comes first, and a known desktop without its tool gets
  // none rather than another desktop's.
  const Case cases[] = {
      {"GNOME", all, DesktopTool{"/bin/gnome-control-center", {"notifications"}}},
      {"ubuntu:GNOME", all, DesktopTool{"/bin/gnome-control-center", {"notifications"}}},
      {"KDE", all, DesktopTool{"/bin/systemsettings", {"kcm_notifications"}}},
      {"kde", {"systemsettings5"}, DesktopTool{"/bin/systemsettings5", {"kcm_notifications"}}},
      {"XFCE", all, DesktopTool{"/bin/xfce4-notifyd-config", {}}},
      {"X-Cinnamon:XFCE", all, DesktopTool{"/bin/xfce4-notifyd-config", {}}},
      {"GNOME", {}, std::nullopt},
      {"X-Cinnamon", all, std::nullopt},
      {"", all, std::nullopt},
      {"::", all, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    // The lookup is passed in, so the result depends on the row's set and not on what this machine
    // has installed.
    const auto tool = notificationSettingsTool(
        c.desktop, [&](std::string_view name) -> std::optional<std::string> {
          if (!c.installed.count(std::string(name))) return std::nullopt;
          return "/bin/" + std::string(name);
        });
    EXPECT_EQ(tool, c.want);
  }
}

TEST(SettingsRules, IdleChoicesAndTheEditorLine) {
  // Only an exact number of seconds matches: 300.5 is not rounded to the first choice, and 60 and
  // 120 give no index.
  const std::pair<double, std::optional<std::size_t>> choices[] = {
      {300, 0},           {600, 1},
      {1800, 2},          {120, std::nullopt},
      {60, std::nullopt}, {300.5, std::nullopt}};
  for (const auto& [seconds, index] : choices)
    EXPECT_EQ(idleChoiceIndex(seconds), index) << seconds;

  struct Case {
    std::optional<std::string> project;
    bool playing;
    bool paused;
    std::string want;
  };
  // Paused counts only while playing, so a paused editor that is not playing reads "Edit mode". A
  // missing project and an empty one both show as "Unity".
  const Case lines[] = {
      {"Racer", true, false, "Racer \u2014 Playing"},
      {"Racer", true, true, "Racer \u2014 Paused"},
      {"Racer", false, true, "Racer \u2014 Edit mode"},
      {std::nullopt, false, false, "Unity \u2014 Edit mode"},
      {"", true, false, "Unity \u2014 Playing"},
  };
  for (const auto& c : lines) {
    ossel::UnityState state;
    state.connected = true;
    state.project = c.project;
    state.playing = c.playing;
    state.paused = c.paused;
    EXPECT_EQ(unityConnectionText(state), c.want);
  }
}

TEST(SettingsRules, TheServiceMenuHintLooksInEveryDataFolder) {
  pellmoor::testing::TemporaryFolder root;
  const fs::path first = root / "first", second = root / "second";
  // Neither folder exists yet, which must read as not installed.
  EXPECT_FALSE(isServiceMenuInstalled({first, second}));
  // Only the second folder is made, so the search has to go on past a missing first one. The
  // subfolder comes before the file because a stream does not create folders.
  fs::create_directories(second / "kio/servicemenus");
  std::ofstream(second / serviceMenuFile) << "[Desktop Entry]\n";
  EXPECT_TRUE(isServiceMenuInstalled({first, second}));
}

} // namespace
} // namespace tavrin::sheets
