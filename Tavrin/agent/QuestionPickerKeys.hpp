// QuestionPickerKeys: turns answers to the agent's multiple-choice questions into the keystrokes
// a person would type into the agent's own question picker, for questions that were already
// handed back to the terminal and can no longer be answered over the hook connection.
#pragma once

#include "Ossel/protocol/AskQuestion.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::QuestionPickerKeys {

// One step: a key press (its exact bytes) or text typed verbatim. Both are written to the
// terminal the same way; the kind records what the step means.
struct Step {
  enum class Kind { key, text };

  Kind kind = Kind::key;
  std::string string;

  static Step key(std::string_view bytes) { return {Kind::key, std::string(bytes)}; }
  static Step text(std::string_view text) { return {Kind::text, std::string(text)}; }
  bool operator==(const Step&) const = default;
};

inline constexpr std::string_view downArrowKey = "\x1b[B";
inline constexpr std::string_view returnKey = "\r";
// The picker numbers options 1 to 9 and keeps the last number for the free-text row.
inline constexpr std::size_t maxOptions = 8;
inline constexpr std::size_t maxAnswerLength = 4000; // user-perceived characters

// The keystrokes for one answer per question, in question order; absent when the answers
// cannot be typed (count mismatch, no questions, a question with 0 or more than 8 options, or
// an answer that is empty after trimming or longer than 4000 characters).
std::optional<std::vector<Step>> steps(const std::vector<ossel::AskQuestion>& questions,
                                       const std::vector<std::string>& answers);

// Free text with every control or format character (Cc, Cf) replaced by a blank, so a line
// break inside an answer cannot submit the picker early.
std::string sanitize(std::string_view text);

} // namespace tavrin::QuestionPickerKeys
