// AccountEmails: reading and the numbered loads.
#include "Tavrin/sheets/AccountEmails.hpp"

namespace tavrin::sheets {

// Reads login e-mails from the agents' config files and delivers them to the main thread. Each
// load() takes the next number and starts a thread, which reads the list and posts it to the
// executor. Shared outlives the loader through its shared_ptr, so a callback still queued after
// destruction can check alive and drop out.
AccountEmailList readAccountEmails(const std::filesystem::path& home,
                                   const std::vector<ClaudeAccount>& accounts) {
  AccountEmailList list;
  list.defaultEmail = ClaudeAccount::readEmail(home / ".claude.json");
  for (const auto& account : accounts) {
    if (auto email =
            ClaudeAccount::readEmail(std::filesystem::path(account.configDir) / ".claude.json"))
      list.emails.emplace(account.id, std::move(*email));
  }
  return list;
}

AccountEmailLoader::~AccountEmailLoader() {
  {
    std::lock_guard lock(_shared->mutex);
    _shared->alive = false;
  }
  for (auto& thread : _threads) thread.join();
}

void AccountEmailLoader::load(std::filesystem::path home, std::vector<ClaudeAccount> accounts,
                              std::function<void(const AccountEmailList&)> done) {
  std::uint64_t number;
  {
    std::lock_guard lock(_shared->mutex);
    number = ++_shared->latest;
  }
  _threads.emplace_back([shared = _shared, &mainThread = _mainThread, number,
                         home = std::move(home), accounts = std::move(accounts),
                         done = std::move(done)]() mutable {
    auto list = readAccountEmails(home, accounts);
    std::lock_guard lock(shared->mutex);
    if (!shared->alive) return;
    // Posted with the mutex held, so the executor must queue the callback: run inline, it would
    // lock the same mutex again.
    mainThread.async([shared, number, list = std::move(list), done = std::move(done)] {
      {
        std::lock_guard lock(shared->mutex);
        // With loads 1 and 2 started, latest is 2 and result 1 is dropped, whichever read ends
        // first. The lock is released before done, so done may itself call load().
        if (!shared->alive || number != shared->latest) return;
      }
      done(list);
    });
  });
}

} // namespace tavrin::sheets
