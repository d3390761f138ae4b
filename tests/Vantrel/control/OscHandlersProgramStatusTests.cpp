// Program status reports: the payload grammar as a table of single reports, the store's order,
// nesting and limits, the query answer and the events that forget work in progress.
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "tests/Vantrel/control/OscHandlersFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>
#include <set>

namespace vantrel::testing {
namespace {

using State = TerminalProgramStatusState;
using Kind = TerminalProgramStatusKind;

// Ends the report with BEL. The payload is a list of key=value fields separated by colons, or "?"
// for a query.
std::string osc7501(std::string_view payload) {
  return "\x1b]7501;" + std::string(payload) + "\x07";
}

// Sets only the id and the state. Comparing a stored record with the result therefore also checks
// that the fields left alone here stayed unset.
TerminalProgramStatus status(std::string id, State state) {
  TerminalProgramStatus s;
  s.id = std::move(id);
  s.state = state;
  return s;
}

// One report, sent to a fresh terminal, so the expected record is all that the store may hold
// afterwards.
struct ReportCase {
  const char* name;
  std::string payload;
  std::optional<TerminalProgramStatus> stored; // none: the report is ignored
};

// Takes the record by value and returns the changed copy, which lets a table row set extra fields
// within a single expression.
TerminalProgramStatus with(TerminalProgramStatus s, auto&& change) {
  change(s);
  return s;
}

// Two kinds of bad input are kept apart. A field with an unusable value, such as progress=101 or a
// message containing "!", is skipped and the rest is stored. A message that fails to decode, or an
// invalid id, discards the whole report. That is why "-" in a message is worse than "!": it is an
// allowed value character, so the field is read, but it is not in the base64 alphabet. In
// "SGVsbG9=" the last digit leaves non-zero bits behind the final byte, and "YQpi" decodes to "a",
// a line feed and "b".
std::vector<ReportCase> reportCases() {
  return {
      {"working with progress", "state=working:progress=40:id=a",
       with(status("a", State::working), [](auto& s) { s.progress = 40; })},
      {"progress above 100", "state=working:progress=101", status("", State::working)},
      {"progress with sign", "state=working:progress=+5", status("", State::working)},
      {"fractional progress", "state=working:progress=4.5", status("", State::working)},
      {"leading zeros", "state=blocked:progress=007",
       with(status("", State::blocked), [](auto& s) { s.progress = 7; })},
      {"done drops progress and kind", "state=done:progress=40:kind=question",
       status("", State::done)},
      {"blocked permission", "state=blocked:kind=permission:id=a/b",
       with(status("a/b", State::blocked), [](auto& s) { s.kind = Kind::permission; })},
      {"blocked unknown kind", "state=blocked:kind=other", status("", State::blocked)},
      {"unknown state", "state=paused", std::nullopt},
      {"no state", "id=a:progress=3", std::nullopt},
      {"upper-case key skipped", "state=working:ID=x", status("", State::working)},
      {"padded message", "state=idle:msg=SGVsbG8=",
       with(status("", State::idle), [](auto& s) { s.message = "Hello"; })},
      {"unpadded message", "state=idle:msg=SGVsbG8",
       with(status("", State::idle), [](auto& s) { s.message = "Hello"; })},
      {"url-safe base64 rejects", "state=idle:msg=SGVsbG8-", std::nullopt},
      {"bad value character skips the field", "state=idle:msg=SGVs!G8=", status("", State::idle)},
      {"leftover bits reject", "state=idle:msg=SGVsbG9=", std::nullopt},
      {"wrong pad length rejects", "state=idle:msg=SGVsbA=", std::nullopt},
      {"title decoding to a line feed rejects", "state=idle:title=YQpi", std::nullopt},
      {"title over 192 bytes rejects", "state=idle:title=" + std::string(256, 'Q'), std::nullopt},
      {"invalid id rejects", "state=idle:id=a//b", std::nullopt},
      {"nine id segments reject", "state=idle:id=a/b/c/d/e/f/g/h/i", std::nullopt},
      {"trailing slash rejects", "state=idle:id=a/", std::nullopt},
      {"key over 16 bytes rejects", "state=idle:abcdefghijklmnopq=1", std::nullopt},
      {"blanks trimmed", " state = working :\tid=a ", status("a", State::working)},
      {"valid app", "state=idle:app=claude-code",
       with(status("", State::idle),
            [](auto& s) {
              s.app = "claude-code";
              // A record that names its own application has that name as the effective one too.
              s.effectiveApp = "claude-code";
            })},
      {"app with slash is dropped", "state=idle:app=a/b", status("", State::idle)},
      {"app over 32 bytes rejects", "state=idle:app=" + std::string(33, 'a'), std::nullopt},
      {"last occurrence wins", "state=idle:state=error", status("", State::error)},
      {"empty fields skipped", "::state=done::", status("", State::done)},
  };
}

TEST(ProgramStatusGrammar, ReportsAreStoredAsTheirFieldsSay) {
  for (const ReportCase& c : reportCases()) {
    SCOPED_TRACE(c.name);
    OscFixture f;
    f.feed(osc7501(c.payload));
    // An ignored report must leave no trace: no record, and no list sent to the delegate.
    if (!c.stored) {
      EXPECT_TRUE(TerminalTestAccess(*f.terminal).programStatusRecords().empty());
      EXPECT_TRUE(f.osc->statusLists.empty());
      continue;
    }
    // An accepted report sends exactly one list, and that list holds the complete store, here a
    // single record.
    ASSERT_EQ(f.osc->statusLists.size(), 1u);
    ASSERT_EQ(f.osc->statusLists[0].size(), 1u);
    EXPECT_EQ(f.osc->statusLists[0][0], *c.stored);
  }
}

TEST(ProgramStatusGrammar, DecodedTextLimitsAndControls) {
  // "QUFB" decodes to "AAA"; 64 of them are 192 bytes, one more is too many.
  std::string at = std::string("state=idle:title=");
  for (int i = 0; i < 64; ++i) at += "QUFB";
  OscFixture f;
  f.feed(osc7501(at));
  ASSERT_EQ(TerminalTestAccess(*f.terminal).programStatusRecords().size(), 1u);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatusRecords()[0].title, std::string(192, 'A'));
  // 65 groups decode to 195 bytes. The separate id makes the rejection visible, since the first
  // record remains in the store.
  std::string over = "state=idle:id=over:title=";
  for (int i = 0; i < 65; ++i) over += "QUFB";
  f.feed(osc7501(over));
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).programStatus("over"));
  // U+0085 (C1) and U+007F are controls; valid UTF-8 beyond them is text.
  f.feed(osc7501("state=idle:id=c1:msg=woU="));  // C2 85
  f.feed(osc7501("state=idle:id=del:msg=fw==")); // 7F
  f.feed(osc7501("state=idle:id=utf:msg=w6k=")); // é
  f.feed(osc7501("state=idle:id=bad:msg=w8A=")); // C3 C0: not UTF-8
  // Each report has an id of its own, so it can be seen which ones were rejected.
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).programStatus("c1"));
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).programStatus("del"));
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).programStatus("bad"));
  ASSERT_TRUE(TerminalTestAccess(*f.terminal).programStatus("utf"));
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatus("utf")->message, "\xc3\xa9");
}

TEST(ProgramStatusOsc, QueryRepeatsTheTerminator) {
  OscFixture f;
  EXPECT_EQ(f.reply("\x1b]7501;?\x07"), "\x1b]7501;?\x07");
  EXPECT_EQ(f.reply("\x1b]7501;?\x1b\\"), "\x1b]7501;?\x1b\\");
  f.feed("\x1b G"); // 8-bit replies elsewhere; this answer stays 7-bit
  EXPECT_EQ(f.reply("\x1b]7501;?\x9c"), "\x1b]7501;?\x1b\\");
  // A query is not a report, so it must not notify the delegate.
  EXPECT_TRUE(f.osc->statusLists.empty());
}

TEST(ProgramStatusOsc, OversizedPayloadIsIgnored) {
  OscFixture f;
  std::string payload = "state=idle:id=a:";
  // The padding consists of colons, which are empty fields and are skipped. The length is thus the
  // only reason for this report to be refused.
  payload += std::string(4088 - payload.size(), ':');
  ASSERT_EQ(payload.size(), 4088u);
  // Calls the handler directly instead of feeding the parser, so the limit tested is the handler's
  // own.
  TerminalTestAccess(*f.terminal)
      .controlFunctions()
      .programStatus(
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), 0x07);
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).programStatusRecords().empty());
  // One byte less, 4087, with the same fields, is accepted. Together the two calls fix the exact
  // limit.
  payload.pop_back();
  TerminalTestAccess(*f.terminal)
      .controlFunctions()
      .programStatus(
          std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), 0x07);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatusRecords().size(), 1u);
}

// Reduces a list to its ids in stored order, so that order and membership are compared in one
// step.
std::vector<std::string> ids(const std::vector<TerminalProgramStatus>& list) {
  std::vector<std::string> result;
  for (const auto& s : list) result.push_back(s.id);
  return result;
}

TEST(ProgramStatusStore, OrderAndEffectiveApplication) {
  OscFixture f;
  f.feed(osc7501("state=working:id=a:app=tool"));
  f.feed(osc7501("state=working:id=a/b"));
  f.feed(osc7501("state=idle:id=c"));
  std::vector<TerminalProgramStatus> list = TerminalTestAccess(*f.terminal).programStatusRecords();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "a/b", "c"}));
  // "a/b" names no application and takes it from its parent "a". The inherited name appears only
  // as the effective one, and the record's own field stays unset.
  EXPECT_EQ(list[1].effectiveApp, "tool");
  EXPECT_EQ(list[1].app, std::nullopt);
  EXPECT_EQ(list[2].effectiveApp, std::nullopt);
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatus("a/b")->effectiveApp, "tool");

  // A re-report moves to the end and notifies even when nothing changed.
  f.feed(osc7501("state=working:id=a:app=tool"));
  f.feed(osc7501("state=working:id=a:app=tool"));
  EXPECT_EQ(ids(TerminalTestAccess(*f.terminal).programStatusRecords()),
            (std::vector<std::string>{"a/b", "c", "a"}));
  // Three first reports and two repeats make five lists. The repeats count although they changed
  // no field.
  EXPECT_EQ(f.osc->statusLists.size(), 5u);
  EXPECT_EQ(f.osc->statusLists.back(), TerminalTestAccess(*f.terminal).programStatusRecords());

  // The empty id is the last ancestor consulted.
  f.feed(osc7501("state=idle:app=shell"));
  // "c" has no named parent, so it falls back to the record with the empty id. That record arrived
  // later, so the effective application follows the present store and not the moment of the
  // report.
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatus("c")->effectiveApp, "shell");
}

TEST(ProgramStatusStore, ClearTakesDescendantsOnly) {
  struct Case {
    const char* clear;
    std::vector<std::string> left;
    bool notifies;
  };
  // Ancestry goes by whole segments: clearing "a" takes "a/b" and "a/b/c" but leaves "ab", which
  // merely starts with the same letter. Without an id everything goes, and an unknown id changes
  // nothing and notifies nobody. An unusable message field does not stop a clear.
  const std::vector<Case> cases = {
      {"state=clear:id=a", {"ab", "b"}, true},
      {"state=clear:id=a/b", {"a", "ab", "b"}, true},
      {"state=clear:id=zz", {"a", "a/b", "a/b/c", "ab", "b"}, false},
      {"state=clear", {}, true},
      {"state=clear:id=a:msg=!!", {"ab", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clear);
    OscFixture f;
    for (const char* id : {"a", "a/b", "a/b/c", "ab", "b"})
      f.feed(osc7501(std::string("state=idle:id=") + id));
    // Drops the five lists caused by the setup, so the count below belongs to the clear alone.
    f.osc->statusLists.clear();
    f.feed(osc7501(c.clear));
    EXPECT_EQ(ids(TerminalTestAccess(*f.terminal).programStatusRecords()), c.left);
    EXPECT_EQ(f.osc->statusLists.size(), c.notifies ? 1u : 0u);
  }
}

TEST(ProgramStatusStore, TheOldestRecordMakesRoom) {
  OscFixture f;
  // Fills the store to its limit of 256 records.
  for (int i = 0; i < 256; ++i) f.feed(osc7501("state=idle:id=u" + std::to_string(i)));
  f.feed(osc7501("state=done:id=u0")); // re-report: nothing evicted, u0 is now the newest
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatusRecords().size(), 256u);
  // The re-report moved u0 to the end, which left u1 the oldest, so u1 is the one that gives way.
  // Age is counted from the last report and not from the first.
  f.feed(osc7501("state=idle:id=new"));
  const std::vector<TerminalProgramStatus> list =
      TerminalTestAccess(*f.terminal).programStatusRecords();
  EXPECT_EQ(list.size(), 256u);
  EXPECT_FALSE(TerminalTestAccess(*f.terminal).programStatus("u1"));
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).programStatus("u0"));
  EXPECT_EQ(list.back().id, "new");
}

TEST(ProgramStatusStore, ExitAndPromptForgetWorkInProgress) {
  for (const char* trigger : {"exit", "prompt", "reset"}) {
    SCOPED_TRACE(trigger);
    OscFixture f;
    for (const char* s : {"idle", "working", "done", "blocked", "error"})
      f.feed(osc7501(std::string("state=") + s + ":id=" + s));
    f.osc->statusLists.clear();
    // Runs the one trigger that matches the name. The reset sequence is split into two literals
    // because "c" is a hex digit and would extend the escape.
    const auto fire = [&] {
      if (std::string_view(trigger) == "exit") f.terminal->programStatusProcessExited();
      if (std::string_view(trigger) == "prompt") f.feed("\x1b]133;A\x07");
      if (std::string_view(trigger) == "reset")
        f.feed("\x1b"
               "c");
    };
    fire();
    // Process exit and a new prompt (OSC 133;A) drop only the records in working and blocked
    // state, as nothing is running any more. A full reset empties the store.
    const std::vector<std::string> expected =
        std::string_view(trigger) == "reset" ? std::vector<std::string>{}
                                             : std::vector<std::string>{"idle", "done", "error"};
    EXPECT_EQ(ids(TerminalTestAccess(*f.terminal).programStatusRecords()), expected);
    EXPECT_EQ(f.osc->statusLists.size(), 1u);
    // Nothing left to forget: no second notification.
    f.feed("\x1b]133;D\x07");
    // Firing again after a command-end mark finds nothing to remove, so the count must still be
    // one.
    fire();
    EXPECT_EQ(f.osc->statusLists.size(), 1u);
  }
}

TEST(ProgramStatusStore, ClearByTheHost) {
  OscFixture f;
  f.feed(osc7501("state=idle:id=a"));
  f.feed(osc7501("state=idle:id=a/x"));
  f.osc->statusLists.clear();
  // Clearing from the host follows the same rule as a clear report: "a/x" goes along with "a", in
  // a single notification. The second call finds nothing and stays silent.
  f.terminal->clearProgramStatus("a");
  EXPECT_TRUE(TerminalTestAccess(*f.terminal).programStatusRecords().empty());
  f.terminal->clearProgramStatus("a");
  EXPECT_EQ(f.osc->statusLists.size(), 1u);
}

TEST(ProgramStatusStore, NoDelegateNoAnswer) {
  OscFixture f;
  f.terminal->setDelegate({});
  // Without a delegate there is nowhere to send the answer, so the query has no effect. The report
  // that follows is still stored and can be read from the terminal.
  f.feed(osc7501("?"));
  f.feed(osc7501("state=working:id=a"));
  EXPECT_EQ(f.osc->replies, "");
  EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatusRecords().size(), 1u);
}

} // namespace
} // namespace vantrel::testing

namespace vantrel::testing {
namespace {

// Random payloads assembled from the grammar's own pieces: whatever is accepted keeps the
// store's invariants.
TEST(ProgramStatusStore, RandomReportsKeepTheInvariants) {
  // Colons are listed three times so that complete fields come up more often. Valid and invalid
  // values are mixed on purpose, among them keys without values and base64 that decodes to a
  // control character.
  const std::vector<std::string> pieces = {
      "state=", "idle",      "working", "done", "blocked", "error", "clear", "paused",
      "id=",    "a",         "a/b",     "b",    "/",       "//",    "kind=", "permission",
      "auth",   "progress=", "40",      "101",  "007",     "app=",  "tool",  "msg=",
      "title=", "SGVsbG8=",  "SGVsbG8", "YQpi", "=",       ":",     ":",     ":",
      " ",      "\t",        "x",       "-",    "_",       "+",     "!",     "ID=",
  };
  SeededRandom next{12345};
  OscFixture f;
  for (int round = 0; round < 4000; ++round) {
    std::string payload;
    const std::uint32_t length = next() % 14;
    for (std::uint32_t i = 0; i < length; ++i) payload += pieces[next() % pieces.size()];
    // Each seventh round sends a well-formed report with one of 400 possible ids, more than the
    // 256 the store may hold, so that random input also puts pressure on the limit.
    if (round % 7 == 0) payload = "state=idle:id=u" + std::to_string(next() % 400);
    f.feed("\x1b]7501;" + payload + "\x07");
  }
  const std::vector<TerminalProgramStatus> list =
      TerminalTestAccess(*f.terminal).programStatusRecords();
  EXPECT_LE(list.size(), 256u);
  std::set<std::string> seen;
  for (const TerminalProgramStatus& s : list) {
    EXPECT_TRUE(seen.insert(s.id).second) << "duplicate " << s.id;
    // The empty id is legal because a report may leave the id out, but it is not a valid written
    // id, so it is tested separately.
    EXPECT_TRUE(s.id.empty() || isValidProgramStatusId(s.id)) << s.id;
    // Progress belongs to the two active states only, and a kind to blocked only. Reports that
    // combine them otherwise must lose the field before being stored.
    const bool active = s.state == TerminalProgramStatusState::working ||
                        s.state == TerminalProgramStatusState::blocked;
    if (s.progress) {
      EXPECT_TRUE(active);
      EXPECT_LE(*s.progress, 100);
    }
    if (s.kind) {
      EXPECT_EQ(s.state, TerminalProgramStatusState::blocked);
    }
    if (s.title) {
      EXPECT_LE(s.title->size(), 192u);
    }
    if (s.message) {
      EXPECT_LE(s.message->size(), 2048u);
    }
    // Looking up a record by its id must give the same value as the list, including the effective
    // application derived from its ancestors.
    EXPECT_EQ(TerminalTestAccess(*f.terminal).programStatus(s.id), s);
  }
  if (!f.osc->statusLists.empty()) {
    // The last list sent equals the present store, so no change went by without a notification.
    EXPECT_EQ(f.osc->statusLists.back(), list);
  }
}

} // namespace
} // namespace vantrel::testing
