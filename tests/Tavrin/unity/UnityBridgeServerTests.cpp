// The bridge server over a real socket with the editor peer: file mode and path limits, the
// newest client winning, exactly one end per connection and none after stop, bad packets,
// replay to the package after hello, other users refused, no descriptor or thread left behind.
#include "Tavrin/unity/UnityController.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/ThreadSyscall.hpp"
#include "tests/support/Wait.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (its header is not installed here).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::UnityEditorPeer;
namespace fs = std::filesystem;

constexpr auto realTimeout = pellmoor::testing::patience;

std::size_t countEntries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) {
    ++count;
  }
  return count;
}

class UnityBridgeServerTests : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/pm-unity-XXXXXX";
    folder = ::mkdtemp(pattern);
    socketPath = (folder / "unity.sock").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  std::unique_ptr<UnityBridgeServer> makeServer(const std::string& path) {
    return std::make_unique<UnityBridgeServer>(
        path, loop,
        [this](UnityBridgeServer::Inbound packet) { packets.push_back(std::move(packet)); },
        [this](bool connected) { connections.push_back(connected); });
  }

  vantrel::ManualRunLoop loop;
  fs::path folder;
  std::string socketPath;
  std::vector<UnityBridgeServer::Inbound> packets;
  std::vector<bool> connections;
  pellmoor::testing::LogRecorder log;
};

TEST_F(UnityBridgeServerTests, SocketReplacesALeftoverWithModeSixHundredAndRespectsThePathLimit) {
  { std::ofstream(socketPath) << "leftover"; }
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  struct stat status {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  server->stop();
  EXPECT_FALSE(fs::exists(socketPath));

  const std::string base = folder.string() + "/";
  for (const auto& [length, fails] : {std::pair{107U, false}, std::pair{108U, true}}) {
    SCOPED_TRACE(length);
    const std::string path = base + std::string(length - base.size(), 's');
    auto limited = makeServer(path);
    const std::error_code error = limited->start();
    EXPECT_EQ(static_cast<bool>(error), fails);
    if (fails) {
      EXPECT_EQ(error, std::errc::filename_too_long);
    }
  }
}

TEST_F(UnityBridgeServerTests, NewestClientWinsAndEachConnectionEndsOnceButNotAfterStop) {
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  UnityEditorPeer first(socketPath);
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 1; }, realTimeout));
  UnityEditorPeer second(socketPath);
  EXPECT_TRUE(first.waitForClose(realTimeout)); // replaced: closed without a callback
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 2; }, realTimeout));
  EXPECT_EQ(connections, (std::vector<bool>{true, true}));

  server->send(UnityOutbound{UnityOutbound::Viewport{640, 480}}.packet());
  const auto received = second.receiveJson(1, realTimeout);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0]["t"], "viewport");

  second.close();
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 3; }, realTimeout));
  EXPECT_EQ(connections.back(), false);

  UnityEditorPeer third(socketPath);
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 4; }, realTimeout));
  server->stop();
  EXPECT_TRUE(third.waitForClose(realTimeout));
  // Stop joined the server's threads: whatever they posted waits in the loop now.
  loop.runUntilIdle();
  EXPECT_EQ(connections.size(), 4U); // stop: no end callback
  EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(UnityBridgeServerTests, PacketsArriveInOrderAndABadLengthDropsTheConnection) {
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  UnityEditorPeer peer(socketPath);
  ASSERT_TRUE(peer.sendJson({{"t", "hello"}}, UnityEditorPeer::Pace::bytewise));
  ASSERT_TRUE(peer.sendFrame(3, 2, 7));
  ASSERT_TRUE(peer.sendJson({{"t", "state"}}));
  ASSERT_TRUE(loop.runUntil([&] { return packets.size() == 3; }, realTimeout));
  EXPECT_TRUE(std::holds_alternative<UnityInbound>(packets[0]));
  EXPECT_EQ(std::get<UnityWire::Frame>(packets[1]).width, 3);
  EXPECT_TRUE(std::holds_alternative<UnityInbound>(packets[2]));

  const std::uint8_t zero[4] = {0, 0, 0, 0};
  ASSERT_TRUE(peer.sendRaw(zero));
  EXPECT_TRUE(peer.waitForClose(realTimeout));
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 2; }, realTimeout));
  EXPECT_GE(log.count("bad packet from Unity, dropping connection error=tooLarge"), 1u);
}

TEST_F(UnityBridgeServerTests, FramesWaitingForAStalledMainThreadKeepOnlyTheNewest) {
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  UnityEditorPeer peer(socketPath);
  for (std::uint32_t number = 0; number < 10; ++number) {
    ASSERT_TRUE(peer.sendFrame(64, 64, number));
  }
  ASSERT_TRUE(peer.sendJson({{"t", "state"}}));
  // The main thread stalls while the reader takes the whole burst in: the server closing its
  // end after our end of stream shows it read everything.
  peer.finishSending();
  ASSERT_TRUE(peer.waitForClose(realTimeout));
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 2; }, realTimeout));
  std::vector<std::uint32_t> numbers;
  for (const auto& packet : packets) {
    if (const auto* frame = std::get_if<UnityWire::Frame>(&packet)) {
      numbers.push_back(
          UnityEditorPeer::frameNumber(frame->width, frame->height, frame->bottomUp, frame->pixels)
              .value_or(0xFFFF));
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{8, 9}));
  EXPECT_TRUE(std::holds_alternative<UnityInbound>(packets.back()));
}

std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// The most memory in use at once since start(), above what was in use then: heap bytes counted
// through the address sanitizer's allocation hooks, or without it the resident high-water mark.
class PeakMemory {
public:
  void start() {
#if defined(__SANITIZE_ADDRESS__)
    static const int installed = __sanitizer_install_malloc_and_free_hooks(allocated, freed);
    (void)installed;
    live = 0;
    peak = 0;
    counting = true;
#else
    std::ofstream("/proc/self/clear_refs") << "5"; // resets the high-water mark
    _before = statusBytes("VmRSS:");
#endif
  }
  std::size_t above() const {
#if defined(__SANITIZE_ADDRESS__)
    counting = false;
    return static_cast<std::size_t>(std::max<long long>(peak, 0));
#else
    return statusBytes("VmHWM:") - std::min(_before, statusBytes("VmHWM:"));
#endif
  }

private:
#if defined(__SANITIZE_ADDRESS__)
  static void allocated(const volatile void*, std::size_t size) {
    if (!counting) return;
    const long long now = live += static_cast<long long>(size);
    long long seen = peak;
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  static void freed(const volatile void* pointer) {
    if (counting) live -= static_cast<long long>(__sanitizer_get_allocated_size(pointer));
  }
  static inline std::atomic<bool> counting = false;
  static inline std::atomic<long long> live = 0;
  static inline std::atomic<long long> peak = 0;
#else
  static std::size_t statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) {
        return std::stoul(line.substr(std::strlen(key))) * 1024;
      }
    }
    return 0;
  }
  std::size_t _before = 0;
#endif
};

// A JSON packet the wire allows but no editor message needs: the reader passes over it as it
// arrives, without holding it, and the messages after it still come.
TEST_F(UnityBridgeServerTests, AJsonPacketOfSixtyMebibytesIsSkippedUnheldAndTheLinkGoesOn) {
  auto controller = UnityController::create(loop, 10s);
  controller->start(socketPath);
  UnityEditorPeer peer(socketPath);
  ASSERT_TRUE(peer.sendHello("Kart"));
  ASSERT_TRUE(loop.runUntil([&] { return controller->editorAttached(); }, realTimeout));
  std::string text = R"({"t":"log","level":"error","message":")";
  text.append(std::size_t{60} << 20, 'm');
  text += R"(","stack":"at Update"})";
  const auto packet = UnityWire::encode(
      UnityWire::jsonType, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});

  PeakMemory memory;
  memory.start();
  std::thread writer([&] {
    EXPECT_TRUE(peer.sendRaw(packet));
    EXPECT_TRUE(peer.sendJson({{"t", "log"}, {"level", "warning"}, {"message", "after"}}));
  });
  const bool arrived =
      loop.runUntil([&] { return controller->logs().size() == 1; }, std::chrono::seconds(120));
  writer.join();
  const std::size_t peak = memory.above();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(controller->logs()[0].message, "after");
  EXPECT_TRUE(controller->editorAttached());
  EXPECT_EQ(log.count("skipped oversized JSON packets from Unity count=1 limit=1048576"), 1u);
  // The reader's buffer and the small message: nothing near the packet's size.
  EXPECT_LT(peak, std::size_t{8} << 20) << "peak " << (peak >> 20) << " MiB";
}

TEST_F(UnityBridgeServerTests, HugeFramesDuringAStalledMainThreadStayBoundedAndJsonArrivesWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's quarantine keeps freed frames resident";
#endif
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  const std::size_t before = residentBytes();
  const pid_t child = ::fork();
  if (child == 0) {
    UnityEditorPeer peer(socketPath);
    bool ok = peer.connected();
    for (std::uint32_t number = 0; ok && number < 8; ++number) {
      ok = peer.sendFrame(4095, 4096, number) &&
           peer.sendJson({{"t", "log"}, {"message", std::to_string(number)}});
    }
    ::_exit(ok ? 0 : 1);
  }
  // The main thread stalls while the child writes everything.
  std::size_t peak = 0;
  int status = 0;
  pid_t reaped = 0;
  pellmoor::testing::waitUntil(
      [&] {
        peak = std::max(peak, residentBytes());
        reaped = ::waitpid(child, &status, WNOHANG);
        return reaped != 0;
      },
      pellmoor::testing::patience, [] { std::this_thread::sleep_for(100ms); });
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_EQ(reaped, child);
  ASSERT_TRUE(loop.runUntil(
      [&] {
        peak = std::max(peak, residentBytes());
        return std::count_if(packets.begin(), packets.end(), [](const auto& packet) {
                 return std::holds_alternative<UnityInbound>(packet);
               }) == 8;
      },
      realTimeout));
  EXPECT_LT(peak - before, std::size_t{400} << 20);
  std::vector<std::string> messages;
  for (const auto& packet : packets) {
    if (const auto* message = std::get_if<UnityInbound>(&packet)) {
      messages.push_back(std::get<UnityInbound::Log>(message->message).message);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

TEST_F(UnityBridgeServerTests, ControllerReplaysViewportAndCaptureAfterHelloAndFramesFollowThem) {
  struct Seen {
    std::int64_t width;
    std::int64_t height;
    std::optional<std::uint32_t> number;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> frames;
  auto controller = UnityController::create(loop, 10s);
  controller->frameSink = [&](const UnityWire::Frame& frame) {
    frames.push_back(
        {frame.width, frame.height,
         UnityEditorPeer::frameNumber(frame.width, frame.height, frame.bottomUp, frame.pixels)});
  };
  controller->start(socketPath);
  ASSERT_NE(controller->server(), nullptr);
  controller->send(UnityOutbound{UnityOutbound::Viewport{800, 600}});
  controller->send(UnityOutbound{UnityOutbound::Command{ossel::UnityAction::play}}); // lost

  const std::string firstRecording = (folder / "first.jsonl").string();
  {
    UnityEditorPeer editor(socketPath);
    editor.answerOnItsOwn(firstRecording);
    ASSERT_TRUE(editor.sendHello("Kart"));
    ASSERT_TRUE(loop.runUntil([&] { return controller->editorAttached(); }, realTimeout));
    controller->send(UnityOutbound{UnityOutbound::Capture{true, 15, 400}});
    ASSERT_TRUE(loop.runUntil([&] { return frames.size() >= 2; }, realTimeout));
  }
  ASSERT_TRUE(loop.runUntil([&] { return !controller->editorAttached(); }, realTimeout));
  // 800 x 600 fitted to 400, each edge made odd by the editor.
  EXPECT_EQ(frames[0], (Seen{399, 299, 0}));
  EXPECT_EQ(frames[1], (Seen{399, 299, 1}));
  EXPECT_EQ(UnityEditorPeer::readRecording(firstRecording),
            (std::vector<nlohmann::json>{
                {{"t", "viewport"}, {"width", 800}, {"height", 600}},
                {{"t", "capture"}, {"enabled", true}, {"maxFPS", 15}, {"maxEdge", 400}}}));

  // A capture changed during the grace reaches the returning editor after the viewport.
  frames.clear();
  controller->send(UnityOutbound{UnityOutbound::Capture{true, 10, 200}});
  const std::string secondRecording = (folder / "second.jsonl").string();
  UnityEditorPeer again(socketPath);
  again.answerOnItsOwn(secondRecording);
  ASSERT_TRUE(again.sendHello("Kart"));
  ASSERT_TRUE(loop.runUntil([&] { return frames.size() >= 2; }, realTimeout));
  again.close();
  EXPECT_EQ(frames[0], (Seen{199, 149, 0}));
  EXPECT_EQ(frames[1], (Seen{199, 149, 1}));
  EXPECT_EQ(UnityEditorPeer::readRecording(secondRecording),
            (std::vector<nlohmann::json>{
                {{"t", "viewport"}, {"width", 800}, {"height", 600}},
                {{"t", "capture"}, {"enabled", true}, {"maxFPS", 10}, {"maxEdge", 200}}}));
  EXPECT_EQ(controller->state().gameWidth, 800);
  controller->stopServer();
}

TEST_F(UnityBridgeServerTests, ConnectionsFromAnotherUserAreRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  ::chmod(folder.c_str(), 0755);
  ::chmod(socketPath.c_str(), 0666); // let the other user reach the socket at all
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    UnityEditorPeer peer(socketPath);
    if (!peer.connected()) {
      ::_exit(3);
    }
    peer.sendHello("Intruder"); // may already fail: the server closes at once
    ::_exit(peer.waitForClose(10s) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(log.count("rejected Unity bridge connection from another user"), 1u);
  // A later connection of this user is the first one heard: the refused one never was.
  UnityEditorPeer own(socketPath);
  ASSERT_TRUE(loop.runUntil([&] { return !connections.empty(); }, realTimeout));
  EXPECT_EQ(connections, (std::vector<bool>{true}));
}

TEST_F(UnityBridgeServerTests, ChildProcessesInheritNoUnitySocket) {
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  UnityEditorPeer peer(socketPath);
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() == 1; }, realTimeout));
  FILE* listing = ::popen("/bin/sh -c 'ls -l /proc/$$/fd'", "r");
  ASSERT_NE(listing, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, listing) != nullptr) {
    output += buffer;
  }
  ::pclose(listing);
  EXPECT_EQ(output.find("socket:"), std::string::npos) << output;
}

TEST_F(UnityBridgeServerTests, ConnectCloseCyclesLeaveNoDescriptorOrThreadBehind) {
  auto server = makeServer(socketPath);
  ASSERT_FALSE(server->start());
  {
    UnityEditorPeer warmUp(socketPath);
    loop.runUntil([&] { return connections.size() == 1; }, realTimeout);
  }
  loop.runUntil([&] { return connections.size() == 2; }, realTimeout);
  const std::size_t descriptors = countEntries("/proc/self/fd");
  const std::size_t threads = countEntries("/proc/self/task");
  for (int cycle = 0; cycle < 200; ++cycle) {
    UnityEditorPeer peer(socketPath);
    ASSERT_TRUE(peer.connected());
    if (cycle % 2 == 0) {
      peer.sendHello("Kart");
    }
  }
  ASSERT_TRUE(loop.runUntil([&] { return connections.size() >= 2 + 2; }, realTimeout));
  // Let every read loop finish (its thread leaves /proc), then one more connection reaps the
  // finished threads.
  const auto reading = [] { return pellmoor::testing::threadNamed("pm-unity-read").has_value(); };
  ASSERT_TRUE(pellmoor::testing::runUntil(loop, [&] { return !reading(); }));
  {
    UnityEditorPeer last(socketPath);
    ASSERT_TRUE(pellmoor::testing::runUntil(loop, reading));
  }
  ASSERT_TRUE(pellmoor::testing::runUntil(loop, [&] {
    return !reading() && countEntries("/proc/self/fd") <= descriptors &&
           countEntries("/proc/self/task") <= threads + 1;
  }));
  EXPECT_LE(countEntries("/proc/self/fd"), descriptors);
  EXPECT_LE(countEntries("/proc/self/task"), threads + 1);
  server->stop();
}

} // namespace
} // namespace tavrin
