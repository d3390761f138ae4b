// A Terminal joined to a LocalProcess without any view: the child's output is parsed into the
// screen model, the terminal's replies and the caller's input go to the child, and the state
// can be read under the terminal lock. Used by tests and tools that need a real terminal
// without drawing it.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/content/TerminalContentSnapshot.hpp"
#include "Vantrel/core/process/LocalProcess.hpp"
#include "Vantrel/core/process/LocalProcessDelegate.hpp"
#include "Vantrel/core/process/LocalProcessError.hpp"
#include "Vantrel/core/sync/Executor.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/core/terminal/TerminalOptions.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// A bitmap the terminal asked its host to turn into an image (RGBA bytes). The host keeps the
// latest within the terminal's image memory limit.
struct HeadlessImage {
  std::vector<std::uint8_t> bytes;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class HeadlessTerminal final : public TerminalDelegate,
                               public LocalProcessDelegate,
                               public LocalProcessBorrowedDataDelegate,
                               public std::enable_shared_from_this<HeadlessTerminal> {
  struct Token {};

public:
  using LaunchFailureCallback = std::function<void(const LocalProcessError&)>;
  // The exit code is absent when a signal ended the child.
  using EndCallback = std::function<void(std::optional<std::int32_t>)>;

  // Makes the terminal and the process; the child is not started (start it through process()).
  // Without a queue the process makes its own serial delivery queue. With direct delivery,
  // output is parsed on the pipeline's delivery thread and input bookkeeping runs on the
  // caller's thread. Both callbacks run on the delivery queue.
  static std::shared_ptr<HeadlessTerminal> create(std::shared_ptr<Executor> queue = nullptr,
                                                  TerminalOptions options = TerminalOptions{},
                                                  bool directDelivery = false,
                                                  LaunchFailureCallback onLaunchFailure = nullptr,
                                                  EndCallback onEnd = nullptr);

  HeadlessTerminal(Token, std::shared_ptr<Executor> queue, bool directDelivery,
                   LaunchFailureCallback onLaunchFailure, EndCallback onEnd);
  ~HeadlessTerminal() override;
  HeadlessTerminal(const HeadlessTerminal&) = delete;
  HeadlessTerminal& operator=(const HeadlessTerminal&) = delete;

  // Read the terminal's state only under terminal().terminalLock().
  Terminal& terminal() { return *_terminal; }
  std::shared_ptr<LocalProcess> process() const;
  // Replaces the process; the new one should have this object as its delegate.
  void setProcess(std::shared_ptr<LocalProcess> process);
  bool directDelivery() const { return _directDelivery; }

  // Input for the child, as if typed. With direct delivery the calling thread must not hold
  // the terminal lock. False when the child's input is not taken: no child runs, or too much
  // already waits for a child that does not read.
  bool send(std::span<const std::uint8_t> data);
  bool send(std::string_view text);

  // Snapshots taken under the terminal lock.
  TerminalInputStateSnapshot terminalInputStateSnapshot();
  TerminalContentSnapshot
  terminalContentSnapshot(const TerminalContentRegion& region,
                          Terminal::BufferKind buffer = Terminal::BufferKind::active);

  // Scrollback limit of the normal buffer (absent: unlimited).
  void changeScrollback(std::optional<std::int64_t> lines);
  void setTerminalVisibility(Terminal::TerminalVisibility visibility);
  void updatePixelGeometry(std::int64_t cellWidth, std::int64_t cellHeight);

  // The last directory the program reported (OSC 7).
  std::optional<std::string> dir() const;
  std::vector<HeadlessImage> images() const;
  void setImages(std::vector<HeadlessImage> images);

  // TerminalDelegate: called under the terminal lock on the parsing thread.
  void send(Terminal& source, std::span<const std::uint8_t> data) override;
  void hostCurrentDirectoryUpdated(Terminal& source) override;
  void createImageFromBitmap(Terminal& source, std::vector<std::uint8_t>& bytes, std::int64_t width,
                             std::int64_t height) override;

  // LocalProcessDelegate.
  void processTerminated(LocalProcess& process, std::optional<std::int32_t> exitCode) override;
  void processFailedToStart(LocalProcess& process, const LocalProcessError& error) override;
  void dataReceived(std::vector<std::uint8_t> data) override;
  void dataReceivedBorrowed(std::span<const std::uint8_t> bytes) override;
  winsize getWindowSize() override;

private:
  // Runs the body under the terminal lock, or directly when this thread already holds it.
  template <typename Body> decltype(auto) withTerminalLock(Body&& body);
  void parse(std::span<const std::uint8_t> bytes);

  std::unique_ptr<Terminal> _terminal;
  mutable std::mutex _processMutex; // guards _process only; never held while calling out
  std::shared_ptr<LocalProcess> _process;
  LaunchFailureCallback _onLaunchFailure;
  EndCallback _onEnd;
  std::shared_ptr<Executor> _deliveryQueue;
  bool _directDelivery = false;
  std::recursive_mutex _callbackLock;
  // Lets input bookkeeping queued on the delivery queue find the terminal, or nothing once
  // this object is gone.
  struct InputRegistration {
    std::mutex mutex;
    Terminal* terminal = nullptr;
  };
  std::shared_ptr<InputRegistration> _inputRegistrationTerminal;
  mutable std::mutex _hostStateMutex; // guards _dir and _images; taken after the terminal lock
  std::optional<std::string> _dir;
  std::vector<HeadlessImage> _images;
};

} // namespace vantrel
