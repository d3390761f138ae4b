// SettingsLoginItem: the autostart entry, its Exec quoting and its Hidden key.
#include "Tavrin/sheets/SettingsLoginItem.hpp"

#include "Tavrin/agent/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::sheets {

namespace fs = std::filesystem;

namespace {

// Keeps the login setting in the autostart file itself, with no copy in memory: isEnabled() parses
// the file at each call, and setEnabled() writes or removes it. The text written is fixed except
// for the program's path, which goes through two layers of escaping. It has no Hidden key, so
// turning the setting on also replaces an entry that was hidden.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

} // namespace

fs::path SettingsLoginItem::standardEntry(const char* configHome, const fs::path& home) {
  // A relative XDG_CONFIG_HOME is not to be used.
  fs::path config =
      configHome && *configHome && configHome[0] == '/' ? fs::path(configHome) : home / ".config";
  return config / "autostart" / entryName;
}

bool SettingsLoginItem::isEnabled() const {
  std::error_code ignored;
  // A path that can't be examined counts as off instead of throwing.
  if (!fs::is_regular_file(_entry, ignored)) return false;
  std::ifstream in(_entry);
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    const auto text = trimmed(line);
    if (text.starts_with('[')) {
      // Only keys in this group count, so a Hidden line under another heading is passed over.
      inEntry = text == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (trimmed(text.substr(0, equals)) == "Hidden" && trimmed(text.substr(equals + 1)) == "true")
      return false;
  }
  return true;
}

std::optional<std::string> SettingsLoginItem::setEnabled(bool on) {
  std::error_code error;
  if (!on) {
    // No folder (or a file where it goes) means no entry: off already.
    if (::unlink(_entry.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
      return std::strerror(errno);
    return std::nullopt;
  }
  const fs::path folder = _entry.parent_path();
  fs::create_directories(folder, error);
  if (error) return error.message();
  if (!fs::is_directory(folder, error)) return std::strerror(ENOTDIR);
  if (auto failed = writeFileAtomically(_entry, entryText(_executable))) {
    // Code 0 carries no system error to describe, so the writer's own description is returned.
    if (failed->code != 0) return std::strerror(failed->code);
    return failed->description;
  }
  // Our state files are private; an autostart entry is ordinary desktop configuration.
  ::chmod(_entry.c_str(), 0644);
  return std::nullopt;
}

// Applies the Exec quoting first and the string escapes second, the reverse of the order a reader
// undoes them. For example, /opt/$x becomes "/opt/\$x" after the first pass and "/opt/\\$x" after
// the second.
std::string SettingsLoginItem::execArgument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, as it would otherwise vanish from the command line.
  const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    // A single "%" would start a field code such as %f, inside quotes or not.
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec += '"';
  // The value is a string first: its own escapes come off before the Exec rules apply.
  std::string value;
  for (char c : exec) {
    switch (c) {
    case '\\':
      value += "\\\\";
      break;
    case '\n':
      value += "\\n";
      break;
    case '\t':
      value += "\\t";
      break;
    case '\r':
      value += "\\r";
      break;
    default:
      value += c;
    }
  }
  return value;
}

std::string SettingsLoginItem::entryText(std::string_view executable) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pellmoor\n"
      "Comment=Run coding agents and shells in terminal panes grouped into workspaces\n"
      "Exec=";
  // A newline in the path arrives as a backslash and "n", so it can't end the Exec line and begin
  // another key.
  text += execArgument(executable);
  text += "\n"
          "Icon=utilities-terminal\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
  return text;
}

} // namespace tavrin::sheets
