// SettingsRules: the settings window's rules without widgets: the desktop's own notification
// settings tool, the idle-limit choices of the Unity Remote tab and its line about the editor,
// and where the file manager's service menu lives.
#pragma once

#include "Ossel/protocol/UnityRecords.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets {

// A program to start detached, found on the PATH.
struct DesktopTool {
  std::string program; // absolute
  std::vector<std::string> arguments;
  bool operator==(const DesktopTool&) const = default;
};

// Finds a program by name on the PATH; none when it is not installed.
using ProgramLocator = std::function<std::optional<std::string>(std::string_view name)>;

// The notification settings of the desktop named in `currentDesktop` (XDG_CURRENT_DESKTOP: a
// colon-separated list, any case): GNOME, KDE or Xfce, the first one listed whose tool is
// installed. None on any other desktop.
std::optional<DesktopTool> notificationSettingsTool(std::string_view currentDesktop,
                                                    const ProgramLocator& find);

// The idle limits the Unity Remote tab offers, in order.
struct IdleChoice {
  std::string_view label;
  double seconds;
};
inline constexpr std::array<IdleChoice, 3> idleChoices{
    {{"5 minutes idle", 300}, {"10 minutes idle", 600}, {"30 minutes idle", 1800}}};
// The choice showing a stored limit; none for any other value.
std::optional<std::size_t> idleChoiceIndex(double seconds);

// "Racer — Playing": the project (else "Unity"), a dash, then "Paused", "Playing" or
// "Edit mode".
std::string unityConnectionText(const ossel::UnityState& state);

// The service menu's file name and where the file manager looks for it under each XDG data
// folder; the hint about it shows only when one holds it.
inline constexpr std::string_view serviceMenuFile = "kio/servicemenus/pellmoor-servicemenu.desktop";
bool isServiceMenuInstalled(const std::vector<std::filesystem::path>& dataFolders);

} // namespace tavrin::sheets
