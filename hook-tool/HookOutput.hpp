// What the hook tool prints for the agent once the application decided: the agent's own
// hook-output object for a permission request or a question.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace skerrit {

// `decision` is "allow" or "deny"; `reply` is the whole reply object. Never fails.
std::string printPermissionOutput(std::string_view decision, const nlohmann::json& reply);

// `updatedInput` is the reply's "updatedInput" when it is an object. None for an "allow"
// without an object "answers" in the input (the agent then asks the user itself).
std::optional<std::string> printQuestionOutput(std::string_view decision,
                                               const std::optional<nlohmann::json>& updatedInput);

} // namespace skerrit
