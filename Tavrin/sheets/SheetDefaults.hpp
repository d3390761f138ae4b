// SheetDefaults: the remembered choices of the sheets, typed over the user's preferences: the
// new-session sheet's model, permission mode and worktree isolation, and the saved prompt
// snippets. Each setter writes at once, as the control changes.
#pragma once

#include "Tavrin/agent/Settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets {

class SheetDefaults {
public:
  static constexpr std::string_view launchModelKey = "launchModel";
  static constexpr std::string_view launchPermissionModeKey = "launchPermissionMode";
  static constexpr std::string_view isolateInWorktreeKey = "isolateInWorktree";
  static constexpr std::string_view promptSnippetsKey = "promptSnippets";

  explicit SheetDefaults(Settings& defaults) : _defaults(defaults) {}

  // Empty for the agent's default model.
  std::string launchModel() const;
  void setLaunchModel(const std::string& model);
  // A permission mode's raw value; "default" when never set.
  std::string launchPermissionMode() const;
  void setLaunchPermissionMode(const std::string& raw);
  bool isolateInWorktree() const;
  void setIsolateInWorktree(bool isolate);
  // Absent or unreadable: empty. A stored list comes back as it was stored.
  std::vector<std::string> promptSnippets() const;
  void setPromptSnippets(const std::vector<std::string>& snippets);

private:
  Settings& _defaults;
};

} // namespace tavrin::sheets
