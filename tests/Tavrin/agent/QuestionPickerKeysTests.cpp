// Answers to the agent's questions typed as picker keystrokes.
#include "Tavrin/agent/QuestionPickerKeys.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using QuestionPickerKeys::Step;
using Steps = std::vector<Step>;

// Turns answers to the agent's questions into the keys that the terminal's picker takes, and
// checks the exact sequences. Each row of the table pairs questions and answers with the steps
// expected, built from the small helpers for keys and text; a result without a value means that
// the whole call was refused. The remaining tests cover the digit for free text and the cleaning
// of typed text, which keeps control characters from acting as keys.
ossel::AskQuestion question(std::vector<std::string> labels, bool multiSelect = false) {
  std::vector<ossel::AskQuestion::Option> options;
  for (const auto& label : labels) options.emplace_back(label, "");
  return ossel::AskQuestion("Which?", "Pick", std::move(options), multiSelect);
}

Step key(std::string_view k) {
  return Step::key(k);
}
Step text(std::string_view t) {
  return Step::text(t);
}
// The terminal's escape sequence for the down arrow, sent as a single step.
const Step down = Step::key("\x1b[B");
const Step ret = Step::key("\r");

struct Case {
  const char* name;
  std::vector<ossel::AskQuestion> questions;
  std::vector<std::string> answers;
  // Absent when any answer cannot be typed: one bad answer refuses them all, so a picker is never
  // left half filled in.
  std::optional<Steps> expected;
};

TEST(QuestionPickerKeysTest, TypesEachAnswerAsThePickerExpects) {
  // Three options, so free text sits in row 4 and the row to confirm is 5. Digits do not move the
  // cursor: "A, C" and "A, B, C" both need four downs, then Enter there and once more to submit.
  // Free text takes three downs, the text, one more down and the same two Enters. One
  // single-choice question needs no closing Enter, while two do.
  const auto abc = question({"A", "B", "C"}, true);
  const Case cases[] = {
      {"single choice label, blanks trimmed",
       {question({"Yes", "No"})},
       {"  No \n"},
       Steps{key("2")}},
      {"single choice free text",
       {question({"Red", "Green", "Blue"})},
       {" purple "},
       Steps{key("4"), text("purple"), ret}},
      {"multi choice subset",
       {abc},
       {"A, C"},
       Steps{key("1"), key("3"), down, down, down, down, ret, ret}},
      {"multi choice without the blank is free text",
       {abc},
       {"A,C"},
       Steps{down, down, down, text("A,C"), down, ret, ret}},
      {"multi choice whole set",
       {abc},
       {"A, B, C"},
       Steps{key("1"), key("2"), key("3"), down, down, down, down, ret, ret}},
      {"two single-choice questions",
       {question({"x", "y"}), question({"p", "q"})},
       {"x", "p"},
       Steps{key("1"), key("1"), ret}},
      {"inner line break becomes a blank",
       {question({"one", "two"})},
       {"first\nsecond"},
       Steps{key("3"), text("first second"), ret}},
      {"label with a line break matches exactly",
       {question({"a\nb", "c"})},
       {"a\nb"},
       Steps{key("1")}},
      {"equal labels pick the first", {question({"same", "same"})}, {"same"}, Steps{key("1")}},
      {"label with comma wins over subset order",
       {question({"A, B", "A", "B"}, true)},
       {"A, B"},
       Steps{key("1"), down, down, down, down, ret, ret}},
      {"format characters become blanks",
       {question({"x"})},
       {"a\u200Bb\tc"},
       Steps{key("2"), text("a b c"), ret}},
      {"no questions", {}, {}, std::nullopt},
      {"count mismatch", {question({"x"})}, {"x", "y"}, std::nullopt},
      {"empty answer", {question({"x"})}, {" \n\t"}, std::nullopt},
      {"question without options", {question({})}, {"x"}, std::nullopt},
      {"answer of 4001 characters", {question({"x"})}, {std::string(4001, 'z')}, std::nullopt},
      {"answer of 4000 characters after trimming",
       {question({"x"})},
       {" " + std::string(4000, 'z') + " "},
       Steps{key("2"), text(std::string(4000, 'z')), ret}},
      {"one bad answer spoils the call",
       {question({"x"}), question({"y"})},
       {"x", ""},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuestionPickerKeys::steps(c.questions, c.answers), c.expected);
  }
}

TEST(QuestionPickerKeysTest, SixOptionsUseDigitSevenForFreeText) {
  const auto q = question({"1", "2", "3", "4", "5", "6"});
  // The answer is matched with the labels, not read as a position; here both happen to give the
  // key 6.
  EXPECT_EQ(QuestionPickerKeys::steps({q}, {"6"}), (Steps{key("6")}));
  EXPECT_EQ(QuestionPickerKeys::steps({q}, {"seven"}), (Steps{key("7"), text("seven"), ret}));
}

TEST(QuestionPickerKeysTest, SanitizeKeepsOtherCharactersAndRepairsBadBytes) {
  // The carriage return, line break and escape each become one blank, three in a row, and so does
  // the soft hyphen. "[B" is left as harmless text, since without its escape it no longer moves
  // the cursor.
  EXPECT_EQ(QuestionPickerKeys::sanitize("caf\u00e9\r\n\x1b[B\u00ad!"), "caf\u00e9   [B !");
  // A byte that is not valid UTF-8 becomes the replacement character, and the letters around it
  // are kept.
  EXPECT_EQ(QuestionPickerKeys::sanitize("a\xffz"), "a\uFFFDz");
}

} // namespace
} // namespace tavrin
