// SessionManager: text typed into a pane from outside its view (broadcasts, phones), dropped
// files and images, and what a watching phone sees of a pane and imposes on it.
#include "Log/Log.hpp"
#include "Tavrin/agent/AtomicFile.hpp"
#include "Tavrin/sessions/PasteText.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace tavrin {

using ossel::Uuid;
namespace fs = std::filesystem;
namespace log = pellmoor::log;

namespace {

// The byte a terminal sends for Enter. It is a named constant because the delayed send needs an
// object whose address a span can take.
constexpr std::uint8_t kReturnKey = 0x0D;

// Asked anew for each send, since the program in the pane can switch the mode at any time. A
// program that has not asked for bracketed paste would take the markers as typed characters.
PasteBrackets bracketsFor(const PTYSession& pane) {
  return pane.terminal().bracketedPasteMode() ? PasteBrackets::add : PasteBrackets::omit;
}

// Creates the folder and its missing parents; the folder itself gets mode 0700.
std::optional<std::string> makePrivateFolder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) return error.message();
  // mkdir sets the mode as it creates the folder, so there is no moment with wider access. EEXIST
  // is accepted because a session's later drops reuse its folder, whose mode is then left as it
  // is.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
  // EEXIST is also what mkdir reports for a plain file of that name, so the kind is checked here.
  if (!fs::is_directory(folder, error)) return "not a folder: " + folder.string();
  return std::nullopt;
}

} // namespace

// Sends the text at once and the return key separately after returnKeyDelay. An empty result means
// only that the pane was found, as the return key is still to come.
std::optional<SessionError> SessionManager::sendText(std::string_view text, const Uuid& sessionId) {
  assert(_mainThread.isCurrent());
  auto pane = pty(sessionId);
  if (!pane) return SessionError::unknownSession;
  // Through the pane's input road, as typed text: its Enter submits the prompt.
  pane->sendUserInput(bracketedPasteData(text, bracketsFor(*pane)));

  // The return key goes to whatever process the pane has by then: a relaunched pane's new
  // child gets it, a closed pane gets nothing.
  const std::weak_ptr<int> alive = _alive;
  _mainThread.asyncAfter(returnKeyDelay, [this, alive, sessionId] {
    // The timer can fire after the manager is gone, so this check must come before anything that
    // uses `this`.
    if (alive.expired()) return;
    if (auto current = pty(sessionId)) current->sendUserInput(std::span(&kReturnKey, 1));
  });
  return std::nullopt;
}

std::string inputAbandonedText(std::size_t sentBytes, std::size_t droppedBytes) {
  return "The program stopped reading its input: " + std::to_string(sentBytes) +
         " bytes of the paste were sent and " + std::to_string(droppedBytes) +
         " bytes were not sent.";
}

void SessionManager::dismissInputNotice(const Uuid& sessionId) {
  // Notifies only if a notice was really there, so relaunch and closeSession can call this
  // unconditionally.
  if (_inputNotices.erase(sessionId)) notify(Property::inputNotices);
}

// File paths win over image data, and PNG over TIFF. An image is first stored as a file, then its
// path is typed like that of a dropped file. On false, nothing has been typed.
bool SessionManager::handleDrop(const DroppedContent& content, const Uuid& sessionId) {
  assert(_mainThread.isCurrent());
  auto pane = pty(sessionId);
  if (!pane) return false;

  std::vector<std::string> paths = content.filePaths;
  if (paths.empty()) {
    const std::vector<std::uint8_t>* data = nullptr;
    std::string_view type;
    if (content.pngData) {
      data = &*content.pngData;
      type = "png";
    } else if (content.tiffData) {
      data = &*content.tiffData;
      type = "tiff";
    }
    if (!data) return false;
    auto stored = storeDroppedImage(*data, type, sessionId);
    if (!stored) {
      log::write("pellmoor", "sessions", log::Level::error,
                 "dropped image unreadable: " + stored.error());
      return false;
    }
    paths.push_back(stored->string());
  }
  // No return key: the user goes on typing after the paths.
  pane->sendUserInput(bracketedPasteData(shellEscapePaths(paths), bracketsFor(*pane)));
  return true;
}

// Writes the raw bytes to "<uploads>/<session ID>/<random ID>.part" and has the preparer make the
// final image from it. The folder is named after the session because closeSession removes it by
// that name.
ossel::Result<fs::path, std::string>
SessionManager::storeDroppedImage(std::span<const std::uint8_t> data, std::string_view type,
                                  const Uuid& sessionId) {
  const fs::path folder = _paths.uploadsDirectory() / sessionId.toString();
  if (auto failure = makePrivateFolder(folder)) return ossel::failure(*failure);
  const std::string name = Uuid::random().toString();
  const fs::path part = folder / (name + ".part");
  if (auto failure = writeFileAtomically(
          part, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
    return ossel::failure(failure->description);
  if (!_imagePreparer) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return ossel::failure(
        std::string(ImagePreparer::description(ImagePreparer::Failure::unreadable)));
  }
  auto prepared = _imagePreparer->prepareImage(part, type, folder / name);
  if (!prepared) {
    // The removal has its own error code, so if it fails the caller still gets the preparer's
    // reason.
    std::error_code ignored;
    fs::remove(part, ignored);
    return ossel::failure(std::string(ImagePreparer::description(prepared.error())));
  }
  return prepared->path;
}

std::optional<SessionManager::TerminalSnapshot>
SessionManager::terminalSnapshot(const Uuid& sessionId) const {
  auto pane = pty(sessionId);
  if (!pane) return std::nullopt;
  auto remote = _remoteSizes.find(sessionId);
  // A size set by a phone wins over the terminal's own: with 40x20 stored for a 120x40 pane, the
  // snapshot says 40x20.
  const PaneDimensions size =
      remote != _remoteSizes.end() ? remote->second : pane->terminal().dimensions();
  auto bytes = pane->scrollback().contents();
  return TerminalSnapshot{size.columns, size.rows,
                          std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// An empty size lifts the imposed one. An unknown pane is ignored, so no entry is left behind for
// it.
void SessionManager::setRemoteSize(std::optional<PaneDimensions> size, const Uuid& sessionId) {
  assert(_mainThread.isCurrent());
  auto pane = pty(sessionId);
  if (!pane) return;
  auto sizes = _remoteSizes;
  if (size)
    sizes[sessionId] = *size;
  else
    sizes.erase(sessionId);
  setRemoteSizes(std::move(sizes));
  pane->setRemoteSize(size);
}

} // namespace tavrin
