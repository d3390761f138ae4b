// PTYSession: one pane's process object. It binds the pane's terminal to its child on a
// pseudo-terminal: output goes to the terminal, to a bounded scrollback for phones and to the
// session manager; keystrokes go to the child; it decides the child's window size (the
// terminal's, or one a viewing phone imposes), answers the terminal's link and clipboard
// requests and reports the child's exit. Main thread only, except getWindowSize. A terminal
// that can be fed from any thread parses the output on the thread that reads the child, so a
// busy main thread does not hold the child back.
#pragma once

#include "Ossel/protocol/ScrollbackBuffer.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sessions/DesktopServices.hpp"
#include "Tavrin/sessions/PaneTerminal.hpp"
#include "Vantrel/core/process/LocalProcess.hpp"
#include "Vantrel/core/process/LocalProcessDelegate.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin {

// What a pane's shell is doing, as its terminal and /proc tell (PTYSession::shellActivity).
enum class ShellActivity {
  gone,      // no child runs, or its process is gone
  elsewhere, // another process group holds the terminal (a command the shell started)
  busy,      // the shell holds the terminal but does not wait in its line editor
  editing,   // the shell waits for a line in its line editor, as at its prompt
};

class PTYSession final : public vantrel::LocalProcessDelegate,
                         public PaneTerminalDelegate,
                         public std::enable_shared_from_this<PTYSession> {
  struct Token {};

public:
  // The scrollback and `output` take the output on `mainThread`, in order; a terminal with an
  // any-thread feed parses it meanwhile on the reader's thread. The exit is reported on
  // `mainThread` once the terminal and `output` have had the last output. `desktop` may be null
  // (nothing is opened or copied).
  static std::shared_ptr<PTYSession> create(const ossel::Uuid& id,
                                            std::shared_ptr<vantrel::Executor> mainThread,
                                            std::shared_ptr<PaneTerminal> terminal,
                                            std::shared_ptr<DesktopServices> desktop);

  // Opens terminals ahead, off the calling thread, for `count` starts known to be coming.
  static void openTerminalsAhead(std::size_t count);

  PTYSession(Token, const ossel::Uuid& id, std::shared_ptr<vantrel::Executor> mainThread,
             std::shared_ptr<PaneTerminal> terminal, std::shared_ptr<DesktopServices> desktop);
  ~PTYSession() override;
  PTYSession(const PTYSession&) = delete;
  PTYSession& operator=(const PTYSession&) = delete;

  const ossel::Uuid& id() const { return _id; }
  PaneTerminal& terminal() const { return *_terminal; }
  const std::shared_ptr<PaneTerminal>& sharedTerminal() const { return _terminal; }
  const ossel::ScrollbackBuffer& scrollback() const { return _scrollback; }
  const std::optional<PaneDimensions>& remoteSize() const { return _remoteSize; }
  // Whether start() has made a process object.
  bool hasProcess() const { return _process != nullptr; }
  const vantrel::LocalProcess* process() const { return _process.get(); }
  // The child's process id, 0 before start() and until the child has started (it starts off
  // the main thread, shortly after start() returns). The child leads its own process group, so the
  // application can end whatever the pane left behind when it quits.
  std::int32_t childProcessId() const { return _process ? _process->shellPid() : 0; }
  // What the child, a shell, does now. The terminal's foreground process group is read first:
  // while another group holds the terminal, that one look is all. Else the shell is `editing`
  // when its terminal has ICANON and ECHO both off (readline and zle set these modes only while
  // they edit a line) and /proc shows it asleep; `busy` otherwise.
  ShellActivity shellActivity() const;
  // Whether everything the child wrote so far has been parsed and its OSC sequences have
  // reached `oscEvent`: nothing waits unread on the master, in the reader, in the terminal's
  // event queue or on its way to the main thread. A marker printed before cannot come after.
  bool outputSettled() const;
  // The child's current folder, as /proc shows it; absent when it cannot be read.
  std::optional<std::string> childFolder() const;
  // Whether start() has returned and the child has not been started yet.
  bool childStarting() const { return _process && _process->childStarting(); }
  // The arguments the child was last started with (after its name).
  const std::vector<std::string>& arguments() const { return _arguments; }

  // The notices name the pane process itself, so the owner can tell a report of a pane that
  // was replaced meanwhile from one of the current pane. All on the main thread.
  Signal<PTYSession&, std::span<const std::uint8_t>> output;
  // The effective size (columns, rows) changed.
  Signal<PTYSession&, std::int64_t, std::int64_t> resized;
  // The child ended; the exit code is absent when a signal ended it.
  Signal<PTYSession&, std::optional<std::int32_t>> exited;
  // Input or a reply went towards the child.
  Signal<PTYSession&> inputSent;
  // The user's input (what sendUserInput takes), before it goes towards the child; the
  // terminal's replies and input sent on the user's behalf are not told here.
  Signal<PTYSession&, std::span<const std::uint8_t>> userInput;
  // Input the child did not read for inputStallTimeout was given up: of the input that queued
  // since the child last kept up, how many bytes reached its terminal and how many never will.
  Signal<PTYSession&, std::size_t, std::size_t> inputAbandoned;
  // The child has been started (its process id is known).
  Signal<PTYSession&> started;
  // The child could not be started after start() returned.
  Signal<PTYSession&, const vantrel::LocalProcessError&> launchFailed;
  // Each OSC sequence the pane's terminal parsed, in order.
  Signal<PTYSession&, const vantrel::TerminalOscEvent&> oscEvent;
  // OSC events that may wait for the main thread together; past it the oldest are dropped.
  static constexpr std::size_t maximumWaitingOscEvents = 1024;
  // Output already parsed off the main thread that may wait for the main thread's observers;
  // past it the thread that reads the child waits.
  static constexpr std::size_t maximumWaitingOutput = 4 << 20;

  // Input beyond what fits the child's backlog waits here and is written as the child reads;
  // the child that reads none of it for this long loses what still waits.
  std::chrono::nanoseconds inputStallTimeout = std::chrono::seconds(30);
  // Bytes given to the child in one write, and at most in flight at once: small enough that
  // the terminal's replies still find room beside a paste.
  static constexpr std::size_t inputChunkSize = 256 << 10;
  static constexpr std::size_t inputWindow = 512 << 10;
  // Input accepted but not yet handed to the child.
  std::size_t waitingInputBytes() const { return _waitingBytes; }

  // Starts the executable with argv[0] = "-" + its file name (a login shell). A new process
  // object replaces an earlier one. The main thread never waits for the child's exec: the child
  // starts on the engine's launcher thread, and input sent meanwhile waits in its terminal. On
  // failure the launch-failure text appears in the terminal as if the child had printed it; a
  // failure found at once is returned, one found later is reported to launchFailed.
  std::optional<vantrel::LocalProcessError>
  start(const std::string& executable, const std::vector<std::string>& arguments,
        const std::optional<std::vector<std::string>>& environment,
        const std::optional<std::string>& currentDirectory);

  // Asks the child to end (the pane is closing); its exit is reported as usual.
  void terminate();
  // Hangs up on the child as a terminal does when its window closes (a shell saves its history).
  void hangUp();
  // The moment by which the child's end, once this object goes, must be over (see LocalProcess).
  void setEndDeadline(std::chrono::steady_clock::time_point deadline);
  // The share of the processors the child's session gets beside others (see LocalProcess):
  // now, or from the first instruction of the children started from now on.
  bool setSessionNice(int nice);
  void setStartingSessionNice(std::optional<int> nice) { _startingSessionNice = nice; }

  // Sets or clears the size a viewing phone imposes; an unchanged value does nothing.
  void setRemoteSize(std::optional<PaneDimensions> size);
  // Gives the child the effective size: the phone's when set, else the terminal's; values below
  // 2 become 1 and values above 65535 become 65535.
  void applyWindowSize();
  // The remote size when set, else the terminal's, as they are (not clamped).
  PaneDimensions effectiveSize() const;

  // The pane's one road for the user's input, whatever typed it (keys in the pane's terminal,
  // a phone, sent text, dropped paths): the terminal notes the bytes (its prompt scanner, under
  // its lock), then they go to the child as send() writes them. False when no child runs.
  bool sendUserInput(std::vector<std::uint8_t> bytes, InputSource source) override;
  // Input typed elsewhere than in the pane's terminal.
  bool sendUserInput(std::vector<std::uint8_t> bytes) {
    return sendUserInput(std::move(bytes), InputSource::elsewhere);
  }
  bool sendUserInput(std::span<const std::uint8_t> bytes) {
    return sendUserInput(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // Input for the child, in order, that needs no noting (it is not the user's). Large input is
  // written as the child reads it. False when no child runs.
  bool send(std::span<const std::uint8_t> bytes) override;
  // The terminal's replies, dropped while the child leaves too much of its input unread.
  void sendReply(std::span<const std::uint8_t> bytes) override;

  // LocalProcessDelegate.
  void processTerminated(vantrel::LocalProcess& process,
                         std::optional<std::int32_t> exitCode) override;
  void processFailedToStart(vantrel::LocalProcess& process,
                            const vantrel::LocalProcessError& error) override;
  void processStarted(vantrel::LocalProcess& process) override;
  // Feeds the terminal here, on the main thread, after any output still on its way.
  void dataReceived(std::vector<std::uint8_t> data) override;
  // Any thread.
  winsize getWindowSize() override;

  // PaneTerminalDelegate.
  void sizeChanged() override;
  // Opens http and https links (any letter case) with the desktop; anything else is ignored.
  // Valid UTF-8 replaces the clipboard's text; anything else is ignored.
  void clipboardCopy(std::span<const std::uint8_t> bytes) override;
  // "p" and "s" name the primary selection and "c" the clipboard, as X11 terminals read them;
  // a selection naming neither (cut buffers) goes to the clipboard.
  void clipboardCopyTo(std::span<const std::uint8_t> bytes, const std::string& selection) override;
  // Always refused: any program's output could otherwise read the user's clipboard.
  std::optional<std::vector<std::uint8_t>> clipboardRead() override;

private:
  class ProcessLink;

  void deliverOutput(std::span<const std::uint8_t> bytes);
  void showLaunchFailure(const vantrel::LocalProcessError& failure);
  // What output drives beside the terminal: the scrollback and `output`.
  void observeOutput(std::span<const std::uint8_t> bytes);
  // Hands waiting input to the child while the window has room.
  void pumpInput();
  void queueInput(std::vector<std::uint8_t> bytes);
  // send() keeping the buffer itself while it waits.
  bool take(std::vector<std::uint8_t> bytes);
  void inputWritten(std::uint64_t generation, std::size_t size, std::size_t written, bool failed);
  void finishAbandon();
  void scheduleStallCheck();
  void checkStall();
  void abandonWaitingInput();

  const ossel::Uuid _id;
  std::shared_ptr<vantrel::Executor> _mainThread;
  std::shared_ptr<PaneTerminal> _terminal;
  std::shared_ptr<DesktopServices> _desktop;
  std::optional<PaneDimensions> _remoteSize;
  std::vector<std::string> _arguments;
  std::shared_ptr<vantrel::LocalProcess> _process;
  std::optional<int> _startingSessionNice;
  // The process objects' delegate; it outlives the session only as an empty shell.
  std::shared_ptr<ProcessLink> _processLink;
  ossel::ScrollbackBuffer _scrollback{ossel::ScrollbackBuffer::paneCapacity};
  // How the writer's completions reach the main thread; closed when the session goes, as
  // writes abandoned then complete on the writer's queue after it.
  struct InputLink {
    std::mutex mutex;
    std::shared_ptr<vantrel::Executor> mainThread;
    // The terminal's OSC events waiting for the main thread, in order, and whether a hop that
    // takes them all is on its way.
    std::deque<vantrel::TerminalOscEvent> oscEvents;
    bool oscHopPending = false;
  };

  std::shared_ptr<InputLink> _inputLink = std::make_shared<InputLink>();
  // Ends with the session, so a replaced pane's terminal reports to nobody.
  std::unique_ptr<vantrel::TerminalOscObservation> _oscObservation;
  std::deque<std::vector<std::uint8_t>> _waiting;
  std::size_t _waitingOffset = 0; // bytes of the first waiting buffer already handed out
  std::size_t _waitingBytes = 0;
  std::size_t _inFlight = 0;
  // Bytes of the queued input written so far (reset when a new backlog starts), and what is
  // being given up while the writer hands back the part it had not written yet.
  std::size_t _queuedSent = 0;
  std::optional<std::size_t> _abandoning;
  // Changes with each process object, so late completions of an earlier child are ignored.
  std::uint64_t _inputGeneration = 0;
  vantrel::Executor::TimePoint _lastInputProgress{};
  bool _stallCheckScheduled = false;
  mutable std::mutex _windowSizeMutex; // the engine reads the size from its own threads
  winsize _windowSize{};
};

} // namespace tavrin
