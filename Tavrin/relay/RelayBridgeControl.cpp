// RelayBridge: panes a phone starts and splits. A phone starts sessions only in folders the
// user allowed, with the launch options a remote start may use, and at most ten a minute.
#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"

#include <filesystem>

namespace tavrin {

using namespace ossel;

// Gate shared by createRemoteSession and splitRemoteSession, so both draw on one throttle keyed by
// device id. On refusal it has already sent the phone the busy error; a caller just returns.
bool RelayBridge::allowCreate(const std::string& deviceId) {
  if (_createThrottle.allow(deviceId, _mainThread.now())) return true;
  send(Message::make<MessageKind::error>(ProtocolError{"busy", std::string(busyText)}),
       std::nullopt, deviceId);
  return false;
}

// Runs the throttle before the folder check, so a phone over its limit hears "busy" whatever
// folder it names. Nothing in the manager changes until every check has passed.
void RelayBridge::createRemoteSession(const SessionCreate& request, const std::string& deviceId) {
  if (!allowCreate(deviceId)) return;
  // From here on use *folder, the path that passed the check, not request.cwd.
  auto folder = checkSessionFolder(request.cwd);
  if (!folder) {
    send(Message::make<MessageKind::error>(folder.error()), std::nullopt, deviceId);
    return;
  }
  std::string title;
  if (request.title)
    title = text::truncated(text::trimWhitespaceAndNewlines(*request.title), maxSessionTitle);
  // Reached with no title or one of only whitespace. "/home/a/game" gives "game"; "/" has no
  // filename, so the whole path becomes the title.
  if (title.empty()) {
    title = std::filesystem::path(*folder).filename().string();
    if (title.empty()) title = *folder;
  }
  std::optional<ClaudeLaunchOptions> launch;
  if (request.agent == AgentKind::claude && request.launch) {
    // Only the stored text "false" turns this off; an unset key compares unequal and leaves it on.
    const bool allowBypass =
        _defaults.string(PaneLauncher::allowBypassKey) != std::optional<std::string>("false");
    launch = request.launch->forRemote(allowBypass);
  }
  // Without a resolver, a claude session takes the phone's account id as sent and other agents get
  // none.
  std::optional<Uuid> account;
  if (_manager.resolveAccountId)
    account = _manager.resolveAccountId(request.agent, request.accountId);
  else if (request.agent == AgentKind::claude)
    account = request.accountId;

  const AgentSession record(Uuid::random(), title, *folder, request.agent, AgentStatus::idle,
                            std::nullopt, std::nullopt, 80, 24, _manager.now(), account, launch,
                            std::nullopt);
  // The pane tree is a single leaf holding the record's id, which ties the workspace to the
  // session launched below.
  const Workspace workspace{Uuid::random(), title,       *folder,      PaneNode::leaf(record.id()),
                            record.id(),    false,       std::nullopt, false,
                            std::nullopt,   std::nullopt};
  // The list is replaced whole, and the new workspace is in it before its id is selected.
  auto workspaces = _manager.workspaces();
  workspaces.push_back(workspace);
  _manager.setWorkspaces(std::move(workspaces));
  _manager.setSelectedWorkspaceId(workspace.id);
  _manager.launch(record, std::nullopt);
  _manager.save();
  pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::notice,
                       std::string("device started a ") +
                           (request.agent == AgentKind::claude ? "claude" : "shell") + " session",
                       {{"device", deviceId, true}});
}

void RelayBridge::splitRemoteSession(AgentKind agent, const std::optional<Uuid>& sessionId,
                                     const std::string& deviceId) {
  if (!allowCreate(deviceId)) return;
  // The null test must come first, since the lookup dereferences the id.
  if (!sessionId || !_manager.sessions().contains(*sessionId)) {
    send(Message::make<MessageKind::error>(
             ProtocolError{"not_found", "That pane is no longer open on this computer."}),
         std::nullopt, deviceId);
    return;
  }
  (void)_manager.splitPane(*sessionId, SplitAxis::horizontal, agent);
}

} // namespace tavrin
