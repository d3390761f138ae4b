// ClaudeLaunchOptions and ClaudePermissionMode: the model and permission mode an agent pane
// starts with. Both reach the agent's command line and may come from a phone, so they clean
// their input when built or read: the model name passes a strict sanitiser, the mode
// "default" is never stored, and options from a phone are cut to the modes it may ask for.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// The agent's permission modes. `default` and `auto` are C++ keywords, hence the two
// spelled-out names; their wire and command-line strings are "default" and "auto".
enum class ClaudePermissionMode : std::uint8_t {
  defaultMode,
  acceptEdits,
  autoMode,
  plan,
  bypassPermissions,
  dontAsk,
};

inline constexpr std::array kClaudePermissionModes{
    ClaudePermissionMode::defaultMode,       ClaudePermissionMode::acceptEdits,
    ClaudePermissionMode::autoMode,          ClaudePermissionMode::plan,
    ClaudePermissionMode::bypassPermissions, ClaudePermissionMode::dontAsk};
// Every mode a pane can be started in: all but dontAsk.
inline constexpr std::array kStartablePermissionModes{
    ClaudePermissionMode::defaultMode, ClaudePermissionMode::acceptEdits,
    ClaudePermissionMode::autoMode, ClaudePermissionMode::plan,
    ClaudePermissionMode::bypassPermissions};
// The modes a phone may always ask for.
inline constexpr std::array kRemoteAllowedPermissionModes{
    ClaudePermissionMode::defaultMode, ClaudePermissionMode::acceptEdits,
    ClaudePermissionMode::autoMode, ClaudePermissionMode::plan};

// The raw string of the wire and the command line ("acceptEdits").
std::string_view rawValue(ClaudePermissionMode mode);
// The label shown to the user ("Accept edits").
std::string_view label(ClaudePermissionMode mode);
// Exact, case-sensitive match of a raw string.
std::optional<ClaudePermissionMode> claudePermissionModeFromRaw(std::string_view raw);

// Reading: a string is required; "manual" and any unlisted string read as defaultMode.
void writeWire(WireWriter& w, ClaudePermissionMode mode);
ClaudePermissionMode readWire(WireReader& r, WireTag<ClaudePermissionMode>);

class ClaudeLaunchOptions {
public:
  static constexpr std::array<std::string_view, 3> modelPresets{"opus", "sonnet", "haiku"};

  ClaudeLaunchOptions() = default;
  // An invalid model becomes absent and a defaultMode mode is not stored; never fails.
  ClaudeLaunchOptions(std::optional<std::string_view> model,
                      std::optional<ClaudePermissionMode> permissionMode);

  const std::optional<std::string>& model() const { return _model; }
  const std::optional<ClaudePermissionMode>& permissionMode() const { return _permissionMode; }

  bool isEmpty() const { return !_model && !_permissionMode; }
  // "--model" <model>, then "--permission-mode" <mode>, each pair only when present.
  std::vector<std::string> arguments() const;
  // The options a phone may start with; bypassPermissions only when the user allows it.
  ClaudeLaunchOptions forRemote(bool allowBypass) const;

  // Trimmed of white space, 1...64 characters of A-Z a-z 0-9 . - _ [ ], not starting with
  // "-"; otherwise absent.
  static std::optional<std::string> sanitizedModel(std::string_view text);

  bool operator==(const ClaudeLaunchOptions&) const = default;

private:
  std::optional<std::string> _model;
  std::optional<ClaudePermissionMode> _permissionMode;
};

constexpr std::string_view wireRecordName(WireTag<ClaudeLaunchOptions>) {
  return "ClaudeLaunchOptions";
}
void writeWire(WireWriter& w, const ClaudeLaunchOptions& options);
ClaudeLaunchOptions readWire(WireReader& r, WireTag<ClaudeLaunchOptions>);

} // namespace ossel

template <> struct std::hash<ossel::ClaudeLaunchOptions> {
  std::size_t operator()(const ossel::ClaudeLaunchOptions& o) const noexcept;
};
