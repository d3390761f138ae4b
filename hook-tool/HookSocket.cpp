// Input and socket plumbing of the hook tool (POSIX only).
#include "hook-tool/HookSocket.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace skerrit {

std::string readStandardInput() {
  std::string input;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(chunk.data(), static_cast<std::size_t>(n));
    if (input.size() > kMaxInputBytes) return {};
  }
  return input;
}

std::optional<int> connectHookSocket(const std::string& path, int timeoutSeconds) {
  if (path.size() >= kMaxSocketPathBytes) return std::nullopt;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (timeoutSeconds > 0) {
    // A Unix socket's connect waits for room in a full listen queue this long.
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return std::nullopt;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: an application that went away must not end the tool with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> readReplyLine(int fd, int timeoutSeconds, bool* closedEmpty) {
  if (closedEmpty) *closedEmpty = false;
  timeval timeout{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The server writes one line and closes, so reading past the line feed loses nothing.
  std::string line;
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && line.empty() && closedEmpty) *closedEmpty = true;
      if (line.empty()) return std::nullopt;
      return line;
    }
    std::size_t start = line.size();
    line.append(chunk.data(), static_cast<std::size_t>(n));
    auto feed = line.find('\n', start);
    if (feed != std::string::npos) {
      if (feed >= kMaxReplyLineBytes) return std::nullopt;
      line.resize(feed);
      return line;
    }
    if (line.size() >= kMaxReplyLineBytes) return std::nullopt;
  }
}

Taken waitForTaken(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string received;
  std::array<char, 256> chunk;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Taken::unknown;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Taken::unknown;
    const ssize_t n = ready < 0 ? -1 : ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received.starts_with(kTakenLine) ? Taken::yes : Taken::no;
    // Nothing more than the line is expected; the rest of an odd peer's bytes is not kept.
    if (received.size() < kTakenLine.size())
      received.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

} // namespace skerrit
