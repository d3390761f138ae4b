// A stand-in for the Unity Editor package: connects to the bridge socket and speaks its packets
// (hello, state, log, viewportApplied, synthetic BGRA frames), records what the application
// sends, and can misbehave on request (raw bytes, one byte per write, abrupt close).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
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

  // Writes bytes, all at once or one byte per write. Whole calls never interleave with the
  // peer's own frames.
  enum class Pace { whole, bytewise };
  bool sendRaw(std::span<const std::uint8_t> bytes, Pace pace = Pace::whole);
  bool sendJson(const nlohmann::json& message, Pace pace = Pace::whole);
  bool sendHello(const std::string& project, const std::string& version = "6000.0.1f1");
  // A synthetic frame (see framePacket).
  bool sendFrame(std::uint32_t width, std::uint32_t height, std::uint32_t number,
                 bool bottomUp = false);

  // From here on a thread of the peer's own reads what the application sends: it records each
  // JSON packet as one line in `recordPath` (when not empty), answers a viewport with
  // viewportApplied, and while a capture is on sends bottom-up frames of its game view, scaled
  // so the longer edge fits maxEdge and made odd on both edges, at maxFPS per second.
  void answerOnItsOwn(const std::string& recordPath = {});
  // The game view a capture shows until a viewport message changes it.
  static constexpr std::uint32_t initialGameWidth = 1001;
  static constexpr std::uint32_t initialGameHeight = 563;

  // Reads JSON packets the application sent until `count` have arrived or the timeout passes.
  std::vector<nlohmann::json> receiveJson(std::size_t count, std::chrono::milliseconds timeout);
  // Whether the application closed the connection within the timeout.
  bool waitForClose(std::chrono::milliseconds timeout);
  // Ends what this side sends, still hearing the application (which reads the end as a close).
  void finishSending();
  void close();

  // The packet bytes for a frame: the frame number's 16 bits as white and black blocks across
  // the top half (most significant first), the bottom half blue, rows stored bottom-up when
  // asked. Also used by tests that feed the decoder directly.
  static std::vector<std::uint8_t> framePacket(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t number, bool bottomUp = false);
  // The number framePacket drew, or none when the pixels are not such a picture the right way
  // up (or narrower than 16 pixels, or under 2 rows).
  static std::optional<std::uint32_t> frameNumber(std::int64_t width, std::int64_t height,
                                                  bool bottomUp,
                                                  std::span<const std::uint8_t> pixels);
  // The lines a recording holds, parsed.
  static std::vector<nlohmann::json> readRecording(const std::string& path);

private:
  std::optional<nlohmann::json> takeJson();
  void answerLoop();
  void handle(const nlohmann::json& message);

  int _fd = -1;
  std::vector<std::uint8_t> _pending;
  std::mutex _writeMutex;

  // Set while the answering thread runs; the fields below belong to it.
  std::thread _answerer;
  std::atomic<bool> _stopping = false;
  std::ofstream _record;
  std::uint32_t _gameWidth = initialGameWidth;
  std::uint32_t _gameHeight = initialGameHeight;
  bool _capturing = false;
  std::int64_t _maxFPS = 1;
  std::int64_t _maxEdge = 0;
  std::uint32_t _nextNumber = 0;

  // What the answering thread received, for receiveJson and waitForClose.
  std::mutex _receivedMutex;
  std::condition_variable _receivedChanged;
  std::deque<nlohmann::json> _received;
  bool _ended = false;
};

} // namespace tavrin::testing
