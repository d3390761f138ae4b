// The account store: load once, save after every change, folders created 0700 and deleted
// only inside the accounts folder.
#include "Tavrin/agent/AccountStore.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/agent/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <system_error>

namespace tavrin {

namespace {

void logError(std::string message) {
  pellmoor::log::write("pellmoor", "accounts", pellmoor::log::Level::error, message);
}

// Makes paths comparable by text alone, without resolving symlinks. The trailing slash has to go
// because parent_path of /a/b/ is /a/b, while that of /a/b is /a; the size test keeps the root as
// it is.
std::filesystem::path standardized(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  auto text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

} // namespace

AccountStore::AccountStore(std::filesystem::path accountsFile,
                           std::filesystem::path accountsDirectory, Settings& defaults)
    : _url(std::move(accountsFile)), _accountsDirectory(std::move(accountsDirectory)),
      _defaults(defaults) {
  load();
}

// Fills _accounts without notifying anyone. A missing file just leaves the list empty, while a
// file that cannot be read or decoded is moved out of the way, so that the next save cannot
// overwrite what it holds.
void AccountStore::load() {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(_url, ec);
  if (ec || !std::filesystem::exists(status)) return;
  auto read = readWholeFile(_url);
  std::string problem;
  if (read.bytes) {
    auto decoded = decodeAccounts(*read.bytes);
    if (!decoded.error) {
      // One entry per id: a hand-edited file with a repeated id keeps its first account.
      for (auto& account : decoded.accounts)
        if (!findAccount(account.id)) _accounts.push_back(std::move(account));
      return;
    }
    problem = *decoded.error;
  } else {
    problem = read.error->description;
  }
  logError("could not read accounts: " + problem);
  const auto aside = unreadableAsidePath(_url);
  if (::rename(_url.c_str(), aside.c_str()) == 0) {
    pellmoor::log::write("pellmoor", "accounts", pellmoor::log::Level::notice,
                         "kept the unreadable accounts file as " + aside.string());
  } else {
    // The file still sits at _url, so save() must refuse from here on or it would replace the only
    // copy.
    _saveBlocked = true;
    logError("could not move the unreadable accounts file aside: " +
             std::string(std::strerror(errno)));
  }
}

void AccountStore::save() {
  if (_saveBlocked) {
    logError("could not save accounts: the unreadable accounts file is kept as it is");
    return;
  }
  if (auto error = writeFileAtomically(_url, encodeAccounts(_accounts)))
    logError("could not save accounts: " + error->description);
}

// Returns a copy, which stays valid after the list changes; remove() relies on that for the folder
// path. An absent id matches nothing.
std::optional<ClaudeAccount> AccountStore::findAccount(const std::optional<ossel::Uuid>& id) const {
  if (!id) return std::nullopt;
  for (const auto& account : _accounts)
    if (account.id == *id) return account;
  return std::nullopt;
}

// The setting can hold text that is no id, or the id of an account no longer listed; both read as
// none, and the setting itself is left alone.
std::optional<ossel::Uuid> AccountStore::lastUsed() const {
  auto text = _defaults.string(lastUsedKey);
  if (!text) return std::nullopt;
  auto id = ossel::Uuid::parse(*text);
  if (!id || !findAccount(id)) return std::nullopt;
  return id;
}

void AccountStore::setLastUsed(const std::optional<ossel::Uuid>& id) {
  // A successful lookup also proves that id has a value, so the else branch may dereference it. An
  // absent or unknown id clears the setting.
  if (!findAccount(id))
    _defaults.remove(lastUsedKey);
  else
    _defaults.setString(lastUsedKey, id->toString());
  changed.notify(Change::lastUsed);
}

std::string AccountStore::normalizedName(std::string_view name) {
  // Trimming comes first so that leading blanks do not use up the allowed length.
  return ossel::text::truncated(ossel::text::trimWhitespaceAndNewlines(name), maxNameLength);
}

// The folder is made before the account is listed, so a failure returns with the list and the
// accounts file unchanged.
ossel::Result<ClaudeAccount, AccountError> AccountStore::add(std::string_view name) {
  auto normalized = normalizedName(name);
  if (normalized.empty()) return ossel::failure(AccountError::emptyName());
  auto id = ossel::Uuid::random();
  auto folder = _accountsDirectory / id.toString();
  std::error_code ec;
  std::filesystem::create_directories(_accountsDirectory, ec);
  // Unlike create_directories, mkdir fails when the folder already exists, so an existing folder
  // is never taken over for a new account.
  if (!ec && ::mkdir(folder.c_str(), 0700) != 0)
    ec = std::error_code(errno, std::generic_category());
  // mkdir's mode passes through the umask; the folder must end up exactly 0700.
  if (!ec && ::chmod(folder.c_str(), 0700) != 0)
    ec = std::error_code(errno, std::generic_category());
  if (ec) return ossel::failure(AccountError::cannotCreateFolder(ec.message()));
  ClaudeAccount account{id, std::move(normalized), folder.string()};
  // The change is made on a copy because setAccounts compares the new list with the current one to
  // decide whether to notify.
  auto accounts = _accounts;
  accounts.push_back(account);
  setAccounts(std::move(accounts));
  saveAndTell();
  return account;
}

// An empty name or an unknown id is ignored without a word to the caller. Giving the same name
// again raises no accounts change, yet the file is still written.
void AccountStore::rename(const ossel::Uuid& id, std::string_view name) {
  auto normalized = normalizedName(name);
  if (normalized.empty() || !findAccount(id)) return;
  auto accounts = _accounts;
  for (auto& account : accounts)
    if (account.id == id) account.name = normalized;
  setAccounts(std::move(accounts));
  saveAndTell();
}

void AccountStore::remove(const ossel::Uuid& id, DeleteFiles deleteFiles) {
  auto removed = findAccount(id);
  if (!removed) return;
  // This must happen while the account is still listed: lastUsed() looks the id up, so after the
  // removal it would return none and the old setting would stay behind.
  if (lastUsed() == id) setLastUsed(std::nullopt);
  auto accounts = _accounts;
  std::erase_if(accounts, [&](const ClaudeAccount& account) { return account.id == id; });
  setAccounts(std::move(accounts));
  saveAndTell();
  if (deleteFiles == DeleteFiles::no) return;
  auto folder = standardized(removed->configDir);
  // configDir is taken from the stored account, so it is checked before anything is deleted. Only
  // a direct child passes: with accounts in /x/acc, /x/acc/1 is deleted, while /x/acc itself,
  // /x/acc/1/2 and /x/acc/../1 are refused.
  if (folder.parent_path() != standardized(_accountsDirectory)) {
    logError("refusing to delete account folder outside the accounts directory");
    return;
  }
  std::error_code ec;
  // A folder that is already gone counts as success, and a symlink is removed without touching its
  // target.
  std::filesystem::remove_all(folder, ec);
  if (ec) logError("could not delete account folder: " + ec.message());
}

void AccountStore::setAccounts(std::vector<ClaudeAccount> accounts) {
  if (accounts == _accounts) return;
  // The list is replaced before the notification, so listeners that read the store see the new
  // accounts.
  _accounts = std::move(accounts);
  changed.notify(Change::accounts);
}

// Callers run setAccounts first, so listeners hear of the change before the write is tried and get
// saved after it.
void AccountStore::saveAndTell() {
  save();
  saved.notify();
}

} // namespace tavrin
