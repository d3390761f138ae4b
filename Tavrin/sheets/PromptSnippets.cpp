// PromptSnippets: adding and removing.
#include "Tavrin/sheets/PromptSnippets.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace tavrin::sheets {

// Both operations leave this list untouched and return a changed copy, which the caller must keep.
PromptSnippets PromptSnippets::adding(std::string_view text) const {
  const std::string repaired = ossel::text::repairUtf8(text);
  const auto trimmed = ossel::text::trimWhitespaceAndNewlines(repaired);
  // The cut comes after the trim, so blanks at the start don't use up the limit. Text that is all
  // blank ends empty here and changes nothing.
  const std::string cut(ossel::text::cutGraphemes(trimmed, maxLength).kept);
  if (cut.empty()) return *this;
  PromptSnippets next;
  next.items.push_back(cut);
  // An equal older entry is skipped, so adding it again moves it to the front.
  for (const auto& item : items)
    if (item != cut) next.items.push_back(item);
  if (next.items.size() > maxItems) next.items.resize(maxItems);
  return next;
}

PromptSnippets PromptSnippets::removing(std::string_view text) const {
  PromptSnippets next;
  for (const auto& item : items)
    if (item != text) next.items.push_back(item);
  return next;
}

std::string snippetMenuTitle(std::string_view snippet) {
  const auto kept = ossel::text::cutGraphemes(snippet, PromptSnippets::titleLength).kept;
  std::string title;
  title.reserve(kept.size());
  // Doubling after the cut never splits a pair.
  for (char c : kept) {
    if (c == '&') title.push_back('&');
    title.push_back(c);
  }
  return title;
}

} // namespace tavrin::sheets
