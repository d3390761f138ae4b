// PhoneFolders: the folders phones may browse, and the panes and workspaces phones start, split,
// rename, close and arrange.
#include "Tavrin/relay/PhoneFolders.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/agent/Preferences.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/WorkerThreads.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <filesystem>
#include <sys/stat.h>

namespace tavrin {

using namespace ossel;

PhoneFolders::PhoneFolders(PhoneLink& link, SessionManager& manager, Settings& defaults,
                           vantrel::Executor& mainThread, WorkerThreads& workers,
                           std::optional<std::string> homeFolder)
    : _link(link), _manager(manager), _defaults(defaults), _mainThread(mainThread),
      _workers(workers), _store(defaults, std::move(homeFolder)),
      _self(std::make_shared<PhoneFolders*>(this)) {}

PhoneFolders::~PhoneFolders() {
  _self.reset();
}

// Each case reads the body that matches the message's kind, which is why the results of get are
// used without a null test. Kinds not listed here are ignored.
void PhoneFolders::handle(const Message& message, const std::optional<Uuid>& sessionId,
                          const std::string& deviceId) {
  switch (message.kind()) {
  case MessageKind::dirList:
    listDirectory(message.get<MessageKind::dirList>()->path, deviceId);
    return;
  case MessageKind::sessionCreate:
    createSession(*message.get<MessageKind::sessionCreate>(), deviceId);
    return;
  case MessageKind::sessionRename:
    if (!sessionId) return;
    // The title goes to the workspace that contains the pane, not to the pane itself. A pane that
    // belongs to no workspace leaves everything as it was.
    if (auto workspace = _manager.workspaceContaining(*sessionId))
      _manager.renameWorkspace(workspace->id, message.get<MessageKind::sessionRename>()->title);
    return;
  case MessageKind::sessionSplit:
    splitSession(message.get<MessageKind::sessionSplit>()->agent, sessionId, deviceId);
    return;
  case MessageKind::sessionKill:
    if (sessionId) _manager.closeSession(*sessionId);
    return;
  case MessageKind::workspaceAction: {
    const auto& action = *message.get<MessageKind::workspaceAction>();
    _manager.applyWorkspaceAction(action.command, action.workspaceId);
    return;
  }
  case MessageKind::folderAction: {
    const auto& action = *message.get<MessageKind::folderAction>();
    _manager.applyFolderAction(action.command, action.folderId);
    return;
  }
  default:
    return;
  }
}

// ----- Folders -----------------------------------------------------------------------------------

void PhoneFolders::listDirectory(const std::optional<std::string>& path,
                                 const std::string& deviceId) {
  // A refused request is still answered with a listing, marked denied and carrying the path as the
  // phone sent it, so the phone can match it to what it asked.
  if (!_directoryThrottle.allow(deviceId, _mainThread.now())) {
    _link.send(
        Message::make<MessageKind::dirListing>(DirectoryListing::denied(path, PhoneLink::busyText)),
        std::nullopt, deviceId);
    return;
  }
  // The scope is worked out here because the store and its settings belong to the main thread; the
  // worker gets a finished copy and does not touch the store.
  FolderScope scope = _store.scope();
  // No path stays no path, and the listing decides what that means. A given path is cut to
  // maxRequestedPath before it reaches the worker.
  std::optional<std::string> requested;
  if (path)
    requested = std::string(text::cutGraphemes(*path, RemoteFolderStore::maxRequestedPath).kept);
  // This runs on a worker thread, so it captures values and a weak pointer but not this. The
  // executor is held by address so that the result can be posted even if this part has ended by
  // then.
  _workers.run([weak = Weak(_self), executor = &_mainThread, scope = std::move(scope),
                requested = std::move(requested), deviceId] {
    auto listing = RemoteFolderStore::listing(requested, RemoteFolderStore::listingLimit, scope);
    // The weak pointer is locked back on the main thread, where the destructor runs too, so the
    // part cannot disappear between the lock and the send.
    executor->async([weak, deviceId, listing = std::move(listing)] {
      if (auto self = weak.lock())
        (*self)->_link.send(Message::make<MessageKind::dirListing>(listing), std::nullopt,
                            deviceId);
    });
  });
}

// Resolving against the scope decides whether the folder may be used. The rest only picks the
// refusal: a path that exists but did not resolve gets the not-allowed code with advice, one that
// cannot be found gets bad_cwd.
Result<std::string, ProtocolError> PhoneFolders::checkSessionFolder(std::string_view cwd) {
  const FolderScope scope = _store.scope();
  if (auto resolved = RemoteFolderStore::resolve(cwd, scope)) return *resolved;
  if (auto normalized = RemoteFolderStore::normalize(cwd, scope.home)) {
    struct stat info {};
    if (::stat(normalized->c_str(), &info) == 0) {
      pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::notice,
                           "refused a session outside the folders phones may open");
      return failure(
          ProtocolError{std::string(DirectoryListing::cwdNotAllowedCode),
                        "This computer doesn't let phones open \u201C" +
                            RemoteFolderStore::displayPath(*normalized, scope.home) +
                            "\u201D. Add it on this computer in Settings \u2192 Phone."});
    }
  }
  // The phone's own text goes back in the message, so invalid UTF-8 is repaired first and the
  // result cut to 200.
  return failure(ProtocolError{"bad_cwd", "Folder not found on this computer: " +
                                              text::truncated(text::repairUtf8(cwd), 200)});
}

// ----- Panes -------------------------------------------------------------------------------------

bool PhoneFolders::allowCreate(const std::string& deviceId) {
  // Creating and splitting share this throttle, so six creates and four splits by one phone use up
  // the ten for that minute. The phone is told it is busy here; callers just return on false.
  if (_createThrottle.allow(deviceId, _mainThread.now())) return true;
  _link.send(
      Message::make<MessageKind::error>(ProtocolError{"busy", std::string(PhoneLink::busyText)}),
      std::nullopt, deviceId);
  return false;
}

void PhoneFolders::createSession(const SessionCreate& request, const std::string& deviceId) {
  if (!allowCreate(deviceId)) return;
  // From here on the resolved folder is used, not request.cwd, so the pane starts in the very path
  // that was checked.
  auto folder = checkSessionFolder(request.cwd);
  if (!folder) {
    _link.send(Message::make<MessageKind::error>(folder.error()), std::nullopt, deviceId);
    return;
  }
  std::string title;
  if (request.title)
    title = text::truncated(text::trimWhitespaceAndNewlines(*request.title), maxSessionTitle);
  // A title that is missing or blank after trimming becomes the folder's last component: a folder
  // ending in "/notes" gives "notes". The root "/" has no last component, so the whole path is
  // used.
  if (title.empty()) {
    title = std::filesystem::path(*folder).filename().string();
    if (title.empty()) title = *folder;
  }
  std::optional<ClaudeLaunchOptions> launch;
  // Launch options count for claude panes alone, and pass through forRemote with this computer's
  // bypass preference, so a phone's request does not decide that by itself.
  if (request.agent == AgentKind::claude && request.launch) {
    const bool allowBypass = Preferences::read(_defaults).allowBypassPermissions;
    launch = request.launch->forRemote(allowBypass);
  }
  std::optional<Uuid> account;
  // When the manager has a resolver, it picks the account for either kind of agent. Without one,
  // the requested account is kept for claude and dropped for a shell.
  if (_manager.resolveAccountId)
    account = _manager.resolveAccountId(request.agent, request.accountId);
  else if (request.agent == AgentKind::claude)
    account = request.accountId;

  const AgentSession record(Uuid::random(), title, *folder, request.agent, AgentStatus::idle,
                            std::nullopt, std::nullopt, 80, 24, _manager.now(), account, launch,
                            std::nullopt);
  // A workspace of one pane: the record's id is both the single leaf and the id given next to it.
  const Workspace workspace{Uuid::random(), title,       *folder,      PaneNode::leaf(record.id()),
                            record.id(),    false,       std::nullopt, false,
                            std::nullopt,   std::nullopt};
  // The list is copied, extended and set back as a whole. The workspace is listed and selected
  // before its pane is launched, and the save comes last so that it covers all of these changes.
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

void PhoneFolders::splitSession(AgentKind agent, const std::optional<Uuid>& sessionId,
                                const std::string& deviceId) {
  if (!allowCreate(deviceId)) return;
  // The pane may have closed since the phone last heard of it, so the id is looked up before the
  // split and a stale one gets not_found.
  if (!sessionId || !_manager.sessions().contains(*sessionId)) {
    _link.send(Message::make<MessageKind::error>(
                   ProtocolError{"not_found", "That pane is no longer open on this computer."}),
               std::nullopt, deviceId);
    return;
  }
  // The desktop refuses a split its screen has no room for; a phone's is refused the same way.
  const auto split = _manager.splitPane(*sessionId, SplitAxis::horizontal, agent);
  if (!split && split.error() == SessionManager::SplitRefusal::noRoom)
    _link.send(Message::make<MessageKind::error>(
                   ProtocolError{std::string(noRoomCode), std::string(noRoomText)}),
               std::nullopt, deviceId);
}

} // namespace tavrin
