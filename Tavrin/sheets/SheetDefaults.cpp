// SheetDefaults: booleans as "true"/"false", the snippet list as a JSON array of strings.
#include "Tavrin/sheets/SheetDefaults.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::sheets {

std::string SheetDefaults::launchModel() const {
  return _defaults.string(launchModelKey).value_or("");
}

void SheetDefaults::setLaunchModel(const std::string& model) {
  _defaults.setString(launchModelKey, model);
}

std::string SheetDefaults::launchPermissionMode() const {
  return _defaults.string(launchPermissionModeKey).value_or("default");
}

void SheetDefaults::setLaunchPermissionMode(const std::string& raw) {
  _defaults.setString(launchPermissionModeKey, raw);
}

bool SheetDefaults::isolateInWorktree() const {
  const auto stored = _defaults.string(isolateInWorktreeKey);
  // A missing key reads as off, and so does any stored text but exactly "true" or "1": "TRUE" is
  // off. The setter writes only the words; "1" is understood on reading alone.
  return stored && (*stored == "true" || *stored == "1");
}

void SheetDefaults::setIsolateInWorktree(bool isolate) {
  _defaults.setString(isolateInWorktreeKey, isolate ? "true" : "false");
}

std::vector<std::string> SheetDefaults::promptSnippets() const {
  std::vector<std::string> snippets;
  const auto stored = _defaults.string(promptSnippetsKey);
  if (!stored) return snippets;
  // With exceptions turned off, malformed text parses to a discarded value. That is not an array,
  // so the check below turns it into the empty list, as it does a valid object or number.
  const auto json = nlohmann::json::parse(*stored, nullptr, false);
  if (!json.is_array()) return snippets;
  // Entries that are not strings are skipped and the rest keep their order: ["a", 3, "b"] gives
  // "a" and "b".
  for (const auto& item : json)
    if (item.is_string()) snippets.push_back(item.get<std::string>());
  return snippets;
}

void SheetDefaults::setPromptSnippets(const std::vector<std::string>& snippets) {
  // Snippets are UTF-8 already (trimmed typed text); replace keeps a stray byte from throwing.
  _defaults.setString(
      promptSnippetsKey,
      nlohmann::json(snippets).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace tavrin::sheets
