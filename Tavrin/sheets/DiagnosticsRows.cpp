// Diagnostics rows from the live owners.
#include "Tavrin/sheets/DiagnosticsRows.hpp"

#include "Ossel/transport/PairingFingerprint.hpp"
#include "Ossel/transport/RelayAPI.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::sheets::diagnostics {

namespace {

// Computes the check rows as plain values that can be compared, so a caller can tell whether
// anything changed. agentRows and relayRows assemble them in a fixed order from small functions
// that ask the paths, the session manager and the bridge at the moment of the call. Nothing is
// cached between calls. A failed check becomes a row with ok false and a detail to show, not an
// error for the caller.
bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// One line for a text that may hold line breaks.
std::string oneLine(std::string_view text) {
  // Carriage returns are dropped and line feeds become spaces, so "a\r\nb" gives "a b" with a
  // single space.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

} // namespace

// Has three outcomes: still checking, found with its path, or missing. While checked is false the
// path is ignored and the row is not ok.
CheckRow claudeRow(bool checked, const std::optional<std::string>& path) {
  std::string detail =
      !checked ? std::string(text::checking) : path.value_or(std::string(text::claudeMissing));
  return {"Claude Code CLI", std::move(detail), checked && path.has_value(), {}};
}

CheckRow hookSocketRow(const AppPaths& paths) {
  CheckRow row{"Hook socket", "", false, {}};
  // A true result from createSupportDirectory means failure, and the row is returned as it stands,
  // not ok and without a path.
  if (paths.createSupportDirectory()) return row;
  const auto socket = paths.hookSocketPath();
  row.detail = socket.string();
  struct stat info {};
  // Asks whether something exists at the path, without following a symbolic link or looking at its
  // type.
  row.ok = ::lstat(socket.c_str(), &info) == 0;
  return row;
}

// A helper path that is not set and one that fails the file check give the same missing row.
CheckRow helperRow(const AppPaths& paths) {
  const auto& helper = paths.helperToolURL();
  if (helper && isExecutableFile(*helper)) return {"skerrit helper", helper->string(), true, {}};
  return {"skerrit helper", std::string(text::helperMissing), false, {}};
}

// Counts the Claude sessions and collects the titles of those without a transcript path. With no
// Claude panes nothing is silent, so the row is ok and reads "0 of 0".
CheckRow panesRow(const SessionManager& manager) {
  std::size_t claudePanes = 0;
  std::vector<std::string> silent;
  for (const auto& session : manager.allSessions()) {
    if (session.agent() != ossel::AgentKind::claude) continue;
    ++claudePanes;
    if (!manager.transcriptPath(session.id())) silent.push_back(session.title());
  }
  CheckRow row{"Claude panes reporting status", "", silent.empty(), {}};
  if (silent.empty()) {
    row.detail = std::to_string(claudePanes) + " of " + std::to_string(claudePanes);
    return row;
  }
  // With two silent panes titled api and web the detail begins "2 silent: api, web" and ends with
  // the advice.
  row.detail = std::to_string(silent.size()) + " silent: ";
  for (std::size_t i = 0; i < silent.size(); ++i) row.detail += (i ? ", " : "") + silent[i];
  row.detail += ". Accept the folder-trust prompt in those panes.";
  return row;
}

std::vector<CheckRow> agentRows(bool claudeChecked, const std::optional<std::string>& claudePath,
                                const SessionManager& manager) {
  return {claudeRow(claudeChecked, claudePath), hookSocketRow(manager.paths()),
          helperRow(manager.paths()), panesRow(manager)};
}

// The switch has no default, so a compiler can warn when a new status is not handled; the last
// return covers values outside the enumeration.
std::string_view statusWord(RelayBridge::Status status) {
  switch (status) {
  case RelayBridge::Status::notPaired:
    return "Not paired";
  case RelayBridge::Status::connecting:
    return "Connecting";
  case RelayBridge::Status::connected:
    return "Connected";
  case RelayBridge::Status::offline:
    return "Offline";
  }
  return "Offline";
}

std::vector<CheckRow> relayRows(const RelayBridge& bridge, const Settings& defaults) {
  std::vector<CheckRow> rows;
  const auto address = PhonePairing::usableRelayURL(defaults.string(PhonePairing::relayURLKey));
  rows.push_back({"Relay",
                  std::string(statusWord(bridge.status())) + " · " + address,
                  bridge.status() == RelayBridge::Status::connected,
                  {}});
  for (const auto& device : bridge.devices()) {
    // Either source is enough: the device's own flag or its id in the bridge's set of online
    // devices.
    const bool online = device.online || bridge.onlineDevices().contains(device.deviceId);
    // The name comes from the phone through the relay.
    auto title =
        ossel::PairingFingerprint::displayName(device.deviceName).value_or(device.deviceId);
    // The id is stored as the key too, so two devices with the same name and state still compare
    // as different rows.
    rows.push_back({std::move(title), online ? "Online" : "Offline", online, device.deviceId});
  }
  return rows;
}

std::optional<std::string> relayError(const RelayBridge& bridge) {
  if (!bridge.lastError()) return std::nullopt;
  return oneLine(*bridge.lastError());
}

} // namespace tavrin::sheets::diagnostics
