// Editor peer over a plain Unix socket.
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// framePacket draws and frameNumber reads this many bits, so higher bits are lost: 65537 reads
// back as 1.
constexpr int numberBits = 16;
// The bytes run blue, green, red, alpha, which is why `blue` below has its first byte set and not
// its third.
constexpr std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint8_t black[4] = {0x00, 0x00, 0x00, 0xFF};
constexpr std::uint8_t blue[4] = {0xFF, 0x00, 0x00, 0xFF};

// Writes the most significant byte first, the order takeJson reads: 533 goes out as 00 00 02 15.
void appendWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(word >> shift));
  }
}

// The length word counts the type byte but not itself: a payload of 10 bytes gets length 11 and
// makes a packet of 15 bytes.
std::vector<std::uint8_t> packet(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 5);
  appendWord(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The bit a column of the top half shows.
int bitOfColumn(std::uint32_t x, std::uint32_t width) {
  // For x below width the result is 0 to 15. Blocks differ in size when 16 does not divide the
  // width: at width 20, column 1 gives 16 / 20 = 0 and column 2 gives 32 / 20 = 1.
  return static_cast<int>(std::uint64_t{x} * numberBits / width);
}

// An edge scaled by the capture's limit, made odd so row-stride mistakes show.
std::uint32_t captureEdge(std::uint32_t edge, std::uint32_t longer, std::int64_t maxEdge) {
  // With a limit of 500, a 1001 by 563 view becomes 499 by 281: 1001 scales to 500, which is even
  // and loses one, and 563 scales to 281.2, rounded to 281.
  std::uint32_t scaled = edge;
  if (longer > maxEdge) {
    scaled = static_cast<std::uint32_t>(
        std::lround(static_cast<double>(edge) * static_cast<double>(maxEdge) / longer));
  }
  // The short edge of a very thin view can round to 0, which counts as even; without this the
  // subtraction below would wrap around to 4294967295.
  scaled = std::max<std::uint32_t>(scaled, 1);
  return scaled % 2 == 0 ? scaled - 1 : scaled;
}

// A member as an integer in the range, or the fallback when it is missing or no integer.
std::int64_t integer(const nlohmann::json& message, const char* key, std::int64_t fallback,
                     std::int64_t low, std::int64_t high) {
  // An integer outside the range is clamped and does not give the fallback: with a range of 1 to
  // 1000, 5000 becomes 1000, while 30.5 or a string gives the fallback.
  const auto found = message.find(key);
  if (found == message.end() || !found->is_number_integer()) {
    return fallback;
  }
  return std::clamp(found->get<std::int64_t>(), low, high);
}

} // namespace

UnityEditorPeer::UnityEditorPeer(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the terminating zero, so a path exactly as long as sun_path is refused
  // too. _fd then stays -1, which connected() reports.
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

void UnityEditorPeer::finishSending() {
  if (_fd >= 0) ::shutdown(_fd, SHUT_WR);
}

// May be called again, as the destructor does after an explicit close. The answering thread polls
// and reads _fd, so it must be joined before the descriptor is closed, or it could use a number
// the system has already given to something else.
void UnityEditorPeer::close() {
  if (_answerer.joinable()) {
    _stopping = true;
    ::shutdown(_fd, SHUT_RDWR); // wakes a frame write the application does not read
    _answerer.join();
  }
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
}

bool UnityEditorPeer::sendRaw(std::span<const std::uint8_t> bytes, Pace pace) {
  // Held until the last byte and not per send: a partial or bytewise write takes several sends,
  // and a frame from the other thread between two of them would break the packet lengths.
  std::lock_guard guard(_writeMutex);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::size_t chunk = pace == Pace::bytewise ? 1 : bytes.size() - written;
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t result = ::send(_fd, bytes.data() + written, chunk, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    // Part of the bytes may already be out, so after a false the stream can end in the middle of a
    // packet.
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
  const std::size_t rowBytes = std::size_t{width} * 4;
  std::vector<std::uint8_t> numberRow(rowBytes);
  std::vector<std::uint8_t> blueRow(rowBytes);
  for (std::uint32_t x = 0; x < width; ++x) {
    // Block 0 holds bit 15 and block 15 holds bit 0: number 5 makes only blocks 13 and 15 white.
    const bool set = (number >> (numberBits - 1 - bitOfColumn(x, width)) & 1U) != 0;
    std::memcpy(&numberRow[x * 4], set ? white : black, 4);
    std::memcpy(&blueRow[x * 4], blue, 4);
  }
  std::vector<std::uint8_t> out;
  out.reserve(5 + 20 + rowBytes * height);
  // 21 is the type byte plus 20 header bytes (width, height, row order, timestamp). A 32 by 4
  // frame has 512 pixel bytes, so the length is 533 and the packet 537 bytes.
  appendWord(out, static_cast<std::uint32_t>(21 + rowBytes * height));
  out.push_back(2);
  appendWord(out, width);
  appendWord(out, height);
  appendWord(out, bottomUp ? 1 : 0);
  out.insert(out.end(), 8, 0); // timestamp
  for (std::uint32_t row = 0; row < height; ++row) {
    // `shown` counts rows from the top of the picture. With height 3 stored bottom-up, the rows
    // written show 2, 1 and 0: blue, blue, number, since height / 2 is 1.
    const std::uint32_t shown = bottomUp ? height - 1 - row : row;
    const auto& source = shown < height / 2 ? numberRow : blueRow;
    out.insert(out.end(), source.begin(), source.end());
  }
  return out;
}

std::optional<std::uint32_t> UnityEditorPeer::frameNumber(std::int64_t width, std::int64_t height,
                                                          bool bottomUp,
                                                          std::span<const std::uint8_t> pixels) {
  // Sixteen columns give each bit at least one, and the exact size means rows must come without
  // padding.
  if (width < numberBits || height < 2 ||
      pixels.size() != static_cast<std::size_t>(width * height * 4)) {
    return std::nullopt;
  }
  const auto pixel = [&](std::int64_t x, std::int64_t shownRow) {
    const std::int64_t row = bottomUp ? height - 1 - shownRow : shownRow;
    return pixels.subspan(static_cast<std::size_t>((row * width + x) * 4), 4);
  };
  const auto is = [](std::span<const std::uint8_t> value, const std::uint8_t* colour) {
    return std::equal(value.begin(), value.end(), colour);
  };
  // Upside down, this corner would show the number's first block, white or black, so the picture
  // is refused.
  if (!is(pixel(0, height - 1), blue)) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  for (int bit = 0; bit < numberBits; ++bit) {
    // Rounded up to land on the block's first column. At width 20, bit 1 starts at 35 / 16 = 2;
    // rounding down would give column 1, which still belongs to bit 0.
    const auto value = pixel((bit * width + numberBits - 1) / numberBits, 0); // block start
    if (!is(value, white) && !is(value, black)) {
      return std::nullopt;
    }
    number = number << 1 | (is(value, white) ? 1U : 0U);
  }
  return number;
}

bool UnityEditorPeer::sendFrame(std::uint32_t width, std::uint32_t height, std::uint32_t number,
                                bool bottomUp) {
  return sendRaw(framePacket(width, height, number, bottomUp));
}

std::optional<nlohmann::json> UnityEditorPeer::takeJson() {
  if (_pending.size() < 5) {
    return std::nullopt;
  }
  const std::uint32_t length = (std::uint32_t{_pending[0]} << 24) |
                               (std::uint32_t{_pending[1]} << 16) |
                               (std::uint32_t{_pending[2]} << 8) | _pending[3];
  // An incomplete packet stays in _pending until a later read brings the rest.
  if (_pending.size() < std::size_t{length} + 4) {
    return std::nullopt;
  }
  // The JSON starts after the length word and the type byte. Text that does not parse gives a
  // discarded value instead of an exception, and handle ignores it because it is no object.
  auto message =
      nlohmann::json::parse(_pending.begin() + 5, _pending.begin() + length + 4, nullptr, false);
  _pending.erase(_pending.begin(), _pending.begin() + length + 4);
  return message;
}

// Only one reader may take bytes from the socket, so once the answering thread runs this waits for
// its queue instead. Either way the result can be shorter than `count`, and packets beyond `count`
// stay for the next call.
std::vector<nlohmann::json> UnityEditorPeer::receiveJson(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  std::vector<nlohmann::json> messages;
  const auto deadline = Clock::now() + timeout;
  if (_answerer.joinable()) {
    std::unique_lock lock(_receivedMutex);
    _receivedChanged.wait_until(lock, deadline,
                                [&] { return _received.size() >= count || _ended; });
    while (!_received.empty() && messages.size() < count) {
      messages.push_back(std::move(_received.front()));
      _received.pop_front();
    }
    return messages;
  }
  while (messages.size() < count) {
    // Buffered packets are taken before polling: an earlier read may have brought several at once,
    // and poll knows nothing of those.
    while (messages.size() < count) {
      auto message = takeJson();
      if (!message) {
        break;
      }
      messages.push_back(std::move(*message));
    }
    if (messages.size() >= count) {
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative value from poll, which would then wait without limit.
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

// Without the answering thread, whatever arrives while waiting is thrown away, so packets a test
// still wants must be fetched with receiveJson first. A read error counts as a close too.
bool UnityEditorPeer::waitForClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (_answerer.joinable()) {
    std::unique_lock lock(_receivedMutex);
    return _receivedChanged.wait_until(lock, deadline, [&] { return _ended; });
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

void UnityEditorPeer::answerOnItsOwn(const std::string& recordPath) {
  if (_fd < 0 || _answerer.joinable()) {
    return;
  }
  // Opened before the thread starts, since the record belongs to that thread afterwards. Appending
  // keeps the lines of an earlier peer.
  if (!recordPath.empty()) {
    _record.open(recordPath, std::ios::app);
  }
  _answerer = std::thread([this] { answerLoop(); });
}

void UnityEditorPeer::handle(const nlohmann::json& message) {
  // Recorded before any check, so messages the peer does not understand are kept as well. The
  // flush lets a test read each line while the peer is still running.
  if (_record.is_open()) {
    _record << message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
            << std::flush;
  }
  if (!message.is_object()) {
    return;
  }
  const auto type = message.find("t");
  if (type == message.end() || !type->is_string()) {
    return;
  }
  if (*type == "viewport") {
    // The reply carries the size in use, not the one asked for: a width of 10000 is answered with
    // 8192.
    _gameWidth = static_cast<std::uint32_t>(integer(message, "width", 1, 1, 8192));
    _gameHeight = static_cast<std::uint32_t>(integer(message, "height", 1, 1, 8192));
    sendJson({{"t", "viewportApplied"}, {"width", _gameWidth}, {"height", _gameHeight}});
  } else if (*type == "capture") {
    const auto enabled = message.find("enabled");
    // Anything but a true `enabled` ends the capture. The lower bound of 1 on maxFPS below keeps
    // the interval division in answerLoop from dividing by zero.
    _capturing = enabled != message.end() && enabled->is_boolean() && enabled->get<bool>();
    _maxFPS = integer(message, "maxFPS", 1, 1, 1000);
    _maxEdge = integer(message, "maxEdge", 1, 1, 8192);
  }
}

void UnityEditorPeer::answerLoop() {
  auto nextFrameAt = Clock::now();
  bool wasCapturing = false;
  while (!_stopping) {
    // A capture that starts sends its first frame at once, whatever was left of the previous
    // capture's schedule.
    if (_capturing && !wasCapturing) {
      nextFrameAt = Clock::now();
    }
    wasCapturing = _capturing;
    int waitMs = 50;
    if (_capturing) {
      const auto untilFrame =
          std::chrono::ceil<std::chrono::milliseconds>(nextFrameAt - Clock::now()).count();
      // An overdue frame gives 0, so poll only looks at the socket. Rounding up matters just
      // before a frame is due: 0.4 ms becomes 1 ms, not a series of polls that return immediately.
      waitMs = static_cast<int>(std::clamp<std::int64_t>(untilFrame, 0, waitMs));
    }
    pollfd descriptor{_fd, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, waitMs);
    bool ended = false;
    if (ready > 0) {
      std::uint8_t buffer[65536];
      const ssize_t result = ::recv(_fd, buffer, sizeof buffer, 0);
      if (result < 0 && errno == EINTR) {
        continue;
      }
      ended = result <= 0;
      if (!ended) {
        _pending.insert(_pending.end(), buffer, buffer + result);
      }
      while (auto message = takeJson()) {
        // Handled before it is queued, so a test that receives the message knows its answer has
        // been sent. The lock is not held here because that send can block.
        handle(*message);
        std::lock_guard guard(_receivedMutex);
        _received.push_back(std::move(*message));
        _receivedChanged.notify_all();
      }
    }
    if (!ended && _capturing && Clock::now() >= nextFrameAt) {
      const std::uint32_t longer = std::max(_gameWidth, _gameHeight);
      const std::uint32_t width = captureEdge(_gameWidth, longer, _maxEdge);
      const std::uint32_t height = captureEdge(_gameHeight, longer, _maxEdge);
      ended = !sendFrame(width, height, _nextNumber++, true);
      // Behind schedule (a slow reader) the next frame waits a whole interval: no bursts.
      const auto interval = std::chrono::microseconds(1'000'000 / _maxFPS);
      // Counted from the planned time and not from now, so small delays do not add up: at 30 per
      // second the step is 33333 microseconds.
      nextFrameAt += interval;
      if (nextFrameAt < Clock::now()) {
        nextFrameAt = Clock::now() + interval;
      }
    }
    if (ended) {
      std::lock_guard guard(_receivedMutex);
      _ended = true;
      _receivedChanged.notify_all();
      return;
    }
  }
}

std::vector<nlohmann::json> UnityEditorPeer::readRecording(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A line that does not parse stays in the list as a discarded value, so positions match the
    // file's lines. A file that cannot be opened gives an empty list.
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

} // namespace tavrin::testing
