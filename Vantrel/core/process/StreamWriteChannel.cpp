// Writer: one queue task per write; an eventfd wakes a writer that waits for buffer space.
#include "Vantrel/core/process/StreamWriteChannel.hpp"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vantrel {

// Sends byte buffers to a descriptor through one queue task per write, retrying partial writes and
// sleeping in poll while the descriptor is full. Tasks share this state by shared_ptr, so they can
// outlive the channel. Cancelling changes an atomic first and signals the eventfd second, so a
// woken writer already sees the change.
struct StreamWriteChannel::State {
  int fd = -1;
  int cancelFd = -1;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> discards{0};
};

StreamWriteChannel::StreamWriteChannel(int fd, std::shared_ptr<SerialQueue> queue)
    : _state(std::make_shared<State>()), _queue(std::move(queue)) {
  _state->fd = fd;
  _state->cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StreamWriteChannel::~StreamWriteChannel() {
  close();
}

void StreamWriteChannel::write(std::vector<std::uint8_t> data, Completion completion) {
  // Taken at submission, not when the task runs: a write queued at count 0 is cancelled once a
  // discard makes it 1, while a write submitted afterwards captures 1 and goes out.
  const std::uint64_t epoch = _state->discards.load();
  _queue->async(
      [state = _state, data = std::move(data), completion = std::move(completion), epoch] {
        std::size_t offset = 0;
        int error = 0;
        while (offset < data.size()) {
          if (state->closed.load() || state->discards.load() != epoch) {
            error = ECANCELED;
            break;
          }
          const ssize_t n = ::write(state->fd, data.data() + offset, data.size() - offset);
          if (n > 0) {
            offset += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) {
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fds[2] = {{state->fd, POLLOUT, 0}, {state->cancelFd, POLLIN, 0}};
            // With no eventfd, only the first entry is polled; the second keeps its zero revents,
            // so the check below stays false.
            const int ready = ::poll(fds, state->cancelFd >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno != EINTR) {
              error = errno;
              break;
            }
            // A discard's wake-up is used once; a close's is seen through the flag.
            if (ready > 0 && (fds[1].revents & POLLIN) && !state->closed.load()) {
              std::uint64_t count = 0;
              [[maybe_unused]] const auto drained = ::read(state->cancelFd, &count, sizeof count);
            }
            continue;
          }
          // A zero return sets no errno, so EIO stands in for it.
          error = n < 0 ? errno : EIO;
          break;
        }
        if (completion) {
          // Cancelled after 4 of 10 bytes, this reports ECANCELED and 6; empty data skips the loop
          // and reports 0 and 0.
          completion(error, data.size() - offset);
        }
      });
}

void StreamWriteChannel::discardQueued() {
  if (_state->closed.load()) return;
  _state->discards.fetch_add(1);
  if (_state->cancelFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(_state->cancelFd, &one, sizeof one);
  }
}

void StreamWriteChannel::close() {
  // The exchange lets one caller through, so the destructor after an explicit close does nothing.
  if (_state->closed.exchange(true)) {
    return;
  }
  if (_state->cancelFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(_state->cancelFd, &one, sizeof one);
  }
  // Runs after every queued write, which all see the closed flag.
  _queue->async([state = _state] {
    ::close(state->fd);
    if (state->cancelFd >= 0) {
      ::close(state->cancelFd);
    }
    state->fd = -1;
    state->cancelFd = -1;
  });
}

} // namespace vantrel
