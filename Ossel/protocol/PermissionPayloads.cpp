// Permission payload limits.
#include "Ossel/protocol/PermissionPayloads.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

namespace {

// Cuts `s` to at most `limit` characters; returns whether it cut.
bool cutTo(std::string& s, std::size_t limit) {
  auto cut = text::cutGraphemes(s, limit);
  // Text within the limit is left untouched.
  if (!cut.truncated) return false;
  s = std::string(cut.kept);
  return true;
}

} // namespace

PermissionDetail::PermissionDetail(std::optional<std::string_view> path,
                                   std::optional<std::string_view> command,
                                   std::vector<PermissionEdit> edits,
                                   std::optional<std::string_view> content)
    : _path(text::repairUtf8IfPresent(path)), _command(text::repairUtf8IfPresent(command)),
      _edits(std::move(edits)), _content(text::repairUtf8IfPresent(content)) {
  bool truncated = false;
  // Surplus edits go before any text is counted, so they use none of the budget: of 25 edits the
  // first 20 stay. The size test also matters because resize would pad a shorter list with empty
  // edits.
  if (_edits.size() > maxEdits) {
    _edits.resize(maxEdits);
    truncated = true;
  }
  // Edit texts, then the content, share one character budget in order.
  std::size_t budget = maxCharacters;
  // Takes one text out of the budget. With texts of 7000 and 6000 characters, the first leaves
  // 5000, the second is cut to 5000, and the budget drops to 0, so later texts are cut to nothing.
  // Their edits stay in the list.
  auto spend = [&](std::string& s) {
    auto cut = text::cutGraphemes(s, budget);
    if (cut.truncated) {
      s = std::string(cut.kept);
      truncated = true;
      budget = 0;
    } else {
      budget -= cut.count;
    }
  };
  // Repair comes before counting, so the budget applies to the text that is kept.
  for (auto& edit : _edits) {
    edit.oldText = text::repairUtf8(edit.oldText);
    edit.newText = text::repairUtf8(edit.newText);
    spend(edit.oldText);
    spend(edit.newText);
  }
  // Content gets only what the edits left over. It may end up empty but remains present.
  if (_content && cutTo(*_content, budget)) truncated = true;
  // The command has its own limit and does not draw on the shared budget.
  if (_command && cutTo(*_command, maxCommandLength)) truncated = true;
  if (_path) cutTo(*_path, maxPathLength); // a long path is shortened silently
  _isTruncated = truncated;
}

PlanProposal::PlanProposal(std::string_view text, std::optional<std::string_view> filePath)
    : _text(text::repairUtf8(text)), _filePath(text::repairUtf8IfPresent(filePath)) {
  // A text of exactly 24000 characters stays whole; one more is cut off and sets the flag.
  _isTruncated = cutTo(_text, maxCharacters);
  if (_filePath) cutTo(*_filePath, maxFilePathLength);
}

PermissionRequest::PermissionRequest(std::string_view requestId, std::string_view tool,
                                     std::string_view summary,
                                     std::optional<PermissionDetail> detail,
                                     std::optional<std::vector<AskQuestion>> questions,
                                     std::optional<PlanProposal> plan)
    : _requestId(text::repairUtf8(requestId)), _tool(text::repairUtf8(tool)),
      _summary(text::repairUtf8(summary)), _detail(std::move(detail)),
      _questions(std::move(questions)), _plan(std::move(plan)) {
  // Resizing only longer lists matters: two questions would otherwise grow to four.
  if (_questions && _questions->size() > maxQuestions) _questions->resize(maxQuestions);
}

PermissionResponse::PermissionResponse(std::string_view requestId, PermissionDecision decision,
                                       std::optional<std::vector<std::string>> answers,
                                       std::optional<ClaudePermissionMode> mode,
                                       std::optional<std::string_view> message)
    : _requestId(text::repairUtf8(requestId)), _decision(decision), _answers(std::move(answers)),
      _mode(mode) {
  if (_answers)
    for (auto& a : *_answers) a = text::repairUtf8(a);
  if (message) {
    auto clean = text::repairUtf8(*message);
    auto trimmed = text::trimWhitespaceAndNewlines(clean);
    // Trimming first keeps outer white space from using up the limit. "  ok\n" is stored as "ok",
    // while a blank message leaves _message absent.
    if (!trimmed.empty()) _message = text::truncated(trimmed, PlanProposal::maxFeedbackCharacters);
  }
}

} // namespace ossel
