// What a local process reports to its host: output, the end of the child, a failed start, and
// the window size for a new child.
#pragma once

#include "Vantrel/core/process/LocalProcessError.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <sys/ioctl.h>
#include <vector>

namespace vantrel {

class LocalProcess;

// Threads: getWindowSize on the thread that starts the child; dataReceived on the pipeline's
// delivery thread with direct delivery, else on the delivery queue while the delivery thread
// waits for it; processTerminated, processStarted and processFailedToStart on the delivery queue.
// No lock of the process is held during any of these calls.
class LocalProcessDelegate {
public:
  virtual ~LocalProcessDelegate() = default;

  // The child ended; the exit code is absent when a signal ended it or no status was obtained.
  virtual void processTerminated(LocalProcess& process, std::optional<std::int32_t> exitCode) = 0;

  // A reporting start failed. By default the launch-failure text is handed to dataReceived, so
  // the terminal shows it as if the child had printed it.
  virtual void processFailedToStart(LocalProcess& process, const LocalProcessError& error) {
    (void)process;
    const std::string text = "\r\nProcess launch failed: " + error.description() + "\r\n";
    dataReceived(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // The child of a background start has been started (its pid is known).
  virtual void processStarted(LocalProcess& process) { (void)process; }

  // A copy of a batch of the child's output.
  virtual void dataReceived(std::vector<std::uint8_t> data) = 0;

  // The size for the new pseudo-terminal.
  virtual winsize getWindowSize() = 0;
};

// A delegate that also implements this receives output without a copy when direct delivery is
// on: the span is the pipeline's own slot, valid only during the call, on the delivery thread.
class LocalProcessBorrowedDataDelegate {
public:
  virtual ~LocalProcessBorrowedDataDelegate() = default;
  virtual void dataReceivedBorrowed(std::span<const std::uint8_t> bytes) = 0;
};

} // namespace vantrel
