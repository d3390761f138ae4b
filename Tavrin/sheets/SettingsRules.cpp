// SettingsRules: the tool table, the idle choices and the editor line.
#include "Tavrin/sheets/SettingsRules.hpp"

#include <algorithm>
#include <cctype>

namespace tavrin::sheets {

namespace {

// Small lookups for the settings window that keep no state between calls: the program search is
// left to the caller's locator, and the service menu check looks at the disk. A desktop may have
// several rows in the tool table, tried in order until a program is found.
struct ToolRow {
  std::string_view desktop; // as XDG_CURRENT_DESKTOP names it, upper case
  std::string_view program;
  std::vector<std::string> arguments;
};

// Plasma's settings program changed its name between releases: the newer name first.
const std::vector<ToolRow>& toolTable() {
  static const std::vector<ToolRow> rows{
      {"GNOME", "gnome-control-center", {"notifications"}},
      {"KDE", "systemsettings", {"kcm_notifications"}},
      {"KDE", "systemsettings5", {"kcm_notifications"}},
      {"XFCE", "xfce4-notifyd-config", {}},
  };
  return rows;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper() is undefined for negative char values, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

} // namespace

std::optional<DesktopTool> notificationSettingsTool(std::string_view currentDesktop,
                                                    const ProgramLocator& find) {
  std::size_t start = 0;
  // "ubuntu:GNOME" gives "UBUNTU", which matches no row, then "GNOME". The last step puts start
  // past the size, which ends the loop.
  while (start <= currentDesktop.size()) {
    const std::size_t end = std::min(currentDesktop.find(':', start), currentDesktop.size());
    const std::string name = upper(currentDesktop.substr(start, end - start));
    for (const auto& row : toolTable()) {
      if (name.empty() || row.desktop != name) continue;
      // A program that isn't found doesn't end the search: later rows and later names still get
      // their turn.
      if (auto path = find(row.program)) return DesktopTool{*path, row.arguments};
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::size_t> idleChoiceIndex(double seconds) {
  // The match is exact: 600 gives 1, while 601 gives none, not the nearest choice.
  for (std::size_t i = 0; i < idleChoices.size(); ++i)
    if (idleChoices[i].seconds == seconds) return i;
  return std::nullopt;
}

std::string unityConnectionText(const ossel::UnityState& state) {
  std::string text = state.project && !state.project->empty() ? *state.project : "Unity";
  text += " \u2014 ";
  // Tested before paused, so a paused editor that isn't playing reads "Edit mode".
  if (!state.playing) return text + "Edit mode";
  return text + (state.paused ? "Paused" : "Playing");
}

bool isServiceMenuInstalled(const std::vector<std::filesystem::path>& dataFolders) {
  std::error_code ignored;
  return std::any_of(dataFolders.begin(), dataFolders.end(), [&](const auto& folder) {
    return std::filesystem::is_regular_file(folder / serviceMenuFile, ignored);
  });
}

} // namespace tavrin::sheets
