// AccountEmails: the login e-mails the account picker shows, read off the main thread (an
// agent's ".claude.json" can be megabytes) and handed back on it. Loads are numbered: only the
// newest one's result is delivered.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/ClaudeAccount.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::sheets {

struct AccountEmailList {
  std::optional<std::string> defaultEmail;   // from the home folder's ".claude.json"
  std::map<ossel::Uuid, std::string> emails; // accounts that have one
  bool operator==(const AccountEmailList&) const = default;
};

// Reads them now, on the calling thread.
AccountEmailList readAccountEmails(const std::filesystem::path& home,
                                   const std::vector<ClaudeAccount>& accounts);

class AccountEmailLoader {
public:
  explicit AccountEmailLoader(vantrel::Executor& mainThread) : _mainThread(mainThread) {}
  // Waits for the reads still running; their results are dropped.
  ~AccountEmailLoader();
  AccountEmailLoader(const AccountEmailLoader&) = delete;
  AccountEmailLoader& operator=(const AccountEmailLoader&) = delete;

  // Starts a read; `done` runs on the main thread unless a newer load was started meanwhile.
  void load(std::filesystem::path home, std::vector<ClaudeAccount> accounts,
            std::function<void(const AccountEmailList&)> done);

private:
  struct Shared {
    std::mutex mutex;
    bool alive = true;
    std::uint64_t latest = 0;
  };

  vantrel::Executor& _mainThread;
  std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
  std::vector<std::thread> _threads;
};

} // namespace tavrin::sheets
