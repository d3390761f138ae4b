// The permission payloads: a pending decision of an agent sent to the phones
// (PermissionRequest with its PermissionDetail, questions and PlanProposal) and the answer
// (PermissionResponse). Constructors bound the sizes of what the desktop builds; decoding keeps
// exactly what arrived. Counts are user-perceived characters.
#pragma once

#include "Ossel/protocol/AskQuestion.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ossel {

enum class PermissionDecision : std::uint8_t { allow, deny };
constexpr std::array<std::string_view, 2> wireNames(WireTag<PermissionDecision>) {
  return {"allow", "deny"};
}

// One proposed replacement in a file ("old" and "new" on the wire; `new` is a C++ keyword).
struct PermissionEdit {
  std::string oldText;
  std::string newText;
  bool operator==(const PermissionEdit&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<PermissionEdit>) {
  return "PermissionEdit";
}
constexpr auto wireFields(WireTag<PermissionEdit>) {
  return std::tuple{wireField("old", &PermissionEdit::oldText),
                    wireField("new", &PermissionEdit::newText)};
}

// What the tool would do.
class PermissionDetail {
public:
  static constexpr std::size_t maxCharacters = 12000; // shared by all edit texts and content
  static constexpr std::size_t maxEdits = 20;
  static constexpr std::size_t maxPathLength = 1024;
  static constexpr std::size_t maxCommandLength = 4000;

  PermissionDetail() = default;
  // Applies the limits; isTruncated says whether anything but the path was cut.
  PermissionDetail(std::optional<std::string_view> path, std::optional<std::string_view> command,
                   std::vector<PermissionEdit> edits, std::optional<std::string_view> content);

  const std::optional<std::string>& path() const { return _path; }
  const std::optional<std::string>& command() const { return _command; }
  const std::vector<PermissionEdit>& edits() const { return _edits; }
  const std::optional<std::string>& content() const { return _content; }
  bool isTruncated() const { return _isTruncated; }
  bool isEmpty() const { return !_path && !_command && !_content && _edits.empty(); }
  bool operator==(const PermissionDetail&) const = default;

private:
  friend constexpr auto wireFields(WireTag<PermissionDetail>) {
    return std::tuple{wireField("path", &PermissionDetail::_path),
                      wireField("command", &PermissionDetail::_command),
                      wireField("edits", &PermissionDetail::_edits),
                      wireField("content", &PermissionDetail::_content),
                      wireField("isTruncated", &PermissionDetail::_isTruncated)};
  }
  std::optional<std::string> _path;
  std::optional<std::string> _command;
  std::vector<PermissionEdit> _edits;
  std::optional<std::string> _content;
  bool _isTruncated = false;
};
constexpr std::string_view wireRecordName(WireTag<PermissionDetail>) {
  return "PermissionDetail";
}

// A plan that asks for approval.
class PlanProposal {
public:
  static constexpr std::size_t maxCharacters = 24000;
  static constexpr std::size_t maxFeedbackCharacters = 2000;
  static constexpr std::size_t maxFilePathLength = 1024;
  // The modes offered when a plan is approved, in this order.
  static constexpr std::array approvalModes{ClaudePermissionMode::autoMode,
                                            ClaudePermissionMode::acceptEdits,
                                            ClaudePermissionMode::defaultMode};

  PlanProposal() = default;
  // isTruncated says whether the text was cut (the file path cut does not count).
  PlanProposal(std::string_view text, std::optional<std::string_view> filePath);

  const std::string& text() const { return _text; }
  const std::optional<std::string>& filePath() const { return _filePath; }
  bool isTruncated() const { return _isTruncated; }
  bool operator==(const PlanProposal&) const = default;

private:
  friend constexpr auto wireFields(WireTag<PlanProposal>) {
    return std::tuple{wireField("text", &PlanProposal::_text),
                      wireField("filePath", &PlanProposal::_filePath),
                      wireField("isTruncated", &PlanProposal::_isTruncated)};
  }
  std::string _text;
  std::optional<std::string> _filePath;
  bool _isTruncated = false;
};
constexpr std::string_view wireRecordName(WireTag<PlanProposal>) {
  return "PlanProposal";
}

// The payload of "permission.request".
class PermissionRequest {
public:
  static constexpr std::size_t maxQuestions = 4;

  PermissionRequest() = default;
  // Keeps the first four questions; nothing records the cut.
  PermissionRequest(std::string_view requestId, std::string_view tool, std::string_view summary,
                    std::optional<PermissionDetail> detail,
                    std::optional<std::vector<AskQuestion>> questions,
                    std::optional<PlanProposal> plan);

  const std::string& requestId() const { return _requestId; }
  const std::string& tool() const { return _tool; }
  const std::string& summary() const { return _summary; }
  const std::optional<PermissionDetail>& detail() const { return _detail; }
  const std::optional<std::vector<AskQuestion>>& questions() const { return _questions; }
  const std::optional<PlanProposal>& plan() const { return _plan; }
  bool isQuestion() const { return _questions && !_questions->empty(); }
  bool isPlan() const { return _plan.has_value(); }
  bool operator==(const PermissionRequest&) const = default;

private:
  friend constexpr auto wireFields(WireTag<PermissionRequest>) {
    return std::tuple{wireField("requestId", &PermissionRequest::_requestId),
                      wireField("tool", &PermissionRequest::_tool),
                      wireField("summary", &PermissionRequest::_summary),
                      wireField("detail", &PermissionRequest::_detail),
                      wireField("questions", &PermissionRequest::_questions),
                      wireField("plan", &PermissionRequest::_plan)};
  }
  std::string _requestId;
  std::string _tool;
  std::string _summary;
  std::optional<PermissionDetail> _detail;
  std::optional<std::vector<AskQuestion>> _questions;
  std::optional<PlanProposal> _plan;
};
constexpr std::string_view wireRecordName(WireTag<PermissionRequest>) {
  return "PermissionRequest";
}

// The payload of "permission.respond", both ways.
class PermissionResponse {
public:
  PermissionResponse() = default;
  // The message is trimmed of white space and line breaks, absent when nothing is left, and
  // cut to PlanProposal::maxFeedbackCharacters.
  PermissionResponse(std::string_view requestId, PermissionDecision decision,
                     std::optional<std::vector<std::string>> answers,
                     std::optional<ClaudePermissionMode> mode,
                     std::optional<std::string_view> message);

  const std::string& requestId() const { return _requestId; }
  PermissionDecision decision() const { return _decision; }
  const std::optional<std::vector<std::string>>& answers() const { return _answers; }
  const std::optional<ClaudePermissionMode>& mode() const { return _mode; }
  const std::optional<std::string>& message() const { return _message; }
  bool operator==(const PermissionResponse&) const = default;

private:
  friend constexpr auto wireFields(WireTag<PermissionResponse>) {
    return std::tuple{wireField("requestId", &PermissionResponse::_requestId),
                      wireField("decision", &PermissionResponse::_decision),
                      wireField("answers", &PermissionResponse::_answers),
                      wireField("mode", &PermissionResponse::_mode),
                      wireField("message", &PermissionResponse::_message)};
  }
  std::string _requestId;
  PermissionDecision _decision = PermissionDecision::deny;
  std::optional<std::vector<std::string>> _answers;
  std::optional<ClaudePermissionMode> _mode;
  std::optional<std::string> _message;
};
constexpr std::string_view wireRecordName(WireTag<PermissionResponse>) {
  return "PermissionResponse";
}

} // namespace ossel
