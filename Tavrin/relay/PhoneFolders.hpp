// PhoneFolders: the folders phones may browse and the panes and workspaces phones start and
// arrange. A phone starts sessions only in folders the user allowed, with the launch options a
// remote start may use, and at most ten a minute; listings are read off the main thread with
// the rules computed on it, at most ten a second per phone.
//
// Threads: main thread only; a listing's result comes back to it and does nothing once this
// part is gone.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/relay/RemoteFolderStore.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class PhoneLink;
class SessionManager;
class WorkerThreads;

class PhoneFolders {
public:
  static constexpr std::size_t maxSessionTitle = 80;
  static constexpr int createsPerMinute = 10;
  // The answer to a split the screen has no room for.
  static constexpr std::string_view noRoomCode = "no_room";
  static constexpr std::string_view noRoomText =
      "There is no room on this computer's screen for another pane beside that one.";

  PhoneFolders(PhoneLink& link, SessionManager& manager, Settings& defaults,
               vantrel::Executor& mainThread, WorkerThreads& workers,
               std::optional<std::string> homeFolder);
  ~PhoneFolders();
  PhoneFolders(const PhoneFolders&) = delete;
  PhoneFolders& operator=(const PhoneFolders&) = delete;

  // dir.list, session.create, session.rename, session.split, session.kill, workspace.action and
  // folder.action.
  void handle(const ossel::Message& message, const std::optional<ossel::Uuid>& sessionId,
              const std::string& deviceId);

  RemoteFolderStore& store() { return _store; }
  // The resolved folder a phone may start a session in, or the refusal to send it.
  ossel::Result<std::string, ossel::ProtocolError> checkSessionFolder(std::string_view cwd);

private:
  using Weak = std::weak_ptr<PhoneFolders*>;

  void listDirectory(const std::optional<std::string>& path, const std::string& deviceId);
  void createSession(const ossel::SessionCreate& request, const std::string& deviceId);
  void splitSession(ossel::AgentKind agent, const std::optional<ossel::Uuid>& sessionId,
                    const std::string& deviceId);
  bool allowCreate(const std::string& deviceId);

  PhoneLink& _link;
  SessionManager& _manager;
  Settings& _defaults;
  vantrel::Executor& _mainThread;
  WorkerThreads& _workers;
  RemoteFolderStore _store;
  RequestThrottle _directoryThrottle;
  RequestThrottle _createThrottle{createsPerMinute, std::chrono::minutes(1), {}};

  std::shared_ptr<PhoneFolders*> _self;
};

} // namespace tavrin
