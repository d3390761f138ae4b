// SettingsLoginItem: "Open Pellmoor when you log in" as an XDG autostart entry. On means the
// entry exists and is not hidden; turning it on writes the entry whole (a reader never sees
// half a file), turning it off removes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sheets {

class SettingsLoginItem {
public:
  static constexpr std::string_view entryName = "pellmoor.desktop";

  // The entry's path and the program it starts.
  SettingsLoginItem(std::filesystem::path entry, std::string executable)
      : _entry(std::move(entry)), _executable(std::move(executable)) {}

  // $XDG_CONFIG_HOME/autostart/pellmoor.desktop, the config folder defaulting to ~/.config.
  static std::filesystem::path standardEntry(const char* configHome,
                                             const std::filesystem::path& home);

  bool isEnabled() const;
  // None on success, else the system's description of the failure.
  std::optional<std::string> setEnabled(bool on);

  const std::filesystem::path& entry() const { return _entry; }

  // The entry's text for the program.
  static std::string entryText(std::string_view executable);
  // One argument of an Exec line: quoted when it needs it, "%" doubled, then escaped as a
  // string value, so the desktop's parser gives back exactly `argument`.
  static std::string execArgument(std::string_view argument);

private:
  std::filesystem::path _entry;
  std::string _executable;
};

} // namespace tavrin::sheets
