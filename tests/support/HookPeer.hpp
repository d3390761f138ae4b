// The hook tool's end of the hook socket, for tests of what the application answers it: a held
// connection without a server (a HookReply over a socket pair), a client of the real hook
// server's socket, and whether a socket accepts connections at all.
#pragma once

#include "Tavrin/agent/HookServer.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellmoor::testing {

// A HookReply whose other end reads exactly what the hook tool would.
class HookPeer {
public:
  HookPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reply = std::make_shared<tavrin::agent::HookReply>(fds[0]);
    _fd = fds[1];
  }
  ~HookPeer() { hangUp(); }
  HookPeer(const HookPeer&) = delete;
  HookPeer& operator=(const HookPeer&) = delete;

  // Hands the reply on; the peer keeps only its own end.
  std::shared_ptr<tavrin::agent::HookReply> takeReply() { return std::move(reply); }

  // What was written so far ("" while nothing was; a reply closes its end once it has written).
  std::string received() {
    while (!_closed && _fd >= 0) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buffer[4096];
      const auto n = ::read(_fd, buffer, sizeof buffer);
      if (n <= 0) {
        _closed = true;
        break;
      }
      _all.append(buffer, static_cast<std::size_t>(n));
    }
    return _all;
  }
  // What was written so far, or none while the connection is still open with nothing on it.
  std::optional<std::string> answer() {
    received();
    if (!_closed && _all.empty()) return std::nullopt;
    return _all;
  }
  // Everything the reply writes, waiting for it to close its end.
  std::string readAll() {
    char buffer[4096];
    ssize_t n;
    while (_fd >= 0 && (n = ::read(_fd, buffer, sizeof buffer)) > 0)
      _all.append(buffer, static_cast<std::size_t>(n));
    _closed = true;
    return _all;
  }
  // The hook tool gives up before a decision.
  void hangUp() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

  std::shared_ptr<tavrin::agent::HookReply> reply;

private:
  int _fd = -1;
  bool _closed = false;
  std::string _all;
};

// A connection to the hook server's socket, with a read timeout so a fault never hangs a suite.
class HookClient {
public:
  explicit HookClient(const std::string& path) {
    _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    readTimeout(10);
  }
  ~HookClient() { hangUp(); }
  HookClient(const HookClient&) = delete;
  HookClient& operator=(const HookClient&) = delete;

  bool connected() const { return _connected; }
  // Writes all of `bytes`; whether it could.
  bool write(std::string_view bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) return false;
      offset += static_cast<std::size_t>(n);
    }
    return true;
  }
  void endOutput() { ::shutdown(_fd, SHUT_WR); }
  // Everything until the server closes; "<timeout>" when it did not within ten seconds.
  std::string readToEnd() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        all.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "<timeout>";
      return all;
    }
  }
  // Whether the server still holds the connection open after a short wait.
  bool stillOpen() {
    readTimeout(0, 200000);
    char byte;
    const ssize_t n = ::recv(_fd, &byte, 1, 0);
    const bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    readTimeout(10);
    return open;
  }
  void hangUp() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

private:
  void readTimeout(long seconds, long microseconds = 0) {
    timeval timeout{seconds, microseconds};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  int _fd = -1;
  bool _connected = false;
};

// Whether something accepts connections on the socket at `path`.
inline bool acceptsConnections(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) return false;
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

} // namespace pellmoor::testing
