// The two hook-output builders: compact JSON, keys sorted at every level.
#include "hook-tool/HookOutput.hpp"

#include "Common/HookEventKind.hpp"

#include <algorithm>

namespace skerrit {

namespace {

using Json = nlohmann::json;

// Both builders assemble a nlohmann::json object, whose default map type keeps the keys sorted,
// and turn it into text here. dump() throws on a string that is not valid UTF-8, and the builders
// treat that differently: the permission one falls back to a bare decision, the question one
// passes the missing text on to its caller.
std::optional<std::string> compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

} // namespace

std::string printPermissionOutput(std::string_view decision, const Json& reply) {
  Json body = {{"behavior", decision}};
  if (decision == "allow") {
    if (auto it = reply.find("updatedInput"); it != reply.end() && it->is_object())
      body["updatedInput"] = *it;
    // One element that is not an object drops the whole list, while an empty list passes all_of
    // and is copied.
    if (auto it = reply.find("updatedPermissions");
        it != reply.end() && it->is_array() &&
        std::all_of(it->begin(), it->end(),
                    [](const Json& element) { return element.is_object(); }))
      body["updatedPermissions"] = *it;
  } else if (auto it = reply.find("message"); it != reply.end() && it->is_string()) {
    body["message"] = *it;
  }
  const std::string eventName(pellmoor::hookEventName(pellmoor::HookEventKind::permissionRequest));
  Json output = {
      {"hookSpecificOutput", {{"decision", std::move(body)}, {"hookEventName", eventName}}}};
  // Text that cannot be dumped costs only the optional fields: the object spelled out below still
  // carries the decision and the event name.
  if (auto text = compact(output)) return *text;
  return std::string(R"({"hookSpecificOutput":{"decision":{"behavior":")") + std::string(decision) +
         R"("},"hookEventName":")" + eventName + R"("}})";
}

std::optional<std::string> printQuestionOutput(std::string_view decision,
                                               const std::optional<Json>& updatedInput) {
  Json object = {{"hookEventName", pellmoor::hookEventName(pellmoor::HookEventKind::preToolUse)},
                 {"permissionDecision", decision}};
  if (decision == "allow") {
    if (!updatedInput || !updatedInput->is_object() || updatedInput->empty()) return std::nullopt;
    auto answers = updatedInput->find("answers");
    // The answers need only be an object, so {"answers":{}} passes.
    if (answers == updatedInput->end() || !answers->is_object()) return std::nullopt;
    object["updatedInput"] = *updatedInput;
  } else {
    object["permissionDecisionReason"] = "The user skipped the question.";
  }
  return compact(Json{{"hookSpecificOutput", std::move(object)}});
}

} // namespace skerrit
