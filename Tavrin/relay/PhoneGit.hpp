// PhoneGit: a session's changed files and the diff of one, for phones. git runs off the main
// thread through git support; each phone has at most two git commands running at a time.
//
// Threads: main thread only; git's answers come back to it and do nothing once this part is gone.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/sessions/GitSupport.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tavrin {

class PhoneLink;
class SessionManager;

class PhoneGit {
public:
  static constexpr std::size_t gitCommandsPerDevice = 2;

  PhoneGit(PhoneLink& link, SessionManager& manager, vantrel::Executor& mainThread,
           GitConfiguration git);
  ~PhoneGit();
  PhoneGit(const PhoneGit&) = delete;
  PhoneGit& operator=(const PhoneGit&) = delete;

  // git.status.request and git.diff.request of a pane that is open.
  void handle(const ossel::Message& message, const std::optional<ossel::Uuid>& sessionId,
              const std::string& deviceId);

private:
  using Weak = std::weak_ptr<PhoneGit*>;

  void replyStatus(const ossel::Uuid& sessionId, const std::string& deviceId);
  void replyDiff(const std::string& path, const ossel::Uuid& sessionId,
                 const std::string& deviceId);
  void sendDiff(ossel::GitDiffReply reply, const ossel::Uuid& sessionId,
                const std::string& deviceId);
  // A command of the phone ended.
  void finished(const std::string& deviceId);

  PhoneLink& _link;
  SessionManager& _manager;
  std::map<std::string, std::size_t> _inFlight;
  std::unique_ptr<GitSupport> _git;

  std::shared_ptr<PhoneGit*> _self;
};

} // namespace tavrin
