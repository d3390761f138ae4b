// AccountStore: the list of agent accounts kept in "accounts.json", their folders in the
// accounts folder, and the last used account in the user defaults. Main thread only.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Tavrin/agent/AccountError.hpp"
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/base/Signal.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin {

enum class DeleteFiles { no, yes };

class AccountStore {
public:
  static constexpr std::string_view lastUsedKey = "claudeAccounts.lastUsed";
  static constexpr std::size_t maxNameLength = 40;

  // What `changed` tells.
  enum class Change { accounts, lastUsed };

  // Loads the list; creates no file and no folder. An unreadable accounts file is renamed to
  // "accounts.json.unreadable-<UTC time>" so that no later save overwrites it.
  AccountStore(std::filesystem::path accountsFile, std::filesystem::path accountsDirectory,
               Settings& defaults);
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  const std::vector<ClaudeAccount>& accounts() const { return _accounts; }
  std::optional<ClaudeAccount> findAccount(const std::optional<ossel::Uuid>& id) const;

  // The remembered account while it still exists.
  std::optional<ossel::Uuid> lastUsed() const;
  void setLastUsed(const std::optional<ossel::Uuid>& id);

  ossel::Result<ClaudeAccount, AccountError> add(std::string_view name);
  void rename(const ossel::Uuid& id, std::string_view name);
  void remove(const ossel::Uuid& id, DeleteFiles deleteFiles);

  // Told after every saved change (add, rename, remove), whether or not the list differs.
  Signal<> saved;
  // Told when the list or the remembered account changed.
  Signal<Change> changed;

  // Trimmed of white space and line breaks at both ends, cut to 40 characters; may be empty.
  static std::string normalizedName(std::string_view name);

  const std::filesystem::path& url() const { return _url; }
  const std::filesystem::path& accountsDirectory() const { return _accountsDirectory; }

private:
  void load();
  void save();
  void setAccounts(std::vector<ClaudeAccount> accounts);
  void saveAndTell();

  std::vector<ClaudeAccount> _accounts;
  std::filesystem::path _url;
  std::filesystem::path _accountsDirectory;
  Settings& _defaults;
  // Set when an unreadable file could not be moved aside: saving would destroy it.
  bool _saveBlocked = false;
};

} // namespace tavrin
