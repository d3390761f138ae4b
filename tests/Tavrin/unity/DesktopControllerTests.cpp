// The Unity Remote session controller through recording hooks on the manual clock: what each
// phone message does, who is told what when a session ends, takeovers and restarts, the
// settings, the idle and hour limits, and frames reaching only the current session's phone.
#include "Tavrin/unity/DesktopController.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <QSettings>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using ossel::Message;
using Kind = ossel::MessageKind;
using remote::DesktopController;
constexpr auto realTimeout = 10s;

struct RecordingBanner final : SessionBanner {
  void show(const std::string& name) override { shown.push_back(name), visible = true; }
  void hide() override { visible = false; }
  void postStartNotification(const std::string& name) override { notified.push_back(name); }
  std::vector<std::string> shown;
  std::vector<std::string> notified;
  bool visible = false;
};

struct Sent {
  std::string device; // empty: broadcast
  Message message;
};

class DesktopControllerTests : public ::testing::Test {
public:
  DesktopControllerTests()
      : settings(QString::fromStdString((folder.path() / "settings.ini").string()),
                 QSettings::IniFormat),
        unity(UnityController::create(loop, 10s)) {
    settings.setValue("unityRemote.enabled", true);
    settings.setValue("desktop.idleTimeout", 60.0);
    desktop = DesktopController::create(
        loop, settings, logPath, [this] { return PolicyTime(loop.now().time_since_epoch()); });
    desktop->send = [this](const Message& m, const std::string& d) { sent.push_back({d, m}); };
    desktop->broadcast = [this](const Message& m) { sent.push_back({"", m}); };
    desktop->broadcastState = [this] { ++stateBroadcasts; };
    desktop->deviceName = [this](const std::string& id) -> std::optional<std::string> {
      const auto it = names.find(id);
      return it == names.end() ? std::nullopt : std::optional(it->second);
    };
    desktop->setBanner(banner);
    desktop->attachUnity(unity);
  }

  void hello() {
    const std::string text = R"({"t":"hello","project":"Kart","unityVersion":"6000"})";
    unity->handlePacket(UnityWire::JsonPacket{{text.begin(), text.end()}});
  }
  void say(const std::string& device, Message message) {
    desktop->handleDeviceMessage(message, device);
  }
  void start(const std::string& device) {
    say(device, Message::make<Kind::desktopStreamStart>(
                    ossel::StreamRequest{ossel::StreamTarget::unity(), 15, 800}));
  }
  void touch(const std::string& device, std::optional<std::string> streamId = std::nullopt) {
    const auto id = streamId ? *streamId : desktop->policy().stream->streamId;
    say(device, Message::make<Kind::unityTouch>(ossel::UnityTouch{
                    id, {ossel::TouchPoint{1, ossel::TouchPhaseKind::began, 0.5, 0.5}}}));
  }
  // What one device was sent, by kind, since the last look.
  std::vector<Message> take(const std::string& device) {
    std::vector<Message> mine;
    std::erase_if(sent, [&](const Sent& s) {
      if (s.device != device) return false;
      mine.push_back(s.message);
      return true;
    });
    return mine;
  }
  static std::optional<ossel::DesktopSessionInfo> session(const std::vector<Message>& messages) {
    for (const auto& m : messages)
      if (const auto* info = m.get<Kind::desktopSession>()) return *info;
    return std::nullopt;
  }
  static std::vector<std::string> errorCodes(const std::vector<Message>& messages) {
    std::vector<std::string> codes;
    for (const auto& m : messages)
      if (const auto* error = m.get<Kind::error>()) codes.push_back(error->code);
    return codes;
  }
  // The log's messages without their times.
  std::vector<std::string> logLines() {
    std::ifstream file(logPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

  vantrel::ManualRunLoop loop;
  pellmoor::testing::TemporaryFolder folder;
  std::string logPath = (folder.path() / "remote-desktop.log").string();
  QSettings settings;
  std::shared_ptr<UnityController> unity;
  std::shared_ptr<RecordingBanner> banner = std::make_shared<RecordingBanner>();
  std::shared_ptr<DesktopController> desktop;
  std::vector<Sent> sent;
  int stateBroadcasts = 0;
  std::map<std::string, std::string> names{{"A", "Ann's phone"}, {"B", "Bo\nb"}};
};

TEST_F(DesktopControllerTests, AStartShowsWhoIsInControlAndTellsThePhone) {
  int viewerChanges = 0;
  desktop->viewerNameChanged.connect([&] { ++viewerChanges; });
  hello();
  start("A");
  EXPECT_EQ(session(take("A")), (ossel::DesktopSessionInfo{true, std::nullopt}));
  EXPECT_EQ(desktop->viewerName(), "Ann's phone");
  EXPECT_EQ(viewerChanges, 1);
  EXPECT_EQ(banner->shown, std::vector<std::string>{"Ann's phone"});
  EXPECT_EQ(banner->notified, std::vector<std::string>{"Ann's phone"});
  EXPECT_TRUE(banner->visible);
  ASSERT_NE(desktop->streamer(), nullptr);
  EXPECT_EQ(desktop->streamer()->streamId(), desktop->policy().stream->streamId);
  EXPECT_EQ(logLines(), std::vector<std::string>{"start device=Ann's phone target=unity"});
}

TEST_F(DesktopControllerTests, StartsThatCannotRunAreRefusedWithoutASession) {
  const struct {
    const char* name;
    bool editor;
    bool enabled;
    ossel::StreamTarget target;
    std::string code;
  } cases[] = {
      {"no editor", false, true, ossel::StreamTarget::unity(), "unity_disconnected"},
      {"switched off", true, false, ossel::StreamTarget::unity(), "desktop_disabled"},
      {"a display", true, true, ossel::StreamTarget::display(1), "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.editor) hello();
    desktop->setUnityRemoteEnabled(c.enabled);
    std::filesystem::remove(logPath);
    say("A", Message::make<Kind::desktopStreamStart>(ossel::StreamRequest{c.target, 15, 800}));
    const auto messages = take("A");
    EXPECT_EQ(errorCodes(messages), std::vector<std::string>{c.code});
    EXPECT_FALSE(session(messages));
    EXPECT_FALSE(desktop->policy().stream);
    EXPECT_FALSE(desktop->viewerName());
    EXPECT_TRUE(logLines().empty());
  }
}

TEST_F(DesktopControllerTests, ATakeoverTellsThePreviousPhoneAndARestartDoesNot) {
  hello();
  start("A");
  const auto first = desktop->policy().stream->streamId;
  take("A");
  start("B");
  EXPECT_EQ(session(take("A")),
            (ossel::DesktopSessionInfo{false, std::string(DesktopController::takenOver)}));
  EXPECT_EQ(session(take("B")), (ossel::DesktopSessionInfo{true, std::nullopt}));
  EXPECT_EQ(banner->shown.back(), "Bo\nb");
  EXPECT_EQ(desktop->viewerName(), "Bo\nb");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"start device=Ann's phone target=unity",
                                                  "takeover from=Ann's phone to=Bo\\u{a}b",
                                                  "start device=Bo\\u{a}b target=unity"}));

  // The old phone's touches are told the session ended, once in five seconds.
  touch("A", first);
  touch("A", first);
  EXPECT_EQ(errorCodes(take("A")), std::vector<std::string>{"no_stream"});
  loop.advance(5s);
  touch("A", first);
  EXPECT_EQ(errorCodes(take("A")), std::vector<std::string>{"no_stream"});

  // B restarts: a new stream, no takeover, the touch budget full again.
  for (int i = 0; i < 120; ++i) touch("B");
  touch("B");
  EXPECT_EQ(errorCodes(take("B")), std::vector<std::string>{"rate_limited"});
  const auto second = desktop->policy().stream->streamId;
  start("B");
  EXPECT_NE(desktop->policy().stream->streamId, second);
  const auto messages = take("B");
  EXPECT_EQ(session(messages), (ossel::DesktopSessionInfo{true, std::nullopt}));
  EXPECT_TRUE(take("A").empty());
  EXPECT_EQ(logLines().size(), 4U);
  touch("B");
  EXPECT_TRUE(errorCodes(take("B")).empty());
}

TEST_F(DesktopControllerTests, EachEndSaysWhyToWhomItShould) {
  const struct {
    const char* name;
    std::function<void(DesktopControllerTests&)> end;
    std::string reason;
    bool ownerTold;
  } cases[] = {
      {"stop on this computer", [](auto& t) { t.banner->stopRequested.notify(); },
       std::string(::tavrin::DesktopController::stoppedHere), true},
      {"the phone's stop", [](auto& t) { t.say("A", Message::make<Kind::desktopStreamStop>()); },
       "Stopped by Ann's phone.", false},
      {"the phone's link ended", [](auto& t) { t.desktop->deviceDisconnected("A"); },
       "Ann's phone disconnected.", false},
      {"a phone the relay no longer names",
       [](auto& t) {
         const auto kept = t.names;
         t.names.clear();
         t.desktop->deviceDisconnected("A");
         t.names = kept;
       },
       "Phone disconnected.", false},
      {"the editor left",
       [](auto& t) {
         t.unity->connectionChanged(false);
         t.loop.advance(10s);
       },
       std::string(DesktopController::editorGone), true},
      {"switched off", [](auto& t) { t.desktop->setUnityRemoteEnabled(false); },
       std::string(DesktopController::turnedOff), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->setUnityRemoteEnabled(true);
    hello();
    start("A");
    std::filesystem::remove(logPath);
    sent.clear();
    c.end(*this);
    EXPECT_EQ(session(take("A")), c.ownerTold
                                      ? std::optional(ossel::DesktopSessionInfo{false, c.reason})
                                      : std::nullopt);
    const auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "stop reason=" + c.reason);
    EXPECT_FALSE(desktop->policy().stream);
    EXPECT_FALSE(desktop->viewerName());
    EXPECT_EQ(desktop->streamer(), nullptr);
    EXPECT_FALSE(banner->visible);
    EXPECT_FALSE(unity->frameSink);
  }
}

TEST_F(DesktopControllerTests, OnlyTheOwnerStopsAndAcknowledgesItsStream) {
  hello();
  start("A");
  desktop->streamer()->flow().inFlight = {1, 2};
  const auto id = desktop->policy().stream->streamId;
  say("B", Message::make<Kind::desktopStreamStop>());
  say("B", Message::make<Kind::desktopStreamAck>(ossel::StreamAck{id, 2}));
  say("A", Message::make<Kind::desktopStreamAck>(ossel::StreamAck{"other", 2}));
  ASSERT_TRUE(desktop->policy().stream);
  EXPECT_EQ(desktop->streamer()->flow().inFlight, (std::vector<double>{1, 2}));
  say("A", Message::make<Kind::desktopStreamAck>(ossel::StreamAck{id, 1.5}));
  EXPECT_EQ(desktop->streamer()->flow().inFlight, (std::vector<double>{2}));
  EXPECT_TRUE(take("B").empty());
}

TEST_F(DesktopControllerTests, EditorCommandsAreLoggedAndRefusedWithoutAnEditor) {
  say("A", Message::make<Kind::unityCommand>(ossel::UnityCommand{ossel::UnityAction::play}));
  EXPECT_EQ(errorCodes(take("A")), std::vector<std::string>{"unity_disconnected"});
  hello();
  unity->connectionChanged(false); // in the grace: still connected, nothing reaches the editor
  say("B", Message::make<Kind::unityCommand>(ossel::UnityCommand{ossel::UnityAction::step}));
  EXPECT_TRUE(take("B").empty());
  say("A", Message::make<Kind::unityLogsRequest>());
  EXPECT_EQ(take("A").at(0).kind(), Kind::unityLogs);
  desktop->setUnityRemoteEnabled(false);
  say("A", Message::make<Kind::unityCommand>(ossel::UnityCommand{ossel::UnityAction::play}));
  say("A", Message::make<Kind::unityLogsRequest>());
  EXPECT_EQ(errorCodes(take("A")), std::vector<std::string>{"desktop_disabled"});
  EXPECT_EQ(logLines(), (std::vector<std::string>{"unity step device=Bo\\u{a}b",
                                                  "settings unityRemote=false idle=60"}));
}

TEST_F(DesktopControllerTests, SettingsAreClampedSavedLoggedAndBroadcastOnlyWhenTheyChange) {
  int changes = 0;
  desktop->settingsChanged.connect([&] { ++changes; });
  desktop->setIdleTimeout(10);
  desktop->setIdleTimeout(60); // what 10 became
  desktop->setIdleTimeout(5000);
  desktop->setIdleTimeout(std::nan(""));
  desktop->setUnityRemoteEnabled(true);
  EXPECT_EQ(desktop->settings(), (DesktopSettings{true, 1800}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(stateBroadcasts, 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"settings unityRemote=true idle=1800"});
  settings.sync();
  QSettings reread(settings.fileName(), QSettings::IniFormat);
  EXPECT_EQ(DesktopSettingsStore(reread).load(), (DesktopSettings{true, 1800}));

  // Off: phones see the empty editor state.
  hello();
  EXPECT_TRUE(desktop->currentUnityState().connected);
  desktop->setUnityRemoteEnabled(false);
  EXPECT_EQ(desktop->currentUnityState(), ossel::UnityState{});
}

TEST_F(DesktopControllerTests, IdleSessionsEndWithinTheWatchIntervalAndEvenBusyOnesAfterAnHour) {
  hello();
  start("A");
  take("A");
  loop.advance(59s);
  touch("A"); // the idle clock starts again here
  loop.advance(60s);
  ASSERT_TRUE(desktop->policy().stream);
  loop.advance(15s);
  ASSERT_FALSE(desktop->policy().stream);
  EXPECT_EQ(session(take("A")),
            (ossel::DesktopSessionInfo{false, std::string(DesktopController::endedIdle)}));

  start("A");
  take("A");
  for (auto elapsed = 0s; elapsed < 3600s; elapsed += 30s) {
    loop.advance(30s);
    touch("A");
  }
  ASSERT_TRUE(desktop->policy().stream);
  loop.advance(15s);
  ASSERT_FALSE(desktop->policy().stream);
  EXPECT_EQ(session(take("A")),
            (ossel::DesktopSessionInfo{false, std::string(DesktopController::endedLimit)}));
}

TEST_F(DesktopControllerTests, WithoutASessionStopsEndNothingAndTheEditorLeavingOnlyUpdatesPhones) {
  hello();
  sent.clear();
  // What the relay bridge does at every reconnect and at quit.
  desktop->stopActive(::tavrin::DesktopController::stoppedHere);
  EXPECT_TRUE(sent.empty());
  unity->connectionChanged(false);
  loop.advance(10s);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].device, "");
  EXPECT_EQ(*sent[0].message.get<Kind::unityState>(), ossel::UnityState{});
  EXPECT_TRUE(logLines().empty());
}

TEST_F(DesktopControllerTests, FramesReachOnlyTheCurrentSessionsPhone) {
  hello();
  start("A");
  take("A");
  auto frame = [&](std::uint32_t number) {
    unity->handlePacket(
        UnityWire::Frame{64, 48, false, 0, std::vector<std::uint8_t>(64 * 48 * 4, 0x40)});
    (void)number;
  };
  frame(0);
  ASSERT_TRUE(loop.runUntil([&] { return !desktop->streamer()->busy(); }, realTimeout));
  auto messages = take("A");
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0].kind(), Kind::desktopStreamConfig);
  EXPECT_EQ(messages[1].kind(), Kind::desktopStreamFrame);
  EXPECT_EQ(messages[1].get<Kind::desktopStreamFrame>()->streamId,
            desktop->policy().stream->streamId);

  // An encode still running when B takes over delivers nothing to anyone.
  loop.advance(100ms);
  frame(1);
  ASSERT_TRUE(desktop->streamer()->busy());
  start("B");
  take("A");
  take("B");
  loop.runUntil([] { return false; }, 500ms);
  for (const auto& s : sent)
    EXPECT_TRUE(s.message.kind() != Kind::desktopStreamConfig &&
                s.message.kind() != Kind::desktopStreamFrame)
        << s.device;
}

TEST_F(DesktopControllerTests, TouchesAndViewportsReachTheEditorOnTheSocket) {
  const std::string socketPath = (folder.path() / "unity.sock").string();
  unity->start(socketPath);
  testing::UnityEditorPeer editor(socketPath);
  ASSERT_TRUE(editor.sendHello("Kart"));
  ASSERT_TRUE(loop.runUntil([&] { return unity->editorAttached(); }, realTimeout));
  start("A");
  touch("A");
  say("B", Message::make<Kind::unityViewport>(ossel::UnityViewport{10, 10000}));
  const auto received = editor.receiveJson(3, realTimeout);
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0]["t"], "capture");
  EXPECT_EQ(received[1]["t"], "touch");
  EXPECT_EQ(received[1]["touches"].size(), 1U);
  EXPECT_EQ(received[2], (nlohmann::json{{"t", "viewport"}, {"width", 64}, {"height", 4096}}));
  unity->stopServer();
}

} // namespace
} // namespace tavrin
