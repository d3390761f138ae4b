// The settings document handed to the agent with --settings: skerrit registered as the command
// hook of the nine events the application listens to, and read access to the uploads folder.
// Also the one shell-quoting rule for every value placed in a command line.
#pragma once

#include "Common/HookEventKind.hpp"
#include "Ossel/protocol/Result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using pellmoor::HookEventKind;
using pellmoor::HookEventName;
using pellmoor::kHookedEvents;
using pellmoor::kHookEventNames;

inline constexpr std::string_view kClaudeSettingsFileName = "claude-settings.json";

// Seconds the agent gives a hook: the two that can wait for a decision get 300, the rest 10.
int hookTimeoutSeconds(HookEventKind event);

// 'text', each embedded ' written as '\''.
std::string shellQuoted(std::string_view text);

struct HookSettingsError {
  std::string description;
};

// Pretty-printed with keys sorted at every level. Fails when a path cannot be written as JSON
// text (it is not valid UTF-8); the caller then does not start the pane.
ossel::Result<std::string, HookSettingsError>
buildClaudeHookSettings(std::string_view skerritPath,
                        const std::optional<std::string>& readableFolder);

// "Read(/" + the folder without "." and ".." components and without a trailing "/" + "/**)".
std::string readRule(std::string_view folder);

} // namespace tavrin
