// Hook payloads mapped to agent events, summaries and the details of permission requests,
// questions and plans.
#include "Tavrin/agent/ClaudeHookEvent.hpp"

#include <gtest/gtest.h>
#include <string>

namespace tavrin::agent {
namespace {

using ossel::AgentEvent;

// Feeds hand-written hook JSON to ClaudeHookEvent::parse and compares the fields that come out
// with literal expectations. Most tests loop over a table whose rows are payloads, or fragments
// wrapped into one, with SCOPED_TRACE naming the row that failed. Payloads that must be accepted
// go through parsed(), while refusals call parse directly so that the error can be read. The later
// tests take questions, plans, permission details and session fields in turn, and the last one
// calls the static text helpers without a payload. The tests share no state and can run in any
// order.
ClaudeHookEvent parsed(const std::string& payload) {
  auto event = ClaudeHookEvent::parse(payload);
  // Not ASSERT_TRUE: a fatal gtest assertion returns without a value and so compiles only in
  // functions returning void. The payload is printed because the reported line is this one, not
  // the caller's.
  EXPECT_TRUE(event.ok()) << payload;
  // The test has already failed when a payload was refused; the empty event lets the caller go on
  // without calling value() on an error. Callers therefore check an optional field before they
  // dereference it.
  return event.ok() ? event.value() : ClaudeHookEvent{};
}

// The payload is a std::string because one row is put together at run time around a 200-character
// prompt.
struct MappingCase {
  const char* name;
  std::string payload;
  // nullopt expects an accepted payload that leads to no agent event, as with SubagentStop. That
  // differs from a refused payload, which fails inside parsed().
  std::optional<AgentEvent> agentEvent;
  // nullopt expects no text at all; an optional holding an empty string would not compare equal to
  // it.
  std::optional<std::string> summary;
};

TEST(ClaudeHookEvent, MapsEachEventToItsAgentEventAndSummary) {
  // Longer than the 140 characters a summary keeps. The ellipsis comes on top of that limit, so
  // the long prompt ends up as 141 characters.
  const std::string twoHundred(200, 'p');
  // In these raw strings \n is a JSON escape that the parser turns into a line feed. A break
  // becomes one blank and existing blanks stay: ls, a break and two blanks before -la make the
  // three blanks expected in the first row. A carriage return with its line feed is a single
  // break, hence "fix it".
  const MappingCase cases[] = {
      {"bash command keeps inner spaces",
       R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls\n  -la"}})",
       AgentEvent::toolStarted("Bash"), "Bash: ls   -la"},
      {"edit names the file",
       R"({"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":"/tmp/x/notes.md"}})",
       AgentEvent::toolStarted("Edit"), "Edit: notes.md"},
      {"edit of a folder path",
       R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/tmp/x/"}})",
       AgentEvent::toolStarted("Write"), "Write: x"},
      {"edit path of another type",
       R"({"hook_event_name":"PreToolUse","tool_name":"Edit","tool_input":{"file_path":42}})",
       AgentEvent::toolStarted("Edit"), "Edit"},
      {"unlisted tool",
       R"({"hook_event_name":"PreToolUse","tool_name":"Zap","tool_input":{"command":"x"}})",
       AgentEvent::toolStarted("Zap"), "Zap"},
      {"pre tool use without tool", R"({"hook_event_name":"PreToolUse"})", std::nullopt,
       std::nullopt},
      {"session start", R"({"hook_event_name":"SessionStart","prompt":"ignored"})",
       AgentEvent::sessionStarted(), std::nullopt},
      {"prompt", R"({"hook_event_name":"UserPromptSubmit","prompt":"fix\r\nit"})",
       AgentEvent::promptSubmitted(), "fix it"},
      {"long prompt is cut",
       R"({"hook_event_name":"UserPromptSubmit","prompt":")" + twoHundred + R"("})",
       AgentEvent::promptSubmitted(), std::string(140, 'p') + "\u2026"},
      {"null prompt is absent", R"({"hook_event_name":"UserPromptSubmit","prompt":null})",
       AgentEvent::promptSubmitted(), std::nullopt},
      {"post tool use", R"({"hook_event_name":"PostToolUse","tool_name":"Bash"})",
       AgentEvent::permissionResolved(), std::nullopt},
      {"permission request without tool", R"({"hook_event_name":"PermissionRequest"})",
       AgentEvent::permissionRequested("tool"), std::nullopt},
      {"permission request for a fetch",
       R"({"hook_event_name":"PermissionRequest","tool_name":"WebFetch","tool_input":{"url":"https://a.example"}})",
       AgentEvent::permissionRequested("WebFetch"), "WebFetch: https://a.example"},
      {"plan approval",
       R"({"hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode","tool_input":{"plan":"\n\n# Ship it\nsteps"}})",
       AgentEvent::permissionRequested("ExitPlanMode"), "Plan ready: Ship it"},
      {"blank plan",
       R"({"hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode","tool_input":{"plan":"   "}})",
       AgentEvent::permissionRequested("ExitPlanMode"), "ExitPlanMode"},
      {"question",
       R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Which?"}]}})",
       AgentEvent::idlePrompt(), "Which?"},
      {"question request without questions",
       R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[]}})",
       AgentEvent::idlePrompt(), "Claude has a question"},
      {"idle notification",
       R"({"hook_event_name":"Notification","notification_type":"idle_prompt","message":"Waiting"})",
       AgentEvent::idlePrompt(), "Waiting"},
      {"input notification",
       R"({"hook_event_name":"Notification","notification_type":"agent_needs_input"})",
       AgentEvent::idlePrompt(), std::nullopt},
      {"permission notification",
       R"({"hook_event_name":"Notification","notification_type":"permission_prompt","message":"Claude needs your permission to use Bash"})",
       AgentEvent::permissionRequested("Bash"), "Claude needs your permission to use Bash"},
      {"permission notification for a question",
       R"({"hook_event_name":"Notification","notification_type":"permission_prompt","message":"Claude needs your permission to use AskUserQuestion "})",
       AgentEvent::idlePrompt(), "Claude needs your permission to use AskUserQuestion"},
      {"permission notification without tool",
       R"({"hook_event_name":"Notification","notification_type":"permission_prompt","message":"Claude needs your permission"})",
       std::nullopt, std::nullopt},
      {"permission notification with empty tool",
       R"({"hook_event_name":"Notification","notification_type":"permission_prompt","message":"Claude wants to use "})",
       AgentEvent::permissionRequested(""), "Claude wants to use"},
      {"other notification",
       R"({"hook_event_name":"Notification","notification_type":"auth_success","message":"ok"})",
       std::nullopt, std::nullopt},
      {"stop", R"({"hook_event_name":"Stop","last_assistant_message":"All done.\n"})",
       AgentEvent::stopped(), "All done."},
      {"session end", R"({"hook_event_name":"SessionEnd","reason":"logout"})",
       AgentEvent::sessionEnded(), std::nullopt},
      {"session cleared", R"({"hook_event_name":"SessionEnd","reason":"clear"})",
       AgentEvent::sessionEnded(), "Conversation cleared"},
      {"manual compaction", R"({"hook_event_name":"PreCompact","trigger":"manual"})",
       AgentEvent::compacting(), "Compacting context\u2026"},
      {"automatic compaction", R"({"hook_event_name":"PreCompact","trigger":"auto"})",
       AgentEvent::compacting(), "Auto-compacting context\u2026"},
      {"notify", R"({"hook_event_name":"PellmoorNotify","message":"build finished"})",
       AgentEvent::idlePrompt(), "build finished"},
      {"notify without message", R"({"hook_event_name":"PellmoorNotify"})",
       AgentEvent::idlePrompt(), "Done"},
      {"unknown event", R"({"hook_event_name":"SubagentStop","extra":[1,2]})", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parsed(c.payload);
    // Non-fatal checks, so one run reports each wrong row and both of its fields.
    EXPECT_EQ(event.agentEvent, c.agentEvent);
    EXPECT_EQ(event.summary, c.summary);
  }
}

// The rows follow the stages a payload can fail at: broken JSON, a top level that is no object, no
// event name, then a known field of the wrong type. Null counts as absent and not as a wrong type:
// a null name is missing, and a null prompt is accepted in the mapping test while prompt 5 is
// refused here. The same goes for tool_input as a whole, which must be an object, although wrong
// types inside it are tolerated.
TEST(ClaudeHookEvent, RefusesPayloadsThatAreNotHookEvents) {
  // The first row lacks the object's closing brace. The others are valid JSON, so they get past
  // the syntax check.
  const std::pair<const char*, HookEventError> cases[] = {
      {R"({"hook_event_name":"Stop")", HookEventError::invalidJSON},
      {R"([{"hook_event_name":"Stop"}])", HookEventError::notAnObject},
      {R"("Stop")", HookEventError::notAnObject},
      {R"(5)", HookEventError::notAnObject},
      {R"({"tool_name":"Bash"})", HookEventError::missingEventName},
      {R"({"hook_event_name":null})", HookEventError::missingEventName},
      {R"({"hook_event_name":"UserPromptSubmit","prompt":5})", HookEventError::wrongKeyType},
      {R"({"hook_event_name":"PreToolUse","tool_input":[]})", HookEventError::wrongKeyType},
      {R"({"hook_event_name":"Stop","session_id":true})", HookEventError::wrongKeyType},
  };
  for (const auto& [payload, error] : cases) {
    SCOPED_TRACE(payload);
    auto event = ClaudeHookEvent::parse(payload);
    // Fatal, so that error() is read only from a result that holds one.
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error(), error);
    // Each error in the table must have a description. A new HookEventError value is covered only
    // once a row uses it.
    EXPECT_FALSE(describe(error).empty());
  }
  // Nesting is bounded before anything recurses over it.
  std::string deep = R"({"hook_event_name":"Stop","extra":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}";
  // The brackets balance, which makes this valid JSON with depth as the only ground for refusal.
  // Which error comes back is left open.
  EXPECT_FALSE(ClaudeHookEvent::parse(deep).ok());
}

// Bad entries are skipped one at a time instead of spoiling the whole list. Of the four questions,
// the one without text and the number 7 go, leaving two; of the first question's four options, the
// label 3 and the bare "x" go, leaving Postgres and SQLite.
TEST(ClaudeHookEvent, QuestionsKeepTheirAnswersAndTheRawInput) {
  auto event =
      parsed(R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{
      "questions":[
        {"question":"Which database?","header":"DB","multiSelect":true,
         "options":[{"label":"Postgres","description":"relational"},{"label":3},"x",{"label":"SQLite"}]},
        {"question":"Proceed?"},
        {"header":"no question"},
        7],
      "zExtra":{"kept":[1,2.5]}}})");
  // Fatal, as are the size checks below: going on would dereference an empty optional or index
  // past the end, which is undefined behaviour and not a clean test failure.
  ASSERT_TRUE(event.questions);
  ASSERT_EQ(event.questions->size(), 2u);
  const auto& first = (*event.questions)[0];
  EXPECT_EQ(first.question(), "Which database?");
  EXPECT_EQ(first.header(), "DB");
  EXPECT_TRUE(first.multiSelect());
  ASSERT_EQ(first.options().size(), 2u);
  EXPECT_EQ(first.options()[0], ossel::AskQuestion::Option("Postgres", "relational"));
  EXPECT_EQ(first.options()[1], ossel::AskQuestion::Option("SQLite", ""));
  // A question with nothing but its text gets an empty header, no options and single choice.
  EXPECT_EQ((*event.questions)[1], ossel::AskQuestion("Proceed?", "", {}, false));
  EXPECT_TRUE(event.isQuestion());
  ASSERT_TRUE(event.toolInput);
  // Every key of the agent's input survives, also the ones nobody reads.
  auto raw = parseJSONValue(*event.toolInput);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["zExtra"], JSONValue::parse(R"({"kept":[1,2.5]})"));
  // Four, not the two that were parsed: the raw input still has the entries that were left out of
  // questions.
  EXPECT_EQ((*raw)["questions"].size(), 4u);

  // With no usable question the optional stays unset instead of holding an empty list, so testing
  // the optional is enough. The raw input is kept all the same.
  auto empty = parsed(
      R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[]}})");
  EXPECT_FALSE(empty.questions);
  EXPECT_FALSE(empty.isQuestion());
  EXPECT_EQ(empty.toolInput, std::optional<std::string>(R"({"questions":[]})"));
  // A question asked through a permission request is not held as a question.
  auto asked = parsed(
      R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q"}]}})");
  EXPECT_FALSE(asked.questions);
  EXPECT_FALSE(asked.isQuestion());
}

// The plan's text stays as sent, heading marks included. Only the summary is shortened: "##
// Refactor the parser #" loses the marks at both ends and gets "Plan ready: " in front.
TEST(ClaudeHookEvent, PlansCarryTheirTextPathAndInput) {
  auto event = parsed(R"({"hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode",
      "tool_input":{"plan":"## Refactor the parser #\nstep","planFilePath":"/p/plan.md"}})");
  ASSERT_TRUE(event.plan);
  EXPECT_EQ(event.plan->text(), "## Refactor the parser #\nstep");
  EXPECT_EQ(event.plan->filePath(), std::optional<std::string>("/p/plan.md"));
  EXPECT_EQ(event.summary, std::optional<std::string>("Plan ready: Refactor the parser"));
  EXPECT_TRUE(event.isPlanApproval());
  EXPECT_TRUE(event.toolInput);
  // The plan is carried in its own field, so a plan request has no permission detail beside it.
  EXPECT_FALSE(event.permissionDetail);

  // Blanks and line breaks alone count as no plan. The raw input is then dropped too, unlike that
  // of the empty question list, which is kept.
  auto blank = parsed(
      R"({"hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode","tool_input":{"plan":" \n "}})");
  EXPECT_FALSE(blank.plan);
  EXPECT_FALSE(blank.isPlanApproval());
  EXPECT_FALSE(blank.toolInput);
  // Only a permission request carries a plan.
  EXPECT_FALSE(
      parsed(
          R"({"hook_event_name":"PreToolUse","tool_name":"ExitPlanMode","tool_input":{"plan":"x"}})")
          .plan);
}

// Each tool has its own input fields that make up the detail, and others are ignored: the Bash row
// also sends a file_path, which must not show up.
TEST(ClaudeHookEvent, PermissionDetailsByTool) {
  struct Case {
    // Fields without the enclosing braces; the loop puts the event name in front and closes the
    // object.
    const char* toolAndInput;
    // nullopt expects no detail: either the tool has none, like Read, or the needed field is
    // absent or of the wrong type, like the command 1.
    std::optional<ossel::PermissionDetail> detail;
  };
  using Edits = std::vector<ossel::PermissionEdit>;
  // As the rows use them, the constructor's arguments are the path or address, the command, the
  // edits and the text. An edit needs both strings: the Edit row without new_string keeps its path
  // with an empty list. In the MultiEdit row the old_string 3 and the bare "x" drop out, leaving 1
  // to 2 and 5 to 6 in their order.
  const Case cases[] = {
      {R"("tool_name":"Bash","tool_input":{"command":"rm -rf build","file_path":"/x"})",
       ossel::PermissionDetail(std::nullopt, "rm -rf build", {}, std::nullopt)},
      {R"("tool_name":"Edit","tool_input":{"file_path":"/a.txt","old_string":"a","new_string":"b"})",
       ossel::PermissionDetail("/a.txt", std::nullopt, Edits{{"a", "b"}}, std::nullopt)},
      {R"("tool_name":"Edit","tool_input":{"file_path":"/a.txt","old_string":"a"})",
       ossel::PermissionDetail("/a.txt", std::nullopt, {}, std::nullopt)},
      {R"("tool_name":"MultiEdit","tool_input":{"file_path":"/m","edits":[{"old_string":"1","new_string":"2"},{"old_string":3,"new_string":"4"},"x",{"old_string":"5","new_string":"6"}]})",
       ossel::PermissionDetail("/m", std::nullopt, Edits{{"1", "2"}, {"5", "6"}}, std::nullopt)},
      {R"("tool_name":"Write","tool_input":{"file_path":"/w","content":"body"})",
       ossel::PermissionDetail("/w", std::nullopt, {}, "body")},
      {R"("tool_name":"NotebookEdit","tool_input":{"notebook_path":"/n.ipynb","new_source":"print 1"})",
       ossel::PermissionDetail("/n.ipynb", std::nullopt, {}, "print 1")},
      {R"("tool_name":"WebFetch","tool_input":{"url":"https://e.example","prompt":"summarise"})",
       ossel::PermissionDetail("https://e.example", std::nullopt, {}, "summarise")},
      {R"("tool_name":"Read","tool_input":{"file_path":"/r"})", std::nullopt},
      {R"("tool_name":"Bash","tool_input":{"command":1})", std::nullopt},
      {R"("tool_name":"Bash")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toolAndInput);
    auto event =
        parsed(std::string(R"({"hook_event_name":"PermissionRequest",)") + c.toolAndInput + "}");
    EXPECT_EQ(event.permissionDetail, c.detail);
  }

  std::string edits;
  // 25 edits exceed the 20 that a detail keeps. The comma goes before each edit but the first,
  // since JSON allows no stray comma.
  for (int i = 0; i < 25; ++i)
    edits += std::string(i ? "," : "") + R"({"old_string":"o","new_string":"n"})";
  // No file_path is sent: the edits alone are enough for a detail to exist.
  auto many = parsed(
      R"({"hook_event_name":"PermissionRequest","tool_name":"MultiEdit","tool_input":{"edits":[)" +
      edits + "]}}");
  ASSERT_TRUE(many.permissionDetail);
  EXPECT_EQ(many.permissionDetail->edits().size(), 20u);
  // The size alone would pass for a complete list of 20; this flag tells that five edits were left
  // out.
  EXPECT_TRUE(many.permissionDetail->isTruncated());
  // Only permission requests carry a detail.
  EXPECT_FALSE(
      parsed(R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})")
          .permissionDetail);
}

// A string with unfit content is dropped on its own and the payload still parses: the second row
// loses its path and its id but keeps acceptEdits. A value that is no string is another matter, as
// the refused session_id true shows above.
TEST(ClaudeHookEvent, SessionFieldsAreKeptOnlyWhenValid) {
  struct Case {
    const char* fields;
    std::optional<std::string> transcriptPath;
    std::optional<std::string> claudeSessionId;
    std::optional<ossel::ClaudePermissionMode> mode;
  };
  using Mode = ossel::ClaudePermissionMode;
  const std::string id64(64, 'a');
  // The path must end in .jsonl, so /t/a.json is dropped. The blank, the accented letter and the
  // empty id are all refused, while letters, digits, hyphen and underscore pass. Mode names are
  // case-sensitive, so "Plan" gives nothing, and "manual" stands for defaultMode.
  const Case cases[] = {
      {R"("transcript_path":"/t/a.jsonl","session_id":"abc-DEF_123","permission_mode":"manual")",
       "/t/a.jsonl", "abc-DEF_123", Mode::defaultMode},
      {R"("transcript_path":"/t/a.json","session_id":"a b","permission_mode":"acceptEdits")",
       std::nullopt, std::nullopt, Mode::acceptEdits},
      {R"("session_id":"caf\u00e9","permission_mode":"bypassPermissions")", std::nullopt,
       std::nullopt, Mode::bypassPermissions},
      {R"("session_id":"","permission_mode":"Plan")", std::nullopt, std::nullopt, std::nullopt},
      {R"("permission_mode":"auto")", std::nullopt, std::nullopt, Mode::autoMode},
      {R"("permission_mode":"dontAsk")", std::nullopt, std::nullopt, Mode::dontAsk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto event = parsed(std::string(R"({"hook_event_name":"Stop",)") + c.fields + "}");
    EXPECT_EQ(event.transcriptPath, c.transcriptPath);
    EXPECT_EQ(event.claudeSessionId, c.claudeSessionId);
    EXPECT_EQ(event.permissionMode, c.mode);
  }
  // Both sides of the length limit: 64 characters pass and 65 do not.
  EXPECT_EQ(ClaudeHookEvent::validClaudeSessionId(id64), std::optional<std::string>(id64));
  EXPECT_FALSE(ClaudeHookEvent::validClaudeSessionId(id64 + "a"));
}

TEST(ClaudeHookEvent, CleanSummaryJoinsLinesTrimsAndCuts) {
  // Empty lines are dropped and the rest joined by one blank, so the first row has two blanks
  // before "two": the joint and the line's own. Trimming also takes the ideographic and the
  // no-break space. The limit counts characters as a reader sees them: 139 x and a family emoji of
  // five code points make 140 and stay whole, while 140 x and an accented e make 141, and the cut
  // never parts the e from its accent.
  const std::pair<std::string, std::string> cases[] = {
      {"  one\n\n two \u2028three\u0085four\r\n", "one  two  three four"},
      {"\t\u3000padded\u00a0", "padded"},
      {"\n\r\n", ""},
      {std::string(139, 'x') + "\U0001F468\u200D\U0001F469\u200D\U0001F467",
       std::string(139, 'x') + "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {std::string(140, 'x') + "e\u0301", std::string(140, 'x') + "\u2026"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ClaudeHookEvent::cleanSummary(input), expected);
  }
  // The empty first line is skipped, then marks and blanks are stripped from both ends, even when
  // the leading marks come in several groups.
  EXPECT_EQ(ClaudeHookEvent::planHeadline("\n# ## Title ##  \nrest"), "Title");
  // A heading of marks alone gives an empty headline, not the marks themselves.
  EXPECT_EQ(ClaudeHookEvent::planHeadline("###"), "");
}

} // namespace
} // namespace tavrin::agent
