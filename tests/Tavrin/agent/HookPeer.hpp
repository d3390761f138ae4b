// The hook tool's end of a held connection: a HookReply over a socket pair, its other end read
// as the hook tool would.
#pragma once

#include "Tavrin/agent/HookServer.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::testing {

class HookPeer {
public:
  HookPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reply = std::make_shared<agent::HookReply>(fds[0]);
    _fd = fds[1];
  }
  ~HookPeer() {
    if (_fd >= 0) ::close(_fd);
  }
  HookPeer(const HookPeer&) = delete;
  HookPeer& operator=(const HookPeer&) = delete;

  // What was written so far ("" while nothing was; a reply closes its end once it has written).
  std::string received() {
    for (;;) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buffer[4096];
      const auto n = ::read(_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      _all.append(buffer, static_cast<std::size_t>(n));
    }
    return _all;
  }

  // Everything the reply writes, waiting for it to close its end.
  std::string readAll() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(_fd, buffer, sizeof buffer)) > 0)
      _all.append(buffer, static_cast<std::size_t>(n));
    return _all;
  }

  std::shared_ptr<agent::HookReply> reply;

private:
  int _fd = -1;
  std::string _all;
};

} // namespace tavrin::testing
