// The account store: names, folders, the accounts file, the last used account and removal.
#include "Tavrin/agent/AccountStore.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Runs the account store against real files in a temporary folder, with in-memory settings holding
// the last used account. Calling makeStore again on the same paths plays a restart: what the new
// store lists must have come from the accounts file. Several tests therefore write that file by
// hand first and then build a store. The log recorder is where failed loads and saves show up,
// because the store carries on after both.
class AccountStoreTest : public ::testing::Test {
protected:
  fs::path file() const { return folder / "accounts.json"; }
  fs::path accountsDir() const { return folder / "claude-accounts"; }
  std::unique_ptr<AccountStore> makeStore() {
    return std::make_unique<AccountStore>(file(), accountsDir(), defaults);
  }
  std::string fileText() const {
    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> logged() const { return log.messages("accounts"); }

  pellmoor::testing::LogRecorder log;
  pellmoor::testing::TemporaryFolder folder;
  MemorySettings defaults;
};

TEST_F(AccountStoreTest, AddNormalisesTheNameAndMakesAPrivateFolder) {
  auto store = makeStore();
  // Building a store leaves the disk untouched; the file and the folder come with the first
  // successful add.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(accountsDir()));
  struct Case {
    std::string name;
    std::string stored;
  };
  // One family is three code points (man, zero-width joiner, woman) in 11 bytes, but one character
  // to the reader. The limit of 40 counts such characters: 45 families are cut to 40 whole ones,
  // 440 bytes, where a limit in bytes or code points would cut far earlier and could split one.
  const std::string fortyFamilies = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"; // 👨‍👩
    return s;
  }();
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";
  const Case cases[] = {
      {"  Work \n", "Work"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {fortyFamilies, forty},
      {"Work", "Work"}, // a second account of the same name stays apart by id
  };
  for (const auto& c : cases) {
    auto account = store->add(c.name);
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(account->name, c.stored);
    // The folder is named after the id, not the name, so the two accounts called "Work" cannot
    // share one.
    EXPECT_EQ(account->configDir, (accountsDir() / account->id.toString()).string());
    struct stat info {};
    ASSERT_EQ(::stat(account->configDir.c_str(), &info), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // owner-only.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(store->accounts().size(), 4u);
  auto reloaded = makeStore();
  // No explicit save was called, so equality here shows that add itself wrote the list, order and
  // cut names included.
  EXPECT_EQ(reloaded->accounts(), store->accounts());
}

TEST_F(AccountStoreTest, BlankNamesAreRefused) {
  auto store = makeStore();
  for (const char* blank : {"", "   ", "\t\n\r "}) {
    auto result = store->add(blank);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description(), "Give the account a name.");
  }
  // The name is checked before anything is created: a refused add leaves neither a folder nor a
  // file behind.
  EXPECT_TRUE(store->accounts().empty());
  EXPECT_FALSE(fs::exists(accountsDir()));
  EXPECT_FALSE(fs::exists(file()));

  auto account = store->add("Work");
  ASSERT_TRUE(account.ok());
  // A blank new name is ignored and the old one stays; rename gives no error to check, so the list
  // is compared.
  store->rename(account->id, " \n ");
  EXPECT_EQ(store->accounts()[0].name, "Work");
}

TEST_F(AccountStoreTest, FolderThatCannotBeCreatedLeavesTheListAlone) {
  // A regular file on the folder's path makes creating the folder fail whatever rights the test
  // runs with.
  std::ofstream(accountsDir()) << "a file where the folder should be";
  auto store = makeStore();
  auto result = store->add("Work");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AccountError::Kind::cannotCreateFolder);
  // rfind with position 0 is a prefix test; the text after the colon is left open because it
  // depends on the system's error.
  EXPECT_EQ(result.error().description().rfind("Couldn't create the account folder: ", 0), 0u);
  EXPECT_TRUE(store->accounts().empty());
}

TEST_F(AccountStoreTest, RenameSavesEvenWithoutChangeButNotifiesOnlyOnChange) {
  auto store = makeStore();
  auto account = *store->add("Work");
  int accountChanges = 0, saves = 0;
  // Connected after the add, so the counters start with the renames. Adding the comparison counts
  // 1 for an accounts change and 0 for other kinds.
  store->changed.connect(
      [&](AccountStore::Change c) { accountChanges += c == AccountStore::Change::accounts; });
  store->saved.connect([&] { ++saves; });
  // With the file gone, its return can only come from the rename that follows.
  fs::remove(file());
  store->rename(account.id, "Work");
  EXPECT_TRUE(fs::exists(file())) << "renaming to the same name still rewrites the file";
  EXPECT_EQ(accountChanges, 0);
  EXPECT_EQ(saves, 1);
  store->rename(account.id, "  Home ");
  EXPECT_EQ(store->accounts()[0].name, "Home");
  EXPECT_EQ(store->accounts()[0].configDir, account.configDir);
  EXPECT_EQ(accountChanges, 1);
  // An unknown id is ignored without a save: the count stays at 2, one for "Work" and one for
  // "Home".
  store->rename(ossel::Uuid::random(), "Other");
  EXPECT_EQ(saves, 2);
  EXPECT_NE(fileText().find("\"Home\""), std::string::npos);
}

TEST_F(AccountStoreTest, LastUsedNamesOnlyAnExistingAccount) {
  auto store = makeStore();
  auto a = *store->add("A");
  auto b = *store->add("B");
  int notified = 0;
  store->changed.connect(
      [&](AccountStore::Change c) { notified += c == AccountStore::Change::lastUsed; });

  store->setLastUsed(a.id);
  EXPECT_EQ(store->lastUsed(), a.id);
  EXPECT_EQ(defaults.string(AccountStore::lastUsedKey), a.id.toString());
  // An id without an account clears the stored key instead of leaving the old one, and this too
  // notifies, which makes two notifications with the first call.
  store->setLastUsed(ossel::Uuid::random());
  EXPECT_EQ(defaults.string(AccountStore::lastUsedKey), std::nullopt);
  EXPECT_EQ(notified, 2);

  // The key is written behind the store's back: lastUsed must read the settings afresh and check
  // both that the text parses and that the id is in the list.
  defaults.setString(AccountStore::lastUsedKey, "not a uuid");
  EXPECT_EQ(store->lastUsed(), std::nullopt);
  defaults.setString(AccountStore::lastUsedKey, ossel::Uuid::random().toString());
  EXPECT_EQ(store->lastUsed(), std::nullopt);

  store->setLastUsed(a.id);
  store->remove(b.id, DeleteFiles::no);
  EXPECT_EQ(store->lastUsed(), a.id) << "removing another account keeps the key";
  // Removing the last used account clears its key as well, so no id without an account stays in
  // the settings.
  store->remove(a.id, DeleteFiles::no);
  EXPECT_EQ(defaults.string(AccountStore::lastUsedKey), std::nullopt);
  EXPECT_TRUE(fs::exists(a.configDir)) << "files stay unless asked";
}

TEST_F(AccountStoreTest, RemoveDeletesOnlyFoldersDirectlyInTheAccountsFolder) {
  auto elsewhere = folder / "my-own-claude";
  fs::create_directories(elsewhere);
  auto store = makeStore();
  struct Case {
    const char* name;
    std::function<std::string(const ClaudeAccount&)> configDir;
    bool deleted;
  };
  // The check must compare normalised paths. A trailing slash matters because parent_path of
  // "accounts/id/" is "accounts/id", not "accounts". The accounts folder itself must be refused
  // too, or one removal would take the folders of other accounts with it.
  const Case cases[] = {
      {"as made", [](const ClaudeAccount& a) { return a.configDir; }, true},
      {"trailing slash", [](const ClaudeAccount& a) { return a.configDir + "/"; }, true},
      {"dot components",
       [&](const ClaudeAccount& a) {
         return (accountsDir() / "." / "x" / ".." / a.id.toString()).string();
       },
       true},
      {"outside", [&](const ClaudeAccount&) { return elsewhere.string(); }, false},
      {"the accounts folder itself", [&](const ClaudeAccount&) { return accountsDir().string(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = *store->add(c.name);
    auto edited = made;
    edited.configDir = c.configDir(made);
    // The file is the only way a configDir changes: edit it by hand and reload.
    auto accounts = store->accounts();
    // Earlier rounds removed their accounts, so the last entry is the one just made.
    accounts.back() = edited;
    // The temporary stream closes at the end of this statement, so the new store reads the
    // complete text.
    std::ofstream(file()) << encodeAccounts(accounts);
    store = makeStore();
    pellmoor::testing::LogRecorder removal;
    store->remove(made.id, DeleteFiles::yes);
    // The account leaves the list even when deleting its folder is refused.
    EXPECT_FALSE(store->findAccount(made.id));
    EXPECT_EQ(!fs::exists(edited.configDir), c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(removal.messages("accounts"),
                std::vector<std::string>{
                    "refusing to delete account folder outside the accounts directory"});
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(makeStore()->accounts().empty());
}

TEST_F(AccountStoreTest, MissingOrEmptyFileIsAnEmptyListWithoutALogLine) {
  EXPECT_TRUE(makeStore()->accounts().empty());
  std::ofstream(file()) << "[]";
  EXPECT_TRUE(makeStore()->accounts().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(AccountStoreTest, UnreadableFileIsKeptAsideAndNeverOverwritten) {
  // The entry is valid JSON but lacks configDir, which is enough to make the file unreadable.
  const std::string broken = R"([{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"x"}])";
  std::ofstream(file()) << broken;
  auto store = makeStore();
  EXPECT_TRUE(store->accounts().empty());
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged()[0].rfind("could not read accounts: ", 0), 0u);

  std::vector<fs::path> kept;
  // The name ends in a varying suffix, so the copy is found by its prefix.
  for (const auto& e : fs::directory_iterator(folder.path()))
    if (e.path().filename().string().rfind("accounts.json.unreadable-", 0) == 0)
      kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), broken);

  // With the old text kept aside, add can write a new accounts file, and a reload finds just the
  // new account.
  ASSERT_TRUE(store->add("New").ok());
  EXPECT_EQ(makeStore()->accounts().size(), 1u);
}

// The two ids differ only in letter case, so they must be compared as parsed values and not as
// text.
TEST_F(AccountStoreTest, DuplicateIdsKeepTheFirstAccount) {
  std::ofstream(file())
      << R"([{"id":"6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","name":"one","configDir":"/a"},)"
      << R"({"id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","name":"two","configDir":"/b"}])";
  auto store = makeStore();
  ASSERT_EQ(store->accounts().size(), 1u);
  EXPECT_EQ(store->accounts()[0].name, "one");
}

TEST_F(AccountStoreTest, SaveFailureKeepsTheChangeInMemory) {
  // The file's parent folder does not exist, so saving fails, while the accounts folder can still
  // be created and add succeeds. One add gives one log line.
  auto store =
      std::make_unique<AccountStore>(folder / "missing" / "accounts.json", accountsDir(), defaults);
  ASSERT_TRUE(store->add("Work").ok());
  EXPECT_EQ(store->accounts().size(), 1u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].rfind("could not save accounts: ", 0), 0u);
}

} // namespace
} // namespace tavrin
