// PhoneText: text a phone sends that the agent will read or have typed into its terminal
// (answers to questions, the message that keeps a plan going). Control characters could move
// the agent's prompt or end its line early, so they are removed and the text is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::phoneText {

constexpr std::size_t maxCharacters = 2000; // user-perceived characters
constexpr std::size_t maxAnswers = 4;       // the most questions a phone is shown

// Invalid UTF-8 repaired; tab and line feed become a space; the other C0 controls, DEL and the
// C1 controls removed; then cut to `limit` characters.
std::string clean(std::string_view text, std::size_t limit = maxCharacters);

// One cleaned answer per question shown (at most `shown`, never more than four); extras dropped.
std::vector<std::string> answers(const std::vector<std::string>& raw, std::size_t shown);

} // namespace tavrin::phoneText
