// The play-test controller's link to the phones, with a controller that records every call:
// the messages handed to it, the state phones are told, the phones it hears are gone, and its
// hooks into the bridge.
#include "BridgeTestSupport.hpp"
#include "Ossel/transport/PairingFingerprint.hpp"

namespace tavrin::bridgetest {
namespace {

// Answers the bridge from public fields that a test sets beforehand, and appends each call to a
// list that the test reads afterwards.
class RecordingDesktop final : public DesktopController {
public:
  bool unityRemoteEnabled() const override { return enabled; }
  std::optional<std::string> activeStreamDeviceId() const override { return streamDevice; }
  UnityState currentUnityState() const override { return unity; }
  void stop(std::string_view reason, const std::optional<std::string>& deviceId) override {
    stops.emplace_back(std::string(reason), deviceId);
  }
  // The device is copied before the reset, since the stop recorded next must still name it. With
  // no stream running, a stop without a device is recorded.
  void stopActive(std::string_view reason) override {
    const auto device = streamDevice;
    streamDevice.reset();
    stop(reason, device);
  }
  void deviceDisconnected(const std::string& deviceId) override { gone.push_back(deviceId); }
  void handleDeviceMessage(const Message& message, const std::string& deviceId) override {
    handled.emplace_back(message.kind(), deviceId);
  }

  bool enabled = true;
  std::optional<std::string> streamDevice;
  UnityState unity;
  std::vector<std::pair<std::string, std::optional<std::string>>> stops;
  std::vector<std::string> gone;
  std::vector<std::pair<MessageKind, std::string>> handled;
};

// One message of every desktop and play-test kind a phone sends, in catalogue order.
std::vector<Message> desktopMessages() {
  // The order matters: the test below compares what the controller received with this list index
  // by index, and it has the length 8 written in, so a new kind means changing that number too.
  return {Message::make<Kind::desktopStreamStart>(StreamRequest{}),
          Message::make<Kind::desktopStreamAck>(StreamAck{}),
          Message::make<Kind::unityCommand>(UnityCommand{}),
          Message::make<Kind::unityViewport>(UnityViewport{}),
          Message::make<Kind::unityTouch>(UnityTouch{}),
          Message::make<Kind::desktopStreamStop>(),
          Message::make<Kind::desktopStreamKeyframe>(),
          Message::make<Kind::unityLogsRequest>()};
}

class RelayBridgeDesktopTest : public BridgeFixture {
protected:
  // The bridge starts without a controller; each test attaches it at the point it needs. The
  // play-test state gets values of its own so that a default state sent to a phone would not
  // compare equal.
  void SetUp() override {
    bridge = makeBridge();
    controller->unity.connected = true;
    controller->unity.project = std::string("Game");
  }
  // Held by the fixture as well as handed to the bridge, so its records can still be read, and its
  // hooks called, after the bridge is destroyed.
  std::shared_ptr<RecordingDesktop> controller = std::make_shared<RecordingDesktop>();
};

TEST_F(RelayBridgeDesktopTest, DesktopMessagesReachTheControllerOnceInOrder) {
  auto phone = pairedPhone();
  // Without a controller they are taken and nothing happens.
  for (const auto& m : desktopMessages()) phone->say(m);
  phone->say(Message::make<Kind::hello>(Hello{"P", "1"}));
  // The hello was sent last, so its workspace list serves as a marker that the bridge has got past
  // the messages before it.
  ASSERT_TRUE(
      until([&] { return phone->received<Kind::workspaceList>().size() == 1; }, {phone.get()}));
  settle({phone.get()});
  // With no controller attached, the answer to a hello leaves out the desktop state.
  EXPECT_TRUE(phone->received<Kind::desktopState>().empty());

  bridge->attachDesktop(controller);
  for (const auto& m : desktopMessages()) phone->say(m);
  // Not desktop messages: never handed over.
  phone->say(Message::make<Kind::sessionKill>(), Uuid::random());
  phone->say(Message::make<Kind::desktopState>(DesktopState{}));
  ASSERT_TRUE(until([&] { return controller->handled.size() == 8; }, {phone.get()}));
  // The wait above ends as soon as the eighth message is in. Settling and counting again catches
  // one handed over late, such as a duplicate or one of the two that must not arrive.
  settle({phone.get()});
  ASSERT_EQ(controller->handled.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(controller->handled[i].first, desktopMessages()[i].kind()) << i;
    EXPECT_EQ(controller->handled[i].second, phone->id());
  }
}

TEST_F(RelayBridgeDesktopTest, HelloEndsWithTheDesktopAndPlayTestState) {
  bridge->attachDesktop(controller);
  auto phone = pairedPhone();
  phone->say(Message::make<Kind::hello>(Hello{"P", "1"}));
  // Four lists come first, then the two states, which are sent because a controller is attached
  // before the phone says hello.
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 6; }, {phone.get()}));
  EXPECT_EQ(phone->kinds(),
            (std::vector<MessageKind>{Kind::sessionList, Kind::accountList, Kind::folderList,
                                      Kind::workspaceList, Kind::desktopState, Kind::unityState}));
  const auto* desktop = phone->inbox[4].message().get<Kind::desktopState>();
  EXPECT_EQ(*desktop, (DesktopState{true, true, false, false, {}}));
  EXPECT_EQ(*phone->inbox[5].message().get<Kind::unityState>(), controller->unity);

  // The controller's own hooks: state to every phone, a message to one, to all.
  phone->inbox.clear();
  // Changing the field tells the phones nothing by itself; broadcastState has to be called for
  // them to hear of it.
  controller->enabled = false;
  controller->broadcastState();
  controller->send(Message::make<Kind::desktopSession>(DesktopSessionInfo{}), phone->id());
  controller->broadcast(Message::make<Kind::unityLogs>(std::vector<UnityLogEntry>{}));
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 4; }, {phone.get()}));
  // The state goes on a task of its own, after the two sent at once.
  EXPECT_EQ(phone->kinds(), (std::vector<MessageKind>{Kind::desktopSession, Kind::unityLogs,
                                                      Kind::desktopState, Kind::unityState}));
  // The false set on the controller comes back through unityRemoteEnabled as viewEnabled, so the
  // state was read after the change and not kept from the hello.
  EXPECT_FALSE(phone->inbox[2].message().get<Kind::desktopState>()->viewEnabled);
  // These messages concern the computer as a whole, so none carries a session id.
  for (const auto& e : phone->inbox) EXPECT_FALSE(e.sessionId());
}

TEST_F(RelayBridgeDesktopTest, TheControllerHearsEveryLinkThatEnds) {
  bridge->attachDesktop(controller);
  auto phone = pairedPhone();
  auto other = pairedPhone("Other");
  // Drops whatever pairing the two phones recorded, so the counts below start from zero.
  controller->gone.clear();

  // A new handshake replaces the old link.
  phone->handshake();
  ASSERT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
  // The phone keeps its id over the new handshake, so the controller is told that a device is gone
  // although the same device is linked again.
  EXPECT_EQ(controller->gone, (std::vector<std::string>{phone->id()}));

  // Offline.
  other->leave();
  // Two entries are expected: one from the replaced link and one from the phone that left. Only
  // the remaining phone is passed to the wait.
  ASSERT_TRUE(until([&] { return controller->gone.size() == 2; }, {phone.get()}));
  EXPECT_EQ(controller->gone.back(), other->id());

  // Revoked.
  bool done = false;
  bridge->pairing().revokeDevice(phone->id(), [&] { done = true; });
  // The callback sets a local by reference, so the test waits for it before going on; by then the
  // controller must already have heard of the phone.
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(controller->gone.back(), phone->id());
}

TEST_F(RelayBridgeDesktopTest, TheRelayLinkLostEndsEveryPhonesLink) {
  bridge->attachDesktop(controller);
  auto phone = pairedPhone();
  controller->gone.clear();
  relay.stop();
  ASSERT_TRUE(until([&] { return bridge->status() == RelayBridge::Status::offline; }));
  // The phone did not leave by itself: losing the relay must report it, exactly once, by the time
  // the status reads offline.
  EXPECT_EQ(controller->gone, (std::vector<std::string>{phone->id()}));
  ASSERT_TRUE(relay.restart());
}

TEST_F(RelayBridgeDesktopTest, HooksAnswerForTheBridgeAndDisconnectStopsTheSession) {
  bridge->attachDesktop(controller);
  auto phone = pairedPhone("Ada\u202E\nphone");
  // The name is looked up among the bridge's devices, so the phone has to be listed first.
  ASSERT_TRUE(until([&] { return !bridge->devices().empty(); }));
  EXPECT_EQ(controller->deviceName(phone->id()),
            PairingFingerprint::displayName("Ada\u202E\nphone"));
  // The direction override U+202E vanishes and the line feed ends up as a single space. Checking
  // the literal too pins the result even if displayName changes.
  EXPECT_EQ(controller->deviceName(phone->id()), "Ada phone");
  EXPECT_FALSE(controller->deviceName("unknown"));

  // Congested from the seventh frame queued or in flight.
  for (int i = 0; i < 6; ++i) bridge->enqueue(RelayOutbound::Activity{i, 0});
  // Nothing is pumped between the enqueues and these checks, so the depth is exactly the six
  // frames added: six is still fine, and the seventh tips it over.
  EXPECT_EQ(bridge->outboxDepth(), 6);
  EXPECT_FALSE(controller->isCongested());
  bridge->enqueue(RelayOutbound::Activity{7, 0});
  EXPECT_TRUE(controller->isCongested());

  // Gives disconnect a running stream to end. It must go through stopActive, which records one
  // stop with the phone's id and then leaves no stream device.
  controller->streamDevice = phone->id();
  controller->stops.clear();
  bridge->disconnect();
  ASSERT_EQ(controller->stops.size(), 1u);
  EXPECT_EQ(controller->stops[0], (std::pair<std::string, std::optional<std::string>>{
                                      "Stopped on this computer.", phone->id()}));
  EXPECT_FALSE(controller->streamDevice);

  // Once the bridge is gone the hooks give their neutral answers.
  bridge.reset();
  EXPECT_FALSE(controller->isCongested());
  EXPECT_FALSE(controller->deviceName(phone->id()));
  // There is no result to check; the call only has to return without a bridge behind it.
  controller->send(Message::make<Kind::unityLogs>(std::vector<UnityLogEntry>{}), phone->id());
}

} // namespace
} // namespace tavrin::bridgetest
