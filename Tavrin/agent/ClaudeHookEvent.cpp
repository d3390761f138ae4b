// Decoding a hook payload and mapping it to an agent event with its summary and details.
#include "Tavrin/agent/ClaudeHookEvent.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>
#include <array>

namespace tavrin::agent {

namespace {

using ossel::AgentEvent;

// Turns the JSON a hook sends into a ClaudeHookEvent. parse reads the text and fromJSON does the
// rest: it checks the types first, then chooses one agent event and a raw summary, and last fills
// in the details that permission requests, questions and plans need. The static helpers each read
// one part of the tool input and answer none when it is missing or misshapen, so past the type
// checks and the event name an odd payload loses details but does not fail. Each summary passes
// through cleanSummary before it is stored.
constexpr std::size_t kMaxSummaryCharacters = 140;
// Counted in bytes, which equal characters here because validClaudeSessionId admits only ASCII.
constexpr std::size_t kMaxClaudeSessionIdLength = 64;
constexpr std::string_view kEllipsis = "\u2026";

// Keys of the payload that must hold a string when present (null counts as absent).
constexpr std::array<std::string_view, 11> kStringKeys{
    "hook_event_name",        "tool_name",       "prompt",     "message", "notification_type",
    "last_assistant_message", "transcript_path", "session_id", "reason",  "trigger",
    "permission_mode"};

// Tools whose summary names the file they touch.
constexpr std::array<std::string_view, 5> kFileTools{"Edit", "Write", "Read", "MultiEdit",
                                                     "NotebookEdit"};

// Pairs a tool with the input key whose text follows the tool's name in a summary. A tool without
// a row is shown by its name alone.
struct SummaryKey {
  std::string_view tool;
  std::string_view key;
};
constexpr std::array<SummaryKey, 6> kSummaryKeys{{
    {"Bash", "command"},
    {"Grep", "pattern"},
    {"Glob", "pattern"},
    {"WebFetch", "url"},
    {"Task", "description"},
    {"Agent", "description"},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A static object, so that fromJSON can point to it for as long as it likes when the payload has
// no tool input.
const JSONValue& emptyObject() {
  static const JSONValue empty = JSONValue::object();
  return empty;
}

// The string at `key` of an object, or none (absent, null, another type, or not an object).
std::optional<std::string> stringAt(const JSONValue& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The non-empty pieces between line breaks: LF, VT, FF, CR (also as CR LF), NEL, LS and PS.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  // Ends the piece before the break and starts the next one after it. Empty pieces are not kept,
  // which is why CR LF needs no case of its own: "a\r\nb" is cut twice, and the nothing between CR
  // and LF is dropped.
  auto cut = [&](std::size_t breakLength) {
    if (i > start) lines.push_back(text.substr(start, i - start));
    i += breakLength;
    start = i;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      cut(1);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      cut(2);
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      cut(3);
    } else {
      ++i;
    }
  }
  // The last piece has no break after it to cut it off.
  if (i > start) lines.push_back(text.substr(start, i - start));
  return lines;
}

// The last path component, ignoring trailing slashes ("/" stays "/").
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Without this "/" would be split after its slash and give an empty name.
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string_view describe(HookEventError error) {
  switch (error) {
  case HookEventError::invalidJSON:
    return "The hook payload is not JSON.";
  case HookEventError::notAnObject:
    return "The hook payload is not a JSON object.";
  case HookEventError::missingEventName:
    return "The hook payload has no event name.";
  case HookEventError::wrongKeyType:
    return "The hook payload has a value of the wrong type.";
  }
  // Reached only by a value that is none of the enumerators above.
  return "The hook payload is not valid.";
}

ossel::Result<ClaudeHookEvent, HookEventError> ClaudeHookEvent::parse(std::string_view payload) {
  auto json = parseJSONValue(payload);
  if (!json) return ossel::failure(HookEventError::invalidJSON);
  return fromJSON(*json);
}

ossel::Result<ClaudeHookEvent, HookEventError> ClaudeHookEvent::fromJSON(const JSONValue& payload) {
  if (!payload.is_object()) return ossel::failure(HookEventError::notAnObject);
  // Rejects wrong types up front, so for these keys a later none from stringAt can only mean
  // absent or null.
  for (auto key : kStringKeys) {
    auto it = payload.find(key);
    if (it != payload.end() && !it->is_null() && !it->is_string())
      return ossel::failure(HookEventError::wrongKeyType);
  }
  // A pointer, because a reference could not be switched to the payload's own object below.
  // hasToolInput keeps an absent input apart from one sent as an empty object.
  const JSONValue* toolInputPointer = &emptyObject();
  bool hasToolInput = false;
  if (auto it = payload.find("tool_input"); it != payload.end() && !it->is_null()) {
    if (!it->is_object()) return ossel::failure(HookEventError::wrongKeyType);
    toolInputPointer = &*it;
    hasToolInput = true;
  }
  const JSONValue& toolInput = *toolInputPointer;

  auto name = stringAt(payload, "hook_event_name");
  // Null ends here too, as the check above lets it pass.
  if (!name) return ossel::failure(HookEventError::missingEventName);
  auto toolName = stringAt(payload, "tool_name");
  auto message = stringAt(payload, "message");

  ClaudeHookEvent event;
  event.name = *name;
  event.kind = hookEventKind(*name);
  event.tool = toolName;
  const bool isPreToolUse = event.kind == HookEventKind::preToolUse;
  const bool isPermissionRequest = event.kind == HookEventKind::permissionRequest;

  // Read before the rows below, since the permission row builds its summary from the plan.
  if (isPermissionRequest && toolName == "ExitPlanMode") event.plan = planProposal(toolInput);
  std::optional<std::string> toolSummaryText;
  if (toolName) toolSummaryText = toolSummary(*toolName, toolInput);

  // The first matching row wins.
  std::optional<AgentEvent> agentEvent;
  std::optional<std::string> summary;
  // Must stand ahead of the general rows for tool use and permission requests, which would
  // otherwise take the event and report a question as a running tool or a permission to grant.
  if (toolName == "AskUserQuestion" && (isPreToolUse || isPermissionRequest)) {
    agentEvent = AgentEvent::idlePrompt();
    summary = firstQuestionText(toolInput).value_or("Claude has a question");
  } else if (event.kind == HookEventKind::sessionStart) {
    agentEvent = AgentEvent::sessionStarted();
  } else if (event.kind == HookEventKind::userPromptSubmit) {
    agentEvent = AgentEvent::promptSubmitted();
    summary = stringAt(payload, "prompt");
  } else if (isPreToolUse) {
    // Without a tool name the event stays without an agent event and a summary.
    if (toolName) {
      agentEvent = AgentEvent::toolStarted(*toolName);
      summary = toolSummaryText;
    }
  } else if (event.kind == HookEventKind::postToolUse) {
    // A tool that has finished is no longer waiting for a permission, so this carries no summary
    // of its own.
    agentEvent = AgentEvent::permissionResolved();
  } else if (isPermissionRequest) {
    agentEvent = AgentEvent::permissionRequested(toolName.value_or("tool"));
    // A plan is shown by its headline. An ExitPlanMode request whose plan is missing or blank
    // falls back to the tool summary.
    summary = event.plan ? "Plan ready: " + planHeadline(event.plan->text()) : toolSummaryText;
  } else if (event.kind == HookEventKind::notification) {
    std::tie(agentEvent, summary) =
        notificationEvent(stringAt(payload, "notification_type"), message);
  } else if (event.kind == HookEventKind::stop) {
    agentEvent = AgentEvent::stopped();
    summary = stringAt(payload, "last_assistant_message");
  } else if (event.kind == HookEventKind::sessionEnd) {
    agentEvent = AgentEvent::sessionEnded();
    // Any other reason leaves the summary unset.
    if (stringAt(payload, "reason") == "clear") summary = "Conversation cleared";
  } else if (event.kind == HookEventKind::preCompact) {
    agentEvent = AgentEvent::compacting();
    summary = stringAt(payload, "trigger") == "auto" ? "Auto-compacting context\u2026"
                                                     : "Compacting context\u2026";
  } else if (event.kind == HookEventKind::pellmoorNotify) {
    agentEvent = AgentEvent::idlePrompt();
    summary = message.value_or("Done");
  }
  event.agentEvent = std::move(agentEvent);
  // Applied once for all rows, so none of them has to care about line breaks or length.
  if (summary) event.summary = cleanSummary(*summary);

  // A path with another ending is ignored and the event still goes through.
  if (auto path = stringAt(payload, "transcript_path"); path && path->ends_with(".jsonl"))
    event.transcriptPath = std::move(path);
  // An id that fails the check leaves the field unset instead of failing the payload.
  if (auto id = stringAt(payload, "session_id")) event.claudeSessionId = validClaudeSessionId(*id);
  if (auto mode = stringAt(payload, "permission_mode")) {
    // "manual" is taken as another name for the default mode before the general lookup.
    event.permissionMode = *mode == "manual" ? ossel::ClaudePermissionMode::defaultMode
                                             : ossel::claudePermissionModeFromRaw(*mode);
  }

  if (isPermissionRequest && toolName)
    event.permissionDetail = parsePermissionDetail(*toolName, toolInput);

  // Only the tool-use hook carries the questions; a permission request for the same tool gets
  // neither questions nor toolInput here.
  if (isPreToolUse && toolName == "AskUserQuestion") {
    event.questions = parseQuestions(toolInput);
    if (hasToolInput) event.toolInput = compactJSON(toolInput);
  } else if (event.plan && hasToolInput) {
    event.toolInput = compactJSON(toolInput);
  }
  // These are the two kinds of event that carry the id of the tool use and the input it came with.
  // The input text is reused when one of the branches above has already written it.
  if (isPermissionRequest || (isPreToolUse && toolName == "AskUserQuestion")) {
    event.toolUseId = stringAt(payload, "tool_use_id");
    if (hasToolInput)
      event.requestInput = event.toolInput ? event.toolInput : compactJSON(toolInput);
  }
  return event;
}

// Needs at least one usable question, so an AskUserQuestion call whose input could not be read
// does not count.
bool ClaudeHookEvent::isQuestion() const {
  return kind == HookEventKind::preToolUse && tool == "AskUserQuestion" && questions &&
         !questions->empty();
}

// The plan must be there as well, so a request with a blank plan is handled as an ordinary
// permission.
bool ClaudeHookEvent::isPlanApproval() const {
  return kind == HookEventKind::permissionRequest && tool == "ExitPlanMode" && plan.has_value();
}

// Gives "Read: b.txt" for Read with the file path "/a/b.txt", and "Bash: ls" for Bash with the
// command "ls". When the key is missing or not a string only the tool's name is left, so the
// result is empty only for an empty name. Line breaks stay in; fromJSON cleans them later.
std::string ClaudeHookEvent::toolSummary(std::string_view toolName, const JSONValue& toolInput) {
  std::optional<std::string> value;
  if (contains(kFileTools, toolName)) {
    if (auto path = stringAt(toolInput, "file_path")) value = std::string(lastPathComponent(*path));
  } else if (toolName == "AskUserQuestion") {
    value = firstQuestionText(toolInput);
  } else {
    for (const auto& row : kSummaryKeys)
      if (row.tool == toolName) value = stringAt(toolInput, row.key);
  }
  std::string summary(toolName);
  if (value) summary.append(": ").append(*value);
  return summary;
}

// Looks at the first question alone: if that one is malformed the answer is none, even when a
// later one is good.
std::optional<std::string> ClaudeHookEvent::firstQuestionText(const JSONValue& toolInput) {
  if (!toolInput.is_object()) return std::nullopt;
  auto it = toolInput.find("questions");
  if (it == toolInput.end() || !it->is_array() || it->empty()) return std::nullopt;
  const auto& first = it->front();
  if (!first.is_object() || first.empty()) return std::nullopt;
  return stringAt(first, "question");
}

// Skips elements that askQuestion cannot read and keeps the rest in order. The result is none or a
// list with at least one question, not an empty list.
std::optional<std::vector<ossel::AskQuestion>>
ClaudeHookEvent::parseQuestions(const JSONValue& toolInput) {
  std::vector<ossel::AskQuestion> questions;
  if (toolInput.is_object()) {
    auto it = toolInput.find("questions");
    if (it != toolInput.end() && it->is_array())
      for (const auto& element : *it)
        if (auto question = askQuestion(element)) questions.push_back(std::move(*question));
  }
  if (questions.empty()) return std::nullopt;
  return questions;
}

// Only the question text is required. A missing header or description becomes an empty string, an
// option without a label is left out, and multiSelect counts only as a real boolean, so the string
// "true" leaves it false.
std::optional<ossel::AskQuestion> ClaudeHookEvent::askQuestion(const JSONValue& element) {
  if (!element.is_object()) return std::nullopt;
  auto question = stringAt(element, "question");
  if (!question) return std::nullopt;
  std::vector<ossel::AskQuestion::Option> options;
  if (auto it = element.find("options"); it != element.end() && it->is_array()) {
    for (const auto& option : *it) {
      if (!option.is_object()) continue;
      auto label = stringAt(option, "label");
      if (!label) continue;
      options.emplace_back(*label, stringAt(option, "description").value_or(""));
    }
  }
  bool multiSelect = false;
  if (auto it = element.find("multiSelect"); it != element.end() && it->is_boolean())
    multiSelect = it->get<bool>();
  return ossel::AskQuestion(*question, stringAt(element, "header").value_or(""), std::move(options),
                            multiSelect);
}

std::optional<ossel::PlanProposal> ClaudeHookEvent::planProposal(const JSONValue& toolInput) {
  auto text = stringAt(toolInput, "plan");
  // Trimming serves only to detect a blank plan; the text is passed on with its white space.
  if (!text || ossel::text::trimWhitespaceAndNewlines(*text).empty()) return std::nullopt;
  auto path = stringAt(toolInput, "planFilePath");
  return ossel::PlanProposal(*text, path ? std::optional<std::string_view>(*path) : std::nullopt);
}

// Takes the first non-empty line and peels "#" and white space off both ends until a round removes
// nothing. "# ## Title" loses "#", then " ##", then the last space, and the fourth round finds
// "Title" unchanged and stops. A line of nothing but "#" ends up empty.
std::string ClaudeHookEvent::planHeadline(std::string_view planText) {
  auto lines = nonEmptyLines(planText);
  std::string_view line = lines.empty() ? planText : lines.front();
  // "#" and white space may alternate at either end ("# ## Title").
  for (;;) {
    auto before = line.size();
    line = ossel::text::trimWhitespace(line);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    while (!line.empty() && line.back() == '#') line.remove_suffix(1);
    if (line.size() == before) break;
  }
  return std::string(line);
}

// Maps a notification to an event and its summary; types not handled here give neither. For a
// permission prompt the tool's name has to be taken from the message: "permission to use Bash"
// gives "Bash", being all the text after the first marker, trimmed.
std::pair<std::optional<ossel::AgentEvent>, std::optional<std::string>>
ClaudeHookEvent::notificationEvent(const std::optional<std::string>& notificationType,
                                   const std::optional<std::string>& message) {
  if (notificationType == "idle_prompt" || notificationType == "agent_needs_input")
    return {AgentEvent::idlePrompt(), message};
  if (notificationType != "permission_prompt") return {std::nullopt, std::nullopt};
  std::string tool = "tool";
  if (message) {
    constexpr std::string_view marker = "to use ";
    if (auto at = message->find(marker); at != std::string::npos)
      tool = std::string(ossel::text::trimWhitespaceAndNewlines(
          std::string_view(*message).substr(at + marker.size())));
  }
  // A question counts as an idle prompt here too, in line with the first row in fromJSON.
  if (tool == "AskUserQuestion") return {AgentEvent::idlePrompt(), message};
  // The placeholder is still there when the message is absent or lacks the marker. With no tool to
  // name, nothing is reported.
  if (tool == "tool") return {std::nullopt, std::nullopt};
  return {AgentEvent::permissionRequested(tool), message};
}

// Joins the non-empty lines with single spaces, so "a\n\nb" becomes "a b", then trims and cuts to
// the limit. The ellipsis comes on top of the limit, so a cut summary is one character longer than
// the longest uncut one.
std::string ClaudeHookEvent::cleanSummary(std::string_view text) {
  std::string joined;
  for (auto line : nonEmptyLines(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(line);
  }
  auto trimmed = ossel::text::trimWhitespace(joined);
  // Cuts between graphemes, as a cut by bytes could split a character and leave invalid UTF-8.
  auto cut = ossel::text::cutGraphemes(trimmed, kMaxSummaryCharacters);
  std::string summary(cut.kept);
  if (cut.truncated) summary.append(kEllipsis);
  return summary;
}

// Accepts 1 to 64 ASCII letters, digits, "-" and "_"; at 65 the whole id is refused, not
// shortened. The ranges are spelled out so that the answer does not hang on the C locale.
std::optional<std::string> ClaudeHookEvent::validClaudeSessionId(std::string_view text) {
  if (text.empty() || text.size() > kMaxClaudeSessionIdLength) return std::nullopt;
  bool valid = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (!valid) return std::nullopt;
  return std::string(text);
}

// Collects what a permission prompt can show, by tool. The path comes from "file_path" or else
// "notebook_path", and for WebFetch the address takes the place of the path. A tool without a
// branch here sets no field.
std::optional<ossel::PermissionDetail>
ClaudeHookEvent::parsePermissionDetail(std::string_view toolName, const JSONValue& toolInput) {
  auto path = stringAt(toolInput, "file_path");
  if (!path) path = stringAt(toolInput, "notebook_path");
  std::optional<std::string> detailPath, command, content;
  std::vector<ossel::PermissionEdit> edits;
  if (toolName == "Bash") {
    command = stringAt(toolInput, "command");
  } else if (toolName == "Edit") {
    detailPath = path;
    if (auto edit = editPair(toolInput)) edits.push_back(std::move(*edit));
  } else if (toolName == "MultiEdit") {
    detailPath = path;
    // An element that lacks either text is skipped and the other edits stay.
    if (auto it = toolInput.find("edits"); it != toolInput.end() && it->is_array())
      for (const auto& element : *it)
        if (auto edit = editPair(element)) edits.push_back(std::move(*edit));
  } else if (toolName == "Write") {
    detailPath = path;
    content = stringAt(toolInput, "content");
  } else if (toolName == "NotebookEdit") {
    detailPath = path;
    content = stringAt(toolInput, "new_source");
  } else if (toolName == "WebFetch") {
    detailPath = stringAt(toolInput, "url");
    content = stringAt(toolInput, "prompt");
  }
  // Takes its argument by reference, because a view into a by-value copy would dangle as soon as
  // the lambda returned. The strings viewed are the locals above.
  auto view = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  ossel::PermissionDetail detail(view(detailPath), view(command), std::move(edits), view(content));
  if (detail.isEmpty()) return std::nullopt;
  return detail;
}

// Both texts must be present, but either may be empty: an edit that deletes text has an empty new
// string and is kept.
std::optional<ossel::PermissionEdit> ClaudeHookEvent::editPair(const JSONValue& element) {
  auto oldText = stringAt(element, "old_string");
  auto newText = stringAt(element, "new_string");
  if (!oldText || !newText) return std::nullopt;
  return ossel::PermissionEdit{std::move(*oldText), std::move(*newText)};
}

// Parses the payload again by itself, without the checks of fromJSON, so it can give the input of
// a payload that fromJSON would reject. An input that is null or not an object gives none.
std::optional<std::string> ClaudeHookEvent::rawToolInput(std::string_view payload) {
  auto json = parseJSONValue(payload);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("tool_input");
  if (it == json->end() || !it->is_object()) return std::nullopt;
  return compactJSON(*it);
}

} // namespace tavrin::agent
