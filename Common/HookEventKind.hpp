// HookEventKind: the agent's hook events by kind, for skerrit and the application alike. Their
// names appear once, in the table below; a payload's name is read into a kind once, where the
// payload is decoded, and everything after compares kinds, so a misspelt name fails to compile
// rather than never matching.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace pellmoor {

enum class HookEventKind : std::uint8_t {
  sessionStart,
  userPromptSubmit,
  preToolUse,
  postToolUse,
  permissionRequest,
  notification,
  stop,
  sessionEnd,
  preCompact,
  // What skerrit's notify command sends; the agent never does.
  pellmoorNotify,
  // A name the application does not know.
  other,
};

struct HookEventName {
  HookEventKind kind;
  std::string_view name;
  // Registered with the agent, which then runs skerrit for it.
  bool hooked;
};

// In registration order.
inline constexpr std::array<HookEventName, 10> kHookEventNames{{
    {HookEventKind::sessionStart, "SessionStart", true},
    {HookEventKind::userPromptSubmit, "UserPromptSubmit", true},
    {HookEventKind::preToolUse, "PreToolUse", true},
    {HookEventKind::postToolUse, "PostToolUse", true},
    {HookEventKind::permissionRequest, "PermissionRequest", true},
    {HookEventKind::notification, "Notification", true},
    {HookEventKind::stop, "Stop", true},
    {HookEventKind::sessionEnd, "SessionEnd", true},
    {HookEventKind::preCompact, "PreCompact", true},
    {HookEventKind::pellmoorNotify, "PellmoorNotify", false},
}};

// The kind of a received name; `other` for one the table does not hold.
constexpr HookEventKind hookEventKind(std::string_view name) {
  for (const HookEventName& entry : kHookEventNames)
    if (entry.name == name) return entry.kind;
  return HookEventKind::other;
}

// The name of a kind; empty for `other`.
constexpr std::string_view hookEventName(HookEventKind kind) {
  for (const HookEventName& entry : kHookEventNames)
    if (entry.kind == kind) return entry.name;
  return {};
}

// The names registered with the agent, in registration order.
inline constexpr auto kHookedEvents = [] {
  constexpr auto count = static_cast<std::size_t>(std::count_if(
      kHookEventNames.begin(), kHookEventNames.end(), [](const auto& e) { return e.hooked; }));
  std::array<std::string_view, count> names{};
  std::size_t at = 0;
  for (const HookEventName& entry : kHookEventNames)
    if (entry.hooked) names[at++] = entry.name;
  return names;
}();

} // namespace pellmoor
