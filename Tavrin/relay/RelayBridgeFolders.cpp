// RelayBridge: the folders phones may browse. Listings are read off the main thread with the
// rules computed on it; each phone may ask for ten a second.
#include "Log/Log.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/relay/RelayBridge.hpp"

#include <sys/stat.h>

namespace tavrin {

using namespace ossel;

// Answers a phone's request to browse a folder and decides whether a session may start in a given
// one. Both take the current scope from the folder store as the rule book. A listing is read on a
// worker with its own copy of that scope, and the reply returns to the main thread to be sent,
// while the session check runs straight through and hands back a path or an error for the phone.
void RelayBridge::handleDirectoryList(const std::optional<std::string>& path,
                                      const std::string& deviceId) {
  if (!_directoryThrottle.allow(deviceId, _mainThread.now())) {
    send(Message::make<MessageKind::dirListing>(DirectoryListing::denied(path, busyText)),
         std::nullopt, deviceId);
    return;
  }
  FolderScope scope = _folderStore.scope();
  // Without a path this stays empty and is passed on that way; a long path is cut before it is
  // copied into the job.
  std::optional<std::string> requested;
  if (path)
    requested = std::string(text::cutGraphemes(*path, RemoteFolderStore::maxRequestedPath).kept);
  // The bridge may be gone once the folder is read, so the job holds it weakly and the reply is
  // then dropped. The executor is a plain pointer and has to outlive the queued jobs.
  _workers.run([weak = Weak(_self), executor = &_mainThread, scope = std::move(scope),
                requested = std::move(requested), deviceId] {
    auto listing = RemoteFolderStore::listing(requested, RemoteFolderStore::listingLimit, scope);
    executor->async([weak, deviceId, listing = std::move(listing)] {
      if (auto self = weak.lock())
        (*self)->send(Message::make<MessageKind::dirListing>(listing), std::nullopt, deviceId);
    });
  });
}

Result<std::string, ProtocolError> RelayBridge::checkSessionFolder(std::string_view cwd) {
  const FolderScope scope = _folderStore.scope();
  if (auto resolved = RemoteFolderStore::resolve(cwd, scope)) return *resolved;
  // Reached when resolve gave no folder. If something exists at the normalized path, the rules are
  // the reason and the phone is told how to have it added; otherwise it hears bad_cwd.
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
  // The text came from the phone, so it is made valid UTF-8 and cut to 200 before it is echoed.
  return failure(ProtocolError{"bad_cwd", "Folder not found on this computer: " +
                                              text::truncated(text::repairUtf8(cwd), 200)});
}

} // namespace tavrin
