// ClaudeHookEvent: one hook payload of the agent turned into what the application needs: the
// agent event that drives the status machine with a one-line summary, the tool, the transcript
// file and the agent's conversation id, and for permission requests, questions and plans the
// detail, the parsed questions, the plan and the exact tool input an answer has to echo back.
#pragma once

#include "Common/HookEventKind.hpp"
#include "Ossel/protocol/AgentEvent.hpp"
#include "Ossel/protocol/AskQuestion.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Tavrin/agent/JSONValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {
using pellmoor::HookEventKind;
using pellmoor::hookEventKind;
} // namespace tavrin

namespace tavrin::agent {

// Why a payload is not a hook event; the hook server drops such a request.
enum class HookEventError : std::uint8_t {
  invalidJSON,      // not JSON (or nested too deep)
  notAnObject,      // the top level is not an object
  missingEventName, // no string "hook_event_name"
  wrongKeyType,     // a known key holds another JSON type than expected
};
std::string_view describe(HookEventError error);

struct ClaudeHookEvent {
  // "hook_event_name" as received (for the log), and what it names.
  std::string name;
  HookEventKind kind = HookEventKind::other;
  // Absent for events that do not move the status.
  std::optional<ossel::AgentEvent> agentEvent;
  // One cleaned line, at most 140 characters plus an ellipsis.
  std::optional<std::string> summary;
  // "tool_name" as received.
  std::optional<std::string> tool;
  // "transcript_path" when it ends with ".jsonl".
  std::optional<std::string> transcriptPath;
  // "session_id" when it is 1...64 of A-Z a-z 0-9 - _.
  std::optional<std::string> claudeSessionId;
  // Permission requests with a tool name only, and only when it holds something.
  std::optional<ossel::PermissionDetail> permissionDetail;
  // "PreToolUse" of "AskUserQuestion" only; absent rather than empty.
  std::optional<std::vector<ossel::AskQuestion>> questions;
  // Compact JSON of "tool_input", kept for questions and for events that carry a plan.
  std::optional<std::string> toolInput;
  // Requests that wait for a person (a permission request, a question): "tool_use_id" when the
  // agent sends one, and the compact JSON of "tool_input", to find the tool use the request is
  // for in the transcript.
  std::optional<std::string> toolUseId;
  std::optional<std::string> requestInput;
  // "PermissionRequest" of "ExitPlanMode" with a usable plan.
  std::optional<ossel::PlanProposal> plan;
  // From "permission_mode" ("manual" means the default mode).
  std::optional<ossel::ClaudePermissionMode> permissionMode;

  // Decodes a payload's JSON text.
  static ossel::Result<ClaudeHookEvent, HookEventError> parse(std::string_view payload);
  // Builds from a payload that is already parsed.
  static ossel::Result<ClaudeHookEvent, HookEventError> fromJSON(const JSONValue& payload);

  // "PreToolUse" of "AskUserQuestion" with at least one parsed question.
  bool isQuestion() const;
  // "PermissionRequest" of "ExitPlanMode" with a plan.
  bool isPlanApproval() const;

  bool operator==(const ClaudeHookEvent&) const = default;

  // The pure pieces, each given the decoded values (an absent tool input is an empty object).
  static std::string toolSummary(std::string_view toolName, const JSONValue& toolInput);
  static std::optional<std::string> firstQuestionText(const JSONValue& toolInput);
  static std::optional<std::vector<ossel::AskQuestion>> parseQuestions(const JSONValue& toolInput);
  static std::optional<ossel::AskQuestion> askQuestion(const JSONValue& element);
  static std::optional<ossel::PlanProposal> planProposal(const JSONValue& toolInput);
  static std::string planHeadline(std::string_view planText);
  static std::pair<std::optional<ossel::AgentEvent>, std::optional<std::string>>
  notificationEvent(const std::optional<std::string>& notificationType,
                    const std::optional<std::string>& message);
  static std::string cleanSummary(std::string_view text);
  static std::optional<std::string> validClaudeSessionId(std::string_view text);
  static std::optional<ossel::PermissionDetail> parsePermissionDetail(std::string_view toolName,
                                                                      const JSONValue& toolInput);
  static std::optional<ossel::PermissionEdit> editPair(const JSONValue& element);
  static std::optional<std::string> rawToolInput(std::string_view payload);
};

} // namespace tavrin::agent
