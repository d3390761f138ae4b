// ClaudeAccount: one agent account, a named configuration folder of its own. No account id
// anywhere means the agent's default configuration in the home folder.
#pragma once

#include "Ossel/protocol/Uuid.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct ClaudeAccount {
  ossel::Uuid id;
  std::string name;
  std::string configDir; // absolute, without a trailing slash

  bool operator==(const ClaudeAccount&) const = default;

  // The login e-mail recorded in an agent's ".claude.json" ("oauthAccount"."emailAddress"), or
  // none when the file is missing, unreadable or has no non-empty address.
  static std::optional<std::string> readEmail(const std::filesystem::path& claudeJson);
};

// The accounts file's JSON: a compact array of {"id","name","configDir"} objects with "/"
// written as "\/". Decoding fails as a whole (with a description) when any element lacks a
// key or has one of the wrong type; other keys are ignored.
std::string encodeAccounts(const std::vector<ClaudeAccount>& accounts);
struct AccountsDecoding {
  std::vector<ClaudeAccount> accounts;
  std::optional<std::string> error;
};
AccountsDecoding decodeAccounts(std::string_view json);

} // namespace tavrin

template <> struct std::hash<tavrin::ClaudeAccount> {
  std::size_t operator()(const tavrin::ClaudeAccount& a) const noexcept;
};
