// Editor peer over a plain Unix socket.
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrin::testing {
namespace {

void appendWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(word >> shift));
  }
}

std::vector<std::uint8_t> packet(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  appendWord(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

} // namespace

UnityEditorPeer::UnityEditorPeer(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) {
    return;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
  }
}

UnityEditorPeer::~UnityEditorPeer() {
  close();
}

void UnityEditorPeer::close() {
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
}

bool UnityEditorPeer::sendRaw(std::span<const std::uint8_t> bytes, Pace pace) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = pace == Pace::bytewise ? 1 : bytes.size() - written;
    const ssize_t result = ::send(_fd, bytes.data() + written, chunk, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(result);
  }
  return true;
}

bool UnityEditorPeer::sendJson(const nlohmann::json& message, Pace pace) {
  const std::string text = message.dump();
  return sendRaw(packet(1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
                 pace);
}

bool UnityEditorPeer::sendHello(const std::string& project, const std::string& version) {
  return sendJson({{"t", "hello"}, {"project", project}, {"unityVersion", version}});
}

std::vector<std::uint8_t> UnityEditorPeer::framePacket(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t number, bool bottomUp) {
  std::vector<std::uint8_t> payload;
  appendWord(payload, width);
  appendWord(payload, height);
  appendWord(payload, bottomUp ? 1 : 0);
  for (int i = 0; i < 8; ++i) {
    payload.push_back(0);
  }
  payload.reserve(payload.size() + std::size_t{width} * height * 4);
  for (std::uint32_t i = 0; i < width * height; ++i) {
    payload.push_back(static_cast<std::uint8_t>(number));
    payload.push_back(static_cast<std::uint8_t>(number >> 8));
    payload.push_back(static_cast<std::uint8_t>(i));
    payload.push_back(0xFF);
  }
  return packet(2, payload);
}

bool UnityEditorPeer::sendFrame(std::uint32_t width, std::uint32_t height, std::uint32_t number,
                                bool bottomUp) {
  return sendRaw(framePacket(width, height, number, bottomUp));
}

std::vector<nlohmann::json> UnityEditorPeer::receiveJson(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  std::vector<nlohmann::json> messages;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (messages.size() < count) {
    while (_pending.size() >= 5) {
      const std::uint32_t length = (std::uint32_t{_pending[0]} << 24) |
                                   (std::uint32_t{_pending[1]} << 16) |
                                   (std::uint32_t{_pending[2]} << 8) | _pending[3];
      if (_pending.size() < length + 4) {
        break;
      }
      messages.push_back(nlohmann::json::parse(_pending.begin() + 5, _pending.begin() + length + 4,
                                               nullptr, false));
      _pending.erase(_pending.begin(), _pending.begin() + length + 4);
    }
    if (messages.size() >= count) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd descriptor{_fd, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    std::uint8_t buffer[65536];
    const ssize_t result = ::recv(_fd, buffer, sizeof buffer, 0);
    if (result <= 0) {
      break;
    }
    _pending.insert(_pending.end(), buffer, buffer + result);
  }
  return messages;
}

bool UnityEditorPeer::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd descriptor{_fd, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    std::uint8_t buffer[4096];
    const ssize_t result = ::recv(_fd, buffer, sizeof buffer, 0);
    if (result <= 0) {
      return true;
    }
  }
}

} // namespace tavrin::testing
