// The diagnostics pane's check rows: what agent status tracking and the phone link depend on,
// worked out afresh from the session manager, the paths and the relay bridge each time the pane
// is built. Nothing here changes the state it reads.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sessions/AppPaths.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/DiagnosticsLog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets::diagnostics {

struct CheckRow {
  std::string title;
  std::string detail;
  bool ok = false;
  // Identifies a device row across rebuilds; empty for the fixed rows.
  std::string key;
  bool operator==(const CheckRow&) const = default;
};

namespace text {
inline constexpr std::string_view agents = "Agents";
inline constexpr std::string_view relay = "Phone relay";
inline constexpr std::string_view logs = "Logs";
inline constexpr std::string_view footer =
    "Pellmoor's own log lines only. Prompts and terminal output are never logged.";
inline constexpr std::string_view checking = "Checking…";
inline constexpr std::string_view claudeMissing = "Not found on your login shell's PATH";
inline constexpr std::string_view helperMissing = "Missing from the installation";
inline constexpr std::string_view load = "Load the last 30 minutes of logs";
inline constexpr std::string_view loading = "Loading…";
inline constexpr std::string_view copy = "Copy";
inline constexpr std::string_view reload = "Reload";
inline constexpr std::string_view noLines = noLogLines;
} // namespace text

CheckRow claudeRow(bool checked, const std::optional<std::string>& path);
// Creates the support folder when missing; a folder that cannot be made leaves the detail empty.
// The socket is only looked for, never connected to.
CheckRow hookSocketRow(const AppPaths& paths);
// skerrit must still be an executable regular file now.
CheckRow helperRow(const AppPaths& paths);
// Claude panes in display order; a pane is silent while no hook event has told its transcript.
CheckRow panesRow(const SessionManager& manager);
std::vector<CheckRow> agentRows(bool claudeChecked, const std::optional<std::string>& claudePath,
                                const SessionManager& manager);

std::string_view statusWord(RelayBridge::Status status);
// The relay row, then one row per paired device in the relay's order.
std::vector<CheckRow> relayRows(const RelayBridge& bridge, const Settings& defaults);
// The bridge's last failure on one line, or none.
std::optional<std::string> relayError(const RelayBridge& bridge);

} // namespace tavrin::sheets::diagnostics
