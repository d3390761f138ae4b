// PromptSnippets: the saved prompts of the broadcast sheet, newest first. Adding keeps at most
// 50, each trimmed and at most 4,000 characters (user-perceived ones), no two equal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets {

struct PromptSnippets {
  static constexpr std::size_t maxItems = 50;
  static constexpr std::size_t maxLength = 4000;
  static constexpr std::size_t titleLength = 60;

  std::vector<std::string> items;

  PromptSnippets adding(std::string_view text) const;
  PromptSnippets removing(std::string_view text) const;

  bool operator==(const PromptSnippets&) const = default;
};

// A snippet's menu title: its first 60 characters, each "&" doubled so none becomes a mnemonic.
std::string snippetMenuTitle(std::string_view snippet);

} // namespace tavrin::sheets
