// Sidebar scope membership, search matching and ranking.
#include "Ossel/protocol/WorkspaceFilter.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace ossel {

namespace {

// Matching is by substring, and different words may be found in different texts. Both arguments
// must already be folded, since find compares bytes. An empty word list gives true, so callers
// deal with empty queries first.
bool wordsFoundIn(const std::vector<std::string>& words,
                  const std::vector<std::string>& foldedTexts) {
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return std::any_of(foldedTexts.begin(), foldedTexts.end(),
                       [&](const std::string& t) { return t.find(word) != std::string::npos; });
  });
}

std::vector<std::string> queryWords(std::string_view query) {
  return text::splitOnWhitespaceAndNewlines(text::foldForSearch(query));
}

} // namespace

std::string_view label(WorkspaceScope scope) {
  switch (scope) {
  case WorkspaceScope::all:
    return "All";
  case WorkspaceScope::needsMe:
    return "Needs Me";
  case WorkspaceScope::running:
    return "Running";
  }
  return "All";
}

// A pane waiting for permission or input counts as both needsMe and running, while an error counts
// only as needsMe. With no statuses at all, only the all scope includes the workspace.
bool WorkspaceFilter::includes(WorkspaceScope scope, std::span<const AgentStatus> statuses) {
  auto any = [&](std::initializer_list<AgentStatus> wanted) {
    return std::any_of(statuses.begin(), statuses.end(), [&](AgentStatus s) {
      return std::find(wanted.begin(), wanted.end(), s) != wanted.end();
    });
  };
  switch (scope) {
  case WorkspaceScope::all:
    return true;
  case WorkspaceScope::needsMe:
    return any({AgentStatus::waitingPermission, AgentStatus::waitingInput, AgentStatus::error});
  case WorkspaceScope::running:
    return any({AgentStatus::running, AgentStatus::waitingPermission, AgentStatus::waitingInput});
  }
  return true;
}

bool WorkspaceFilter::matches(std::string_view query, std::span<const std::string> texts) {
  auto words = queryWords(query);
  if (words.empty()) return true;
  std::vector<std::string> folded;
  folded.reserve(texts.size());
  for (const auto& t : texts) folded.push_back(text::foldForSearch(t));
  return wordsFoundIn(words, folded);
}

// For the title "API Server", the query "api s" ranks 0 and "server api" ranks 1. "api linux"
// ranks 2 if another text contains "linux", and is absent otherwise.
std::optional<int> WorkspaceFilter::rank(std::string_view query, std::string_view title,
                                         std::span<const std::string> others) {
  auto folded = text::foldForSearch(text::trimWhitespaceAndNewlines(query));
  if (folded.empty()) return 0;
  auto foldedTitle = text::foldForSearch(title);
  // The prefix test uses the whole trimmed query, inner spaces included, so it has to come before
  // the split into words.
  if (foldedTitle.starts_with(folded)) return 0;
  auto words = text::splitOnWhitespaceAndNewlines(folded);
  std::vector<std::string> texts{foldedTitle};
  if (wordsFoundIn(words, texts)) return 1;
  // The title stays in the list, so a query may find one word there and the next in another text.
  for (const auto& o : others) texts.push_back(text::foldForSearch(o));
  if (wordsFoundIn(words, texts)) return 2;
  return std::nullopt;
}

// {true, false} gives 1 done of 2 and is not finished. An empty list gives 0 of 0, which the count
// overload rejects.
bool WorkspaceFilter::isFinished(bool isPinned, const std::vector<bool>& panesDone) {
  return isFinished(isPinned, panesDone.size(),
                    static_cast<std::size_t>(std::count(panesDone.begin(), panesDone.end(), true)));
}

} // namespace ossel
