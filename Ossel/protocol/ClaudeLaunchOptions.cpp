// Launch options: the model sanitiser, the command-line arguments and the phone's mode filter.
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"

#include "Ossel/protocol/Hashing.hpp"
#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace ossel {

namespace {

struct ModeRow {
  ClaudePermissionMode mode;
  std::string_view raw;
  std::string_view label;
};

constexpr std::array<ModeRow, 6> kModeTable{{
    {ClaudePermissionMode::defaultMode, "default", "Ask (default)"},
    {ClaudePermissionMode::acceptEdits, "acceptEdits", "Accept edits"},
    {ClaudePermissionMode::autoMode, "auto", "Auto"},
    {ClaudePermissionMode::plan, "plan", "Plan only"},
    {ClaudePermissionMode::bypassPermissions, "bypassPermissions", "Bypass permissions"},
    {ClaudePermissionMode::dontAsk, "dontAsk", "Don't ask"},
}};

const ModeRow& row(ClaudePermissionMode mode) {
  auto i = static_cast<std::size_t>(mode);
  return kModeTable[i < kModeTable.size() ? i : 0];
}

bool isModelCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '[' || c == ']';
}

constexpr std::size_t kMaxModelLength = 64;

} // namespace

std::string_view rawValue(ClaudePermissionMode mode) {
  return row(mode).raw;
}
std::string_view label(ClaudePermissionMode mode) {
  return row(mode).label;
}

std::optional<ClaudePermissionMode> claudePermissionModeFromRaw(std::string_view raw) {
  for (const auto& r : kModeTable)
    if (r.raw == raw) return r.mode;
  return std::nullopt;
}

void writeWire(WireWriter& w, ClaudePermissionMode mode) {
  w.set(rawValue(mode));
}

ClaudePermissionMode readWire(WireReader& r, WireTag<ClaudePermissionMode>) {
  auto raw = r.get<std::string>();
  // "manual" is what older builds wrote for the default mode.
  return claudePermissionModeFromRaw(raw).value_or(ClaudePermissionMode::defaultMode);
}

ClaudeLaunchOptions::ClaudeLaunchOptions(std::optional<std::string_view> model,
                                         std::optional<ClaudePermissionMode> permissionMode) {
  if (model) _model = sanitizedModel(*model);
  if (permissionMode && *permissionMode != ClaudePermissionMode::defaultMode)
    _permissionMode = permissionMode;
}

std::optional<std::string> ClaudeLaunchOptions::sanitizedModel(std::string_view text) {
  auto trimmed = text::trimWhitespace(text);
  // Every allowed character is one ASCII byte and one user-perceived character, so the
  // character limit is a byte limit here and anything else (non-ASCII, a CR LF pair, a
  // line feed, an inner space, a slash) fails the character test.
  if (trimmed.empty() || trimmed.size() > kMaxModelLength) return std::nullopt;
  if (!std::all_of(trimmed.begin(), trimmed.end(), isModelCharacter)) return std::nullopt;
  // The name follows "--model" as its own argument; one that starts with a hyphen could be
  // taken for another option of the agent (a phone sends these), and no model is named so.
  if (trimmed.front() == '-') return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> ClaudeLaunchOptions::arguments() const {
  std::vector<std::string> args;
  if (_model) {
    args.emplace_back("--model");
    args.push_back(*_model);
  }
  if (_permissionMode) {
    args.emplace_back("--permission-mode");
    args.emplace_back(rawValue(*_permissionMode));
  }
  return args;
}

ClaudeLaunchOptions ClaudeLaunchOptions::forRemote(bool allowBypass) const {
  if (!_permissionMode) return *this;
  bool allowed =
      std::find(kRemoteAllowedPermissionModes.begin(), kRemoteAllowedPermissionModes.end(),
                *_permissionMode) != kRemoteAllowedPermissionModes.end() ||
      (allowBypass && *_permissionMode == ClaudePermissionMode::bypassPermissions);
  if (allowed) return *this;
  return ClaudeLaunchOptions(_model ? std::optional<std::string_view>(*_model) : std::nullopt,
                             std::nullopt);
}

void writeWire(WireWriter& w, const ClaudeLaunchOptions& options) {
  w.put("model", options.model());
  w.put("permissionMode", options.permissionMode());
}

ClaudeLaunchOptions readWire(WireReader& r, WireTag<ClaudeLaunchOptions>) {
  auto model = r.optional<std::string>("model");
  // A mode that does not read is dropped rather than failing the options.
  auto mode = r.tolerant<ClaudePermissionMode>("permissionMode");
  return ClaudeLaunchOptions(model ? std::optional<std::string_view>(*model) : std::nullopt, mode);
}

} // namespace ossel

std::size_t std::hash<ossel::ClaudeLaunchOptions>::operator()(
    const ossel::ClaudeLaunchOptions& o) const noexcept {
  std::size_t h = 0;
  ossel::hashCombine(h, o.model());
  ossel::hashCombine(h, o.permissionMode());
  return h;
}
