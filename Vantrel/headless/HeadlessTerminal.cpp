// Output is parsed under the callback lock and then the terminal lock, always in that order;
// replies of the terminal go straight to the child without input bookkeeping.
#include "Vantrel/headless/HeadlessTerminal.hpp"

#include "Log/Log.hpp"
#include "Vantrel/control/content/ContentCapture.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vantrel {

namespace {

// Clamped, because a plain cast would wrap: 65537 would become 1 and here gives 65535. Negative
// values become 0.
std::uint16_t windowDimension(std::int64_t value) {
  return static_cast<std::uint16_t>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint16_t>::max()));
}

} // namespace

// Built in two steps, since the terminal and the process take weak pointers to this object, which
// can be had once make_shared has returned. Being weak, they do not let the object keep itself
// alive through its own members. The process comes last, so it can deliver nothing before there is
// a terminal to feed.
std::shared_ptr<HeadlessTerminal> HeadlessTerminal::create(std::shared_ptr<Executor> queue,
                                                           TerminalOptions options,
                                                           bool directDelivery,
                                                           LaunchFailureCallback onLaunchFailure,
                                                           EndCallback onEnd) {
  auto self = std::make_shared<HeadlessTerminal>(Token{}, std::move(queue), directDelivery,
                                                 std::move(onLaunchFailure), std::move(onEnd));
  self->_terminal = std::make_unique<Terminal>(
      std::weak_ptr<TerminalDelegate>(std::static_pointer_cast<TerminalDelegate>(self)),
      std::move(options));
  // A host installs the real graphics hooks on every terminal it makes.
  installGraphicsHooks(*self->_terminal);
  {
    std::lock_guard guard(self->_inputRegistrationTerminal->mutex);
    // Queued input jobs reach the terminal through this shared record and not through the object,
    // so they may outlive it.
    self->_inputRegistrationTerminal->terminal = self->_terminal.get();
  }
  self->_process = LocalProcess::create(
      std::weak_ptr<LocalProcessDelegate>(std::static_pointer_cast<LocalProcessDelegate>(self)),
      self->_deliveryQueue, directDelivery);
  return self;
}

HeadlessTerminal::HeadlessTerminal(Token, std::shared_ptr<Executor> queue, bool directDelivery,
                                   LaunchFailureCallback onLaunchFailure, EndCallback onEnd)
    : _onLaunchFailure(std::move(onLaunchFailure)), _onEnd(std::move(onEnd)),
      _deliveryQueue(queue ? std::move(queue) : std::make_shared<SerialQueue>("vantrel-delivery")),
      _directDelivery(directDelivery),
      _inputRegistrationTerminal(std::make_shared<InputRegistration>()) {}

// The pointer is cleared in the body, ahead of the members' own destruction, and the mutex makes
// this wait for a job that is using the terminal.
HeadlessTerminal::~HeadlessTerminal() {
  // Queued input bookkeeping that runs after this point finds no terminal.
  std::lock_guard guard(_inputRegistrationTerminal->mutex);
  _inputRegistrationTerminal->terminal = nullptr;
}

// Hands out a shared pointer, so the process stays alive for the caller even if setProcess swaps
// it a moment later.
std::shared_ptr<LocalProcess> HeadlessTerminal::process() const {
  std::lock_guard guard(_processMutex);
  return _process;
}

void HeadlessTerminal::setProcess(std::shared_ptr<LocalProcess> process) {
  std::shared_ptr<LocalProcess> previous;
  {
    std::lock_guard guard(_processMutex);
    previous = std::exchange(_process, std::move(process));
  }
  // The previous process, if this was its last owner, stops here, outside the mutex.
}

// Runs body under the terminal lock, or directly when this thread has it already, since taking it
// twice would stop in the lock. Calls made from inside a locked section therefore work, and the
// result is passed through as body returns it.
template <typename Body> decltype(auto) HeadlessTerminal::withTerminalLock(Body&& body) {
  TerminalLock& lock = _terminal->terminalLock();
  if (lock.isHeldByCurrentThread()) return std::forward<Body>(body)();
  return lock.with(std::forward<Body>(body));
}

// ----- Output from the child ---------------------------------------------------------------

void HeadlessTerminal::parse(std::span<const std::uint8_t> bytes) {
  std::lock_guard callbacks(_callbackLock);
  // Takes the lock outright, without the shortcut of withTerminalLock, so parse must not be
  // reached on a thread that already holds it.
  _terminal->terminalLock().with([&] { _terminal->feed(bytes); });
}

void HeadlessTerminal::dataReceived(std::vector<std::uint8_t> data) {
  parse(data);
}

void HeadlessTerminal::dataReceivedBorrowed(std::span<const std::uint8_t> bytes) {
  parse(bytes);
}

// ----- Input to the child ------------------------------------------------------------------

bool HeadlessTerminal::send(std::span<const std::uint8_t> data) {
  // Direct delivery records the input on this thread before writing it. Otherwise the recording is
  // queued, and the write to the child does not wait for it.
  if (_directDelivery) {
    // A thread that holds the lock here would stop in the lock itself; say why first.
    if (_terminal->terminalLock().isHeldByCurrentThread()) {
      pellmoor::log::write("vantrel", "headless", pellmoor::log::Level::fault,
                           "HeadlessTerminal::send called while holding the terminal lock");
      std::abort();
    }
    _terminal->recordUserInput(data);
  } else {
    // The job may run after this call has returned, so it needs its own copy of the caller's
    // bytes.
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    _deliveryQueue->async([registration = _inputRegistrationTerminal, bytes = std::move(bytes)] {
      // Held through recordUserInput, so the destructor cannot clear the pointer midway.
      std::lock_guard guard(registration->mutex);
      if (registration->terminal) registration->terminal->recordUserInput(bytes);
    });
  }
  const auto child = process();
  return child && child->send(data);
}

bool HeadlessTerminal::send(std::string_view text) {
  return send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()));
}

// ----- Terminal delegate -------------------------------------------------------------------

void HeadlessTerminal::send(Terminal& source, std::span<const std::uint8_t> data) {
  (void)source;
  // A reply raised while parse feeds the terminal finds the terminal lock held, where the input
  // overload would abort under direct delivery. This path takes just the process mutex, and
  // without a process the reply is dropped.
  if (auto child = process()) child->sendReply(data);
}

void HeadlessTerminal::hostCurrentDirectoryUpdated(Terminal& source) {
  // _hostStateMutex guards _dir and _images apart from the terminal lock, so dir and images need
  // not wait for parsing to finish.
  std::lock_guard guard(_hostStateMutex);
  _dir = source.hostCurrentDirectory();
}

void HeadlessTerminal::createImageFromBitmap(Terminal& source, std::vector<std::uint8_t>& bytes,
                                             std::int64_t width, std::int64_t height) {
  // The bitmaps kept stay within the terminal's image memory limit, the oldest going first.
  const auto limit = static_cast<std::size_t>(source.options().kittyImageCacheLimitBytes());
  // This also lets the loop below end: with the older bitmaps gone, total is this bitmap's size,
  // which is within the limit.
  if (bytes.size() > limit) return;
  std::lock_guard guard(_hostStateMutex);
  std::size_t total = bytes.size();
  for (const HeadlessImage& image : _images) total += image.bytes.size();
  std::size_t dropped = 0;
  // With a limit of 100, bitmaps of 40 and 50 held and a new one of 30, the total of 120 drops the
  // first to reach 80, and the 50 stays. The count test leaves room for one more image.
  while (total > limit || _images.size() - dropped >= Buffer::maximumImagePictures)
    total -= _images[dropped++].bytes.size();
  _images.erase(_images.begin(), _images.begin() + static_cast<std::ptrdiff_t>(dropped));
  _images.push_back(HeadlessImage{bytes, width, height});
}

std::optional<std::string> HeadlessTerminal::dir() const {
  std::lock_guard guard(_hostStateMutex);
  return _dir;
}

std::vector<HeadlessImage> HeadlessTerminal::images() const {
  std::lock_guard guard(_hostStateMutex);
  return _images;
}

void HeadlessTerminal::setImages(std::vector<HeadlessImage> images) {
  std::lock_guard guard(_hostStateMutex);
  _images = std::move(images);
}

// ----- Process events ----------------------------------------------------------------------

void HeadlessTerminal::processFailedToStart(LocalProcess& process, const LocalProcessError& error) {
  (void)process;
  // parse takes this lock again on the same thread, so it has to be a recursive one.
  std::lock_guard callbacks(_callbackLock);
  if (_onLaunchFailure) {
    _onLaunchFailure(error);
    return;
  }
  // Without a callback the failure is shown in the terminal as if the child had printed it.
  const std::string text = "\r\nProcess launch failed: " + error.description() + "\r\n";
  parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
}

void HeadlessTerminal::processTerminated(LocalProcess& process,
                                         std::optional<std::int32_t> exitCode) {
  (void)process;
  std::lock_guard callbacks(_callbackLock);
  // The terminal learns of the exit before _onEnd runs. The lock taken for that is released again
  // by then, while _callbackLock stays held during the callback.
  withTerminalLock([&] { _terminal->programStatusProcessExited(); });
  if (_onEnd) _onEnd(exitCode);
}

winsize HeadlessTerminal::getWindowSize() {
  winsize size{};
  withTerminalLock([&] {
    size.ws_row = windowDimension(_terminal->rows());
    size.ws_col = windowDimension(_terminal->cols());
  });
  // The pixel sizes are fixed and do not follow updatePixelGeometry.
  size.ws_xpixel = 16;
  size.ws_ypixel = 16;
  return size;
}

// ----- State calls -------------------------------------------------------------------------

TerminalInputStateSnapshot HeadlessTerminal::terminalInputStateSnapshot() {
  // The whole snapshot is taken in one hold of the lock, so its values belong to the same moment.
  return withTerminalLock([&] { return captureInputState(*_terminal); });
}

TerminalContentSnapshot
HeadlessTerminal::terminalContentSnapshot(const TerminalContentRegion& region,
                                          Terminal::BufferKind buffer) {
  return withTerminalLock([&] { return captureContent(*_terminal, region, buffer); });
}

void HeadlessTerminal::changeScrollback(std::optional<std::int64_t> lines) {
  withTerminalLock([&] { _terminal->changeScrollback(lines); });
}

void HeadlessTerminal::setTerminalVisibility(Terminal::TerminalVisibility visibility) {
  // Like the other state calls, this may be made on a thread that already holds the terminal lock.
  withTerminalLock([&] { _terminal->setTerminalVisibility(visibility); });
}

void HeadlessTerminal::updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight) {
  withTerminalLock([&] { _terminal->updatePixelGeometry(cellWidth, cellHeight); });
}

} // namespace vantrel
