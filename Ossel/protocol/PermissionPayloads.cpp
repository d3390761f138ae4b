// Permission payload limits and wire coding.
#include "Ossel/protocol/PermissionPayloads.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

namespace {

// Cuts `s` to at most `budget` characters; returns whether it cut.
bool cutTo(std::string& s, std::size_t limit) {
    auto cut = text::cutGraphemes(s, limit);
    if (!cut.truncated) return false;
    s = std::string(cut.kept);
    return true;
}

}  // namespace

PermissionDetail::PermissionDetail(std::optional<std::string_view> path, std::optional<std::string_view> command,
                                   std::vector<PermissionEdit> edits, std::optional<std::string_view> content)
    : _path(text::repairUtf8IfPresent(path)),
      _command(text::repairUtf8IfPresent(command)),
      _edits(std::move(edits)),
      _content(text::repairUtf8IfPresent(content)) {
    bool truncated = false;
    if (_edits.size() > maxEdits) {
        _edits.resize(maxEdits);
        truncated = true;
    }
    // Edit texts, then the content, share one character budget in order.
    std::size_t budget = maxCharacters;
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
    for (auto& edit : _edits) {
        edit.oldText = text::repairUtf8(edit.oldText);
        edit.newText = text::repairUtf8(edit.newText);
        spend(edit.oldText);
        spend(edit.newText);
    }
    if (_content && cutTo(*_content, budget)) truncated = true;
    if (_command && cutTo(*_command, maxCommandLength)) truncated = true;
    if (_path) cutTo(*_path, maxPathLength);  // a long path is shortened silently
    _isTruncated = truncated;
}

void writeWire(WireWriter& w, const PermissionDetail& d) {
    w.put("path", d.path());
    w.put("command", d.command());
    w.put("edits", d.edits());
    w.put("content", d.content());
    w.put("isTruncated", d.isTruncated());
}

PermissionDetail readWire(WireReader& r, WireTag<PermissionDetail>) {
    PermissionDetail d;
    d._path = r.optional<std::string>("path");
    d._command = r.optional<std::string>("command");
    d._edits = r.required<std::vector<PermissionEdit>>("edits");
    d._content = r.optional<std::string>("content");
    d._isTruncated = r.required<bool>("isTruncated");
    return d;
}

PlanProposal::PlanProposal(std::string_view text, std::optional<std::string_view> filePath)
    : _text(text::repairUtf8(text)), _filePath(text::repairUtf8IfPresent(filePath)) {
    _isTruncated = cutTo(_text, maxCharacters);
    if (_filePath) cutTo(*_filePath, maxFilePathLength);
}

void writeWire(WireWriter& w, const PlanProposal& p) {
    w.put("text", p.text());
    w.put("filePath", p.filePath());
    w.put("isTruncated", p.isTruncated());
}

PlanProposal readWire(WireReader& r, WireTag<PlanProposal>) {
    PlanProposal p;
    p._text = r.required<std::string>("text");
    p._filePath = r.optional<std::string>("filePath");
    p._isTruncated = r.required<bool>("isTruncated");
    return p;
}

PermissionRequest::PermissionRequest(std::string_view requestId, std::string_view tool, std::string_view summary,
                                     std::optional<PermissionDetail> detail,
                                     std::optional<std::vector<AskQuestion>> questions,
                                     std::optional<PlanProposal> plan)
    : _requestId(text::repairUtf8(requestId)),
      _tool(text::repairUtf8(tool)),
      _summary(text::repairUtf8(summary)),
      _detail(std::move(detail)),
      _questions(std::move(questions)),
      _plan(std::move(plan)) {
    if (_questions && _questions->size() > maxQuestions) _questions->resize(maxQuestions);
}

void writeWire(WireWriter& w, const PermissionRequest& q) {
    w.put("requestId", q.requestId());
    w.put("tool", q.tool());
    w.put("summary", q.summary());
    w.put("detail", q.detail());
    w.put("questions", q.questions());
    w.put("plan", q.plan());
}

PermissionRequest readWire(WireReader& r, WireTag<PermissionRequest>) {
    PermissionRequest q;
    q._requestId = r.required<std::string>("requestId");
    q._tool = r.required<std::string>("tool");
    q._summary = r.required<std::string>("summary");
    q._detail = r.optional<PermissionDetail>("detail");
    q._questions = r.optional<std::vector<AskQuestion>>("questions");
    q._plan = r.optional<PlanProposal>("plan");
    return q;
}

PermissionResponse::PermissionResponse(std::string_view requestId, PermissionDecision decision,
                                       std::optional<std::vector<std::string>> answers,
                                       std::optional<ClaudePermissionMode> mode,
                                       std::optional<std::string_view> message)
    : _requestId(text::repairUtf8(requestId)), _decision(decision), _answers(std::move(answers)), _mode(mode) {
    if (_answers)
        for (auto& a : *_answers) a = text::repairUtf8(a);
    if (message) {
        auto clean = text::repairUtf8(*message);
        auto trimmed = text::trimWhitespaceAndNewlines(clean);
        if (!trimmed.empty()) _message = text::truncated(trimmed, PlanProposal::maxFeedbackCharacters);
    }
}

void writeWire(WireWriter& w, const PermissionResponse& p) {
    w.put("requestId", p.requestId());
    w.put("decision", p.decision());
    w.put("answers", p.answers());
    w.put("mode", p.mode());
    w.put("message", p.message());
}

PermissionResponse readWire(WireReader& r, WireTag<PermissionResponse>) {
    PermissionResponse p;
    p._requestId = r.required<std::string>("requestId");
    p._decision = r.required<PermissionDecision>("decision");
    p._answers = r.optional<std::vector<std::string>>("answers");
    p._mode = r.optional<ClaudePermissionMode>("mode");
    p._message = r.optional<std::string>("message");
    return p;
}

}  // namespace ossel
