// PTYSession: a pane's child process, terminal and scrollback.
#include "Tavrin/sessions/PTYSession.hpp"

#include "Common/ProcessInfo.hpp"
#include "Log/Log.hpp"
#include "Tavrin/sessions/ShellMarker.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

namespace {

unsigned short windowDimension(std::int64_t value) {
  if (value < 2) return 1;
  return static_cast<unsigned short>(
      std::min<std::int64_t>(value, std::numeric_limits<unsigned short>::max()));
}

} // namespace

// Stands between the session and its process objects. With an any-thread feed the terminal
// parses output on the reader's thread; a copy waits for the main thread, where the scrollback
// and observers take it, and where the exit is reported once they have. The link holds the
// session weakly and the process holds the link weakly, so a reader never ends the session
// (and its view) off the main thread.
class PTYSession::ProcessLink final : public vantrel::LocalProcessDelegate,
                                      public vantrel::LocalProcessBorrowedDataDelegate,
                                      public std::enable_shared_from_this<ProcessLink> {
public:
  ProcessLink(std::weak_ptr<PTYSession> session, std::shared_ptr<vantrel::Executor> mainThread,
              PaneTerminal::AnyThreadFeed feed)
      : _session(std::move(session)), _mainThread(std::move(mainThread)), _feed(std::move(feed)) {}

  bool direct() const { return static_cast<bool>(_feed); }

  // The reader's thread, with direct delivery.
  void dataReceivedBorrowed(std::span<const std::uint8_t> bytes) override {
    bool schedule = false;
    {
      std::unique_lock lock(_mutex);
      _room.wait(lock, [&] { return _closed || _waiting.size() < maximumWaitingOutput; });
      if (_closed) return;
      _waiting.insert(_waiting.end(), bytes.begin(), bytes.end());
      schedule = !std::exchange(_hopPending, true);
    }
    // The hop is queued before the terminal parses these bytes, so whatever the terminal
    // reports about them reaches the main thread after the observers have seen them.
    if (schedule)
      _mainThread->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
      });
    _feed(bytes);
  }

  // The main thread (the process hands it over there without direct delivery).
  void dataReceived(std::vector<std::uint8_t> data) override {
    if (auto session = _session.lock()) session->dataReceived(std::move(data));
  }

  void processTerminated(vantrel::LocalProcess& process,
                         std::optional<std::int32_t> exitCode) override {
    flush();
    if (auto session = _session.lock()) session->processTerminated(process, exitCode);
  }

  void processFailedToStart(vantrel::LocalProcess& process,
                            const vantrel::LocalProcessError& error) override {
    if (auto session = _session.lock()) session->processFailedToStart(process, error);
  }

  void processStarted(vantrel::LocalProcess& process) override {
    if (auto session = _session.lock()) session->processStarted(process);
  }

  winsize getWindowSize() override {
    auto session = _session.lock();
    return session ? session->getWindowSize() : winsize{};
  }

  // The main thread: hands what waits to the scrollback and observers.
  void flush() {
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard guard(_mutex);
      bytes.swap(_waiting);
      _hopPending = false;
    }
    _room.notify_all();
    if (bytes.empty()) return;
    if (auto session = _session.lock()) session->observeOutput(bytes);
  }

  // The session is going: later output is dropped and a waiting reader is let go.
  void close() {
    {
      std::lock_guard guard(_mutex);
      _closed = true;
      _waiting = {};
    }
    _room.notify_all();
  }

private:
  const std::weak_ptr<PTYSession> _session;
  const std::shared_ptr<vantrel::Executor> _mainThread;
  const PaneTerminal::AnyThreadFeed _feed;
  std::mutex _mutex;
  std::condition_variable _room;
  std::vector<std::uint8_t> _waiting;
  bool _hopPending = false;
  bool _closed = false;
};

void PTYSession::openTerminalsAhead(std::size_t count) {
  vantrel::LocalProcess::openTerminalsAhead(count);
}

std::shared_ptr<PTYSession> PTYSession::create(const ossel::Uuid& id,
                                               std::shared_ptr<vantrel::Executor> mainThread,
                                               std::shared_ptr<PaneTerminal> terminal,
                                               std::shared_ptr<DesktopServices> desktop) {
  auto session = std::make_shared<PTYSession>(Token{}, id, std::move(mainThread),
                                              std::move(terminal), std::move(desktop));
  session->_terminal->setDelegate(session);
  session->_processLink = std::make_shared<ProcessLink>(session, session->_mainThread,
                                                        session->_terminal->anyThreadFeed());
  // The terminal's events arrive on its own queue; they are handed to the main thread while
  // the session lives. Only those a shell marker may come from are copied and handed on, in
  // order, in one bounded list with one hop at a time on its way.
  std::weak_ptr<PTYSession> weak = session;
  session->_oscObservation = session->_terminal->observeOscEvents(
      [weak, link = session->_inputLink](const vantrel::TerminalOscEvent& event) {
        std::lock_guard guard(link->mutex);
        if (!link->mainThread) return;
        link->oscEvents.push_back(event);
        if (link->oscEvents.size() > maximumWaitingOscEvents) link->oscEvents.pop_front();
        if (std::exchange(link->oscHopPending, true)) return;
        link->mainThread->async([weak, link] {
          std::deque<vantrel::TerminalOscEvent> events;
          {
            std::lock_guard guard(link->mutex);
            events = std::exchange(link->oscEvents, {});
            link->oscHopPending = false;
          }
          auto self = weak.lock();
          if (!self) return;
          for (const vantrel::TerminalOscEvent& waiting : events)
            self->oscEvent.notify(*self, waiting);
        });
      },
      ShellMarker::oscFilter());
  return session;
}

PTYSession::PTYSession(Token, const ossel::Uuid& id, std::shared_ptr<vantrel::Executor> mainThread,
                       std::shared_ptr<PaneTerminal> terminal,
                       std::shared_ptr<DesktopServices> desktop)
    : _id(id), _mainThread(std::move(mainThread)), _terminal(std::move(terminal)),
      _desktop(std::move(desktop)) {
  _windowSize.ws_row = 24;
  _windowSize.ws_col = 80;
  _inputLink->mainThread = _mainThread;
}

PTYSession::~PTYSession() {
  if (_processLink) _processLink->close();
  std::lock_guard guard(_inputLink->mutex);
  _inputLink->mainThread = nullptr;
}

std::optional<vantrel::LocalProcessError>
PTYSession::start(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::optional<std::vector<std::string>>& environment,
                  const std::optional<std::string>& currentDirectory) {
  applyWindowSize();
  // Input waiting for an earlier child is not this one's.
  _waiting.clear();
  _waitingOffset = 0;
  _waitingBytes = 0;
  _inFlight = 0;
  _queuedSent = 0;
  _abandoning.reset();
  ++_inputGeneration;
  _arguments = arguments;
  _process = vantrel::LocalProcess::create(_processLink, _mainThread, _processLink->direct());
  _process->setStartingSessionNice(_startingSessionNice);
  const std::string execName = "-" + std::filesystem::path(executable).filename().string();
  auto failure = _process->startProcessInBackground(executable, arguments, environment, execName,
                                                    currentDirectory);
  if (failure) showLaunchFailure(*failure);
  return failure;
}

void PTYSession::showLaunchFailure(const vantrel::LocalProcessError& failure) {
  const std::string text = "\r\nProcess launch failed: " + failure.description() + "\r\n";
  dataReceived(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void PTYSession::processStarted(vantrel::LocalProcess& process) {
  if (&process != _process.get()) return;
  started.notify(*this);
}

void PTYSession::processFailedToStart(vantrel::LocalProcess& process,
                                      const vantrel::LocalProcessError& error) {
  if (&process != _process.get()) return;
  showLaunchFailure(error);
  launchFailed.notify(*this, error);
}

void PTYSession::terminate() {
  if (_process) _process->terminate();
}

bool PTYSession::setSessionNice(int nice) {
  return _process && _process->setSessionNice(nice);
}

void PTYSession::hangUp() {
  if (_process) _process->hangUp();
}

void PTYSession::setEndDeadline(std::chrono::steady_clock::time_point deadline) {
  if (_process) _process->setEndDeadline(deadline);
}

ShellActivity PTYSession::shellActivity() const {
  const pid_t shell = childProcessId();
  if (!_process || shell <= 0) return ShellActivity::gone;
  // A terminal that cannot be read while the child still runs tells nothing yet.
  const auto unreadable = _process->running() ? ShellActivity::busy : ShellActivity::gone;
  const auto group = _process->terminalForegroundGroup();
  if (!group) return unreadable;
  // The child leads its own process group.
  if (*group != shell) return ShellActivity::elsewhere;
  const auto modes = _process->terminalLocalModes();
  if (!modes) return unreadable;
  if ((*modes & (ICANON | ECHO)) != 0) return ShellActivity::busy;
  const auto status = pellmoor::processStatus(shell);
  if (!status || status->state == 'Z') return ShellActivity::gone;
  return status->state == 'S' ? ShellActivity::editing : ShellActivity::busy;
}

bool PTYSession::outputSettled() const {
  // In the order the output travels, so that what one stage had already passed on is seen by
  // the next one.
  if (!_process || !_process->outputDelivered()) return false;
  if (!_terminal->oscEventsDelivered()) return false;
  std::lock_guard guard(_inputLink->mutex);
  return _inputLink->oscEvents.empty() && !_inputLink->oscHopPending;
}

std::optional<std::string> PTYSession::childFolder() const {
  const pid_t shell = childProcessId();
  if (shell <= 0) return std::nullopt;
  std::error_code error;
  auto folder = std::filesystem::read_symlink("/proc/" + std::to_string(shell) + "/cwd", error);
  // A folder removed since reads as its old path with " (deleted)" after it.
  if (error || !folder.is_absolute() || !std::filesystem::is_directory(folder, error))
    return std::nullopt;
  return folder.string();
}

PaneDimensions PTYSession::effectiveSize() const {
  if (_remoteSize) return *_remoteSize;
  return _terminal->dimensions();
}

void PTYSession::setRemoteSize(std::optional<PaneDimensions> size) {
  if (size == _remoteSize) return;
  _remoteSize = size;
  applyWindowSize();
  const PaneDimensions effective = effectiveSize();
  resized.notify(*this, effective.columns, effective.rows);
}

void PTYSession::applyWindowSize() {
  const PaneDimensions effective = effectiveSize();
  winsize size{};
  size.ws_row = windowDimension(effective.rows);
  size.ws_col = windowDimension(effective.columns);
  {
    std::lock_guard guard(_windowSizeMutex);
    _windowSize = size;
  }
  if (_process) _process->updateWindowSize(size);
}

winsize PTYSession::getWindowSize() {
  std::lock_guard guard(_windowSizeMutex);
  return _windowSize;
}

bool PTYSession::sendUserInput(std::vector<std::uint8_t> bytes, InputSource source) {
  _terminal->recordUserInput(bytes, source);
  userInput.notify(*this, bytes);
  return take(std::move(bytes));
}

bool PTYSession::send(std::span<const std::uint8_t> bytes) {
  const bool running = _process && _process->running();
  if (running && !bytes.empty()) {
    // Small input with nothing waiting goes straight out; the rest queues behind what waits.
    if (_waiting.empty() && _inFlight == 0 && bytes.size() <= inputChunkSize &&
        _process->send(bytes)) {
      inputSent.notify(*this);
      return true;
    }
    queueInput(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  inputSent.notify(*this);
  return running;
}

bool PTYSession::take(std::vector<std::uint8_t> bytes) {
  // Small input takes the usual road, where it may go straight out.
  if (bytes.size() <= inputChunkSize || !(_process && _process->running())) return send(bytes);
  queueInput(std::move(bytes));
  inputSent.notify(*this);
  return true;
}

void PTYSession::queueInput(std::vector<std::uint8_t> bytes) {
  if (_waitingBytes == 0 && _inFlight == 0) {
    _lastInputProgress = _mainThread->now();
    _queuedSent = 0;
  }
  _waitingBytes += bytes.size();
  _waiting.push_back(std::move(bytes));
  pumpInput();
}

void PTYSession::pumpInput() {
  while (!_waiting.empty() && _inFlight < inputWindow && _process && !_abandoning) {
    // Large input waits whole and goes out a chunk at a time from its front.
    std::vector<std::uint8_t>& front = _waiting.front();
    const std::size_t total = front.size();
    const std::size_t length = std::min(inputChunkSize, total - _waitingOffset);
    std::vector<std::uint8_t> piece;
    if (_waitingOffset == 0 && length == total) {
      piece = std::move(front);
    } else {
      const auto from = front.begin() + static_cast<std::ptrdiff_t>(_waitingOffset);
      piece.assign(from, from + static_cast<std::ptrdiff_t>(length));
    }
    _waitingOffset += length;
    if (_waitingOffset == total) {
      _waiting.pop_front();
      _waitingOffset = 0;
    }
    _waitingBytes -= piece.size();
    _inFlight += piece.size();
    const std::size_t size = piece.size();
    // The completion runs once the bytes are in the child's terminal: that is the pace.
    _process->send(piece,
                   [weak = weak_from_this(), link = _inputLink, generation = _inputGeneration,
                    size](const vantrel::LocalProcessSendResult& result) {
                     const auto* error = std::get_if<vantrel::LocalProcessError>(&result);
                     const bool failed = error != nullptr;
                     const std::size_t written =
                         failed ? static_cast<std::size_t>(std::max<std::int64_t>(
                                      0, std::min<std::int64_t>(error->bytesWritten,
                                                                static_cast<std::int64_t>(size))))
                                : size;
                     std::lock_guard guard(link->mutex);
                     if (!link->mainThread) return;
                     link->mainThread->async([weak, generation, size, written, failed] {
                       if (auto self = weak.lock())
                         self->inputWritten(generation, size, written, failed);
                     });
                   });
  }
  if (!_waiting.empty()) scheduleStallCheck();
}

void PTYSession::inputWritten(std::uint64_t generation, std::size_t size, std::size_t written,
                              bool failed) {
  if (generation != _inputGeneration) return;
  _inFlight -= std::min(size, _inFlight);
  _queuedSent += written;
  if (_abandoning) {
    *_abandoning += size - written;
    if (_inFlight == 0) finishAbandon();
    return;
  }
  _lastInputProgress = _mainThread->now();
  // A child that is gone reads nothing more.
  if (failed && !(_process && _process->running())) {
    _waiting.clear();
    _waitingOffset = 0;
    _waitingBytes = 0;
    return;
  }
  pumpInput();
}

void PTYSession::scheduleStallCheck() {
  if (_stallCheckScheduled) return;
  _stallCheckScheduled = true;
  const auto due = _lastInputProgress + inputStallTimeout;
  const auto now = _mainThread->now();
  _mainThread->asyncAfter(due > now ? due - now : std::chrono::nanoseconds(0),
                          [weak = weak_from_this()] {
                            if (auto self = weak.lock()) self->checkStall();
                          });
}

void PTYSession::checkStall() {
  _stallCheckScheduled = false;
  if (_waiting.empty()) return;
  if (_mainThread->now() - _lastInputProgress < inputStallTimeout) {
    scheduleStallCheck();
    return;
  }
  abandonWaitingInput();
}

// What waits is dropped, and so is what the writer still holds for the child (else the child
// would get it whenever it reads again); the report waits for the writer to say how much of
// that it had written.
void PTYSession::abandonWaitingInput() {
  _abandoning = _waitingBytes;
  _waiting.clear();
  _waitingOffset = 0;
  _waitingBytes = 0;
  if (_inFlight > 0 && _process) {
    _process->discardPendingInput();
    return;
  }
  finishAbandon();
}

void PTYSession::finishAbandon() {
  const std::size_t dropped = _abandoning.value_or(0);
  const std::size_t sent = _queuedSent;
  _abandoning.reset();
  _inFlight = 0;
  _queuedSent = 0;
  pellmoor::log::write("pellmoor", "sessions", pellmoor::log::Level::error,
                       "input given up: the pane's program stopped reading its input",
                       {{"bytes", std::to_string(dropped)}, {"sent", std::to_string(sent)}});
  inputAbandoned.notify(*this, sent, dropped);
}

void PTYSession::sendReply(std::span<const std::uint8_t> bytes) {
  if (_process) _process->sendReply(bytes);
  inputSent.notify(*this);
}

void PTYSession::dataReceived(std::vector<std::uint8_t> data) {
  if (_processLink) _processLink->flush();
  deliverOutput(data);
}

void PTYSession::deliverOutput(std::span<const std::uint8_t> bytes) {
  _terminal->feed(bytes);
  observeOutput(bytes);
}

void PTYSession::observeOutput(std::span<const std::uint8_t> bytes) {
  _scrollback.append(bytes);
  output.notify(*this, bytes);
}

void PTYSession::processTerminated(vantrel::LocalProcess& process,
                                   std::optional<std::int32_t> exitCode) {
  // A report of a process object this pane no longer holds is not this pane's news.
  if (&process != _process.get()) return;
  exited.notify(*this, exitCode);
}

void PTYSession::sizeChanged() {
  applyWindowSize();
  const PaneDimensions effective = effectiveSize();
  resized.notify(*this, effective.columns, effective.rows);
}

// The desktop checks that the bytes are text, off the main thread.
void PTYSession::clipboardCopy(std::span<const std::uint8_t> bytes) {
  if (_desktop) _desktop->copyText(std::string(bytes.begin(), bytes.end()));
}

void PTYSession::clipboardCopyTo(std::span<const std::uint8_t> bytes,
                                 const std::string& selection) {
  const bool primary = selection.find_first_of("ps") != std::string::npos;
  const bool clipboard = selection.find('c') != std::string::npos || !primary;
  if (clipboard) clipboardCopy(bytes);
  if (primary && _desktop) _desktop->copyPrimaryText(std::string(bytes.begin(), bytes.end()));
}

std::optional<std::vector<std::uint8_t>> PTYSession::clipboardRead() {
  return std::nullopt;
}

} // namespace tavrin
