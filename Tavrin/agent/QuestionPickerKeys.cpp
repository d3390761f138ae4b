// Matching answers to options and laying out the picker's keystrokes.
#include "Tavrin/agent/QuestionPickerKeys.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <cstdint>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <variant>

namespace tavrin::QuestionPickerKeys {

namespace {

using OptionNumbers = std::vector<std::size_t>; // 1-based, ascending
using Choice = std::variant<OptionNumbers, std::string>;

// Turns each answer into either option numbers or free text, then into the key presses that enter
// it in the picker. `steps` checks and trims every answer before `match` classifies it and
// `appendKeys` lays out the keys. Those helpers rely on its check of the option count, which keeps
// row numbers to one digit and the subset search small.
std::string digitKey(std::size_t number) {
  return std::string(1, static_cast<char>('0' + number));
}

// Returned numbers are never empty; an answer that equals no label becomes sanitized free text.
// Several choices are expected as labels joined by ", " in option order.
Choice match(std::string_view answer, const std::vector<ossel::AskQuestion::Option>& options,
             bool multiSelect) {
  if (multiSelect) {
    // Subsets in increasing bit-mask order, option 1 being the lowest bit; at most 255 of them.
    const std::uint32_t subsetCount = 1u << options.size();
    // Building each subset's text, instead of splitting the answer at commas, lets a label contain
    // ", " itself. With options A, B and C, "A, C" matches mask 5 and gives 1 and 3. Mask 0 is
    // left out because it chooses nothing.
    for (std::uint32_t mask = 1; mask < subsetCount; ++mask) {
      std::string joined;
      OptionNumbers numbers;
      for (std::size_t i = 0; i < options.size(); ++i) {
        if ((mask & (1u << i)) == 0) continue;
        if (!numbers.empty()) joined += ", ";
        joined += options[i].label();
        numbers.push_back(i + 1);
      }
      if (joined == answer) return numbers;
    }
  } else {
    // With equal labels the first one wins.
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i].label() == answer) return OptionNumbers{i + 1};
  }
  return sanitize(answer);
}

void appendKeys(std::vector<Step>& out, const Choice& choice, std::size_t optionCount,
                bool multiSelect) {
  const auto* numbers = std::get_if<OptionNumbers>(&choice);
  if (!multiSelect) {
    if (numbers) {
      out.push_back(Step::key(digitKey(numbers->front())));
    } else {
      // The free-text row follows the options: with 3 options it is 4, and with the maximum of 8
      // it is 9, still one digit.
      out.push_back(Step::key(digitKey(optionCount + 1)));
      out.push_back(Step::text(std::get<std::string>(choice)));
      out.push_back(Step::key(returnKey));
    }
    return;
  }
  if (numbers) {
    // The digits are taken to leave the cursor on the first row, so the moves below do not depend
    // on which options were chosen. With 3 options, four downs lead from row 1 to row 5.
    for (auto n : *numbers) out.push_back(Step::key(digitKey(n)));
    // Down past every option and the free-text row to the submit row.
    for (std::size_t i = 0; i < optionCount + 1; ++i) out.push_back(Step::key(downArrowKey));
  } else {
    // One down fewer than above stops on the free-text row; the down after the text reaches the
    // submit row.
    for (std::size_t i = 0; i < optionCount; ++i) out.push_back(Step::key(downArrowKey));
    out.push_back(Step::text(std::get<std::string>(choice)));
    out.push_back(Step::key(downArrowKey));
  }
  out.push_back(Step::key(returnKey));
}

} // namespace

std::string sanitize(std::string_view text) {
  const std::string valid = ossel::text::repairUtf8(text);
  std::string out;
  out.reserve(valid.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves `i` past one whole character, so `start` to `i` spans exactly its bytes and a
    // multi-byte character is copied intact.
    U8_NEXT(bytes, i, length, c);
    const auto category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR)
      out += ' ';
    else
      out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

std::optional<std::vector<Step>> steps(const std::vector<ossel::AskQuestion>& questions,
                                       const std::vector<std::string>& answers) {
  if (questions.empty() || answers.size() != questions.size()) return std::nullopt;
  std::vector<Step> out;
  for (std::size_t q = 0; q < questions.size(); ++q) {
    const auto& question = questions[q];
    const auto& options = question.options();
    const auto answer = ossel::text::trimWhitespaceAndNewlines(answers[q]);
    // One unusable answer discards the steps of all questions, so a partly filled picker is never
    // the result.
    if (options.empty() || options.size() > maxOptions || answer.empty() ||
        ossel::text::graphemeCount(answer) > maxAnswerLength)
      return std::nullopt;
    appendKeys(out, match(answer, options, question.multiSelect()), options.size(),
               question.multiSelect());
  }
  // A single one-choice question submits with its digit; anything else needs the final return.
  if (questions.size() != 1 || questions.front().multiSelect()) out.push_back(Step::key(returnKey));
  return out;
}

} // namespace tavrin::QuestionPickerKeys
