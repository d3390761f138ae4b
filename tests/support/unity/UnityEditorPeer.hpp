// A stand-in for the Unity Editor package: connects to the bridge socket and speaks its packets
// (hello, state, log, viewportApplied, synthetic BGRA frames), records what the application
// sends, and can misbehave on request (raw bytes, one byte per write, abrupt close).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::testing {

class UnityEditorPeer {
public:
  // Connects to the socket; check connected().
  explicit UnityEditorPeer(const std::string& socketPath);
  ~UnityEditorPeer();
  UnityEditorPeer(const UnityEditorPeer&) = delete;
  UnityEditorPeer& operator=(const UnityEditorPeer&) = delete;

  bool connected() const { return _fd >= 0; }
  int fd() const { return _fd; }

  // Writes bytes, all at once or one byte per write.
  enum class Pace { whole, bytewise };
  bool sendRaw(std::span<const std::uint8_t> bytes, Pace pace = Pace::whole);
  bool sendJson(const nlohmann::json& message, Pace pace = Pace::whole);
  bool sendHello(const std::string& project, const std::string& version = "6000.0.1f1");
  // A BGRA frame whose pixels encode the frame number, rows bottom-up when asked.
  bool sendFrame(std::uint32_t width, std::uint32_t height, std::uint32_t number,
                 bool bottomUp = false);

  // Reads JSON packets the application sent until `count` have arrived or the timeout passes.
  std::vector<nlohmann::json> receiveJson(std::size_t count, std::chrono::milliseconds timeout);
  // Whether the application closed the connection within the timeout.
  bool waitForClose(std::chrono::milliseconds timeout);
  void close();

  // The packet bytes for a frame (also used by tests that feed the decoder directly).
  static std::vector<std::uint8_t> framePacket(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t number, bool bottomUp = false);

private:
  int _fd = -1;
  std::vector<std::uint8_t> _pending;
};

} // namespace tavrin::testing
