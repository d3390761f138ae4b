// Building the hook settings document.
#include "Tavrin/agent/HookSettings.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace tavrin {

int hookTimeoutSeconds(HookEventKind event) {
  return event == HookEventKind::permissionRequest || event == HookEventKind::preToolUse ? 300 : 10;
}

// Inside single quotes the shell treats no character as special, so only a quote in the text needs
// work: it closes the string, adds an escaped quote and opens a new string. For example, it's
// becomes 'it'\''s', and empty text still yields '' as one argument.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string readRule(std::string_view folder) {
  auto path = std::filesystem::path(folder);
  // A relative folder is resolved against the process's current directory at the time of the call.
  if (path.is_relative()) path = std::filesystem::absolute(path);
  auto text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return "Read(/" + text + "/**)";
}

ossel::Result<std::string, HookSettingsError>
buildClaudeHookSettings(std::string_view skerritPath,
                        const std::optional<std::string>& readableFolder) {
  // nlohmann::json keeps object keys in a std::map: sorted at every level.
  auto command = shellQuoted(skerritPath) + " hook";
  // Starts as an object so that it is written as {} rather than null if no event is hooked.
  nlohmann::json hooks = nlohmann::json::object();
  for (const HookEventName& event : kHookEventNames) {
    if (!event.hooked) continue;
    nlohmann::json hook = {
        {"type", "command"}, {"command", command}, {"timeout", hookTimeoutSeconds(event.kind)}};
    hooks[std::string(event.name)] =
        nlohmann::json::array({{{"matcher", "*"}, {"hooks", nlohmann::json::array({hook})}}});
  }
  nlohmann::json document = {{"hooks", hooks}};
  if (readableFolder)
    document["permissions"] = {{"allow", nlohmann::json::array({readRule(*readableFolder)})}};
  // dump throws on invalid UTF-8, which becomes a returned error here.
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return ossel::failure(
        HookSettingsError{std::string("could not encode the hook settings: ") + error.what()});
  }
}

} // namespace tavrin
