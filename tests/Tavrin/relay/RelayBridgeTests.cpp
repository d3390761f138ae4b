// RelayBridge from end to end: the TLS test relay, the secret store on a private keyring daemon,
// a session manager, and phones speaking the real protocol through their own relay links.
#include "BridgeTestSupport.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/transport/PairingFingerprint.hpp"
#include "tests/support/LogRecorder.hpp"

#include <fstream>

namespace tavrin {
namespace {

using namespace bridgetest;
using pellmoor::testing::LogRecorder;

class RelayBridgeTest : public BridgeFixture {};

TEST_F(RelayBridgeTest, StartWithoutOrWithABadItem) {
  // The stored pairing is read (and a bad one removed) on the keyring's own thread.
  const auto keyringDone = [&] { return !bridge->pairing().isWaitingForKeyring(); };
  bridge = makeBridge();
  bridge->start();
  ASSERT_TRUE(until(keyringDone));
  EXPECT_EQ(bridge->status(), RelayBridge::Status::notPaired);
  EXPECT_FALSE(bridge->hasConnection());
  EXPECT_FALSE(bridge->lastError());

  ASSERT_TRUE(store.secretStore.writeData(asBytes(R"({"relay":"x"})"), store.key).ok());
  bridge->start();
  ASSERT_TRUE(until(keyringDone));
  EXPECT_EQ(bridge->status(), RelayBridge::Status::notPaired);
  EXPECT_FALSE(bridge->lastError());
  EXPECT_FALSE(*store.secretStore.readData(store.key));
}

TEST_F(RelayBridgeTest, AStoredKeyOfTheWrongLengthConnectsNothing) {
  bridge = makeBridge();
  auto pair = relay.addPair();
  RemoteIdentity identity{*Url::parse(relay.baseUrl()),
                          pair.pairId,
                          pair.desktopToken,
                          SecretBytes(Bytes(31, 7)),
                          std::nullopt,
                          {},
                          {}};
  bridge->connect(identity);
  EXPECT_EQ(bridge->lastError(), "This computer's stored key is invalid; pair again.");
  EXPECT_FALSE(bridge->hasConnection());
  EXPECT_EQ(bridge->status(), RelayBridge::Status::notPaired);
}

TEST_F(RelayBridgeTest, PairingApprovalAndRestart) {
  bridge = makeBridge();
  beginPairing();
  EXPECT_EQ(relay.restRequests().front().method, "POST");
  EXPECT_EQ(relay.restRequests().front().target, "/v1/pairs");
  const std::string qrText = *bridge->pairingQR();
  auto qr = PairingQR::decode(qrText);
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr->pairId(), bridge->identity()->pairId);
  EXPECT_EQ(qr->desktopKey(),
            PrivateKey::fromRaw(bridge->identity()->desktopPrivateKey.view())->publicKey());
  EXPECT_EQ(qr->secret(), bridge->identity()->pairingWindow->secret);
  EXPECT_TRUE(bridge->pairingExpiresAt().has_value());

  auto phone = phoneOnQR("Ada's phone");
  phone->handshake();
  ASSERT_TRUE(until([&] { return !bridge->pendingDevices().empty(); }, {phone.get()}));
  ASSERT_EQ(bridge->pendingDevices().size(), 1u);
  const PendingDevice waiting = bridge->pendingDevices()[0];
  EXPECT_EQ(waiting.deviceId, phone->id());
  EXPECT_EQ(waiting.name, "A new device");
  EXPECT_EQ(waiting.code, PairingFingerprint::code(phone->key.publicKey()));
  EXPECT_FALSE(bridge->pairingQR());
  EXPECT_EQ(raised, 1);
  ASSERT_EQ(notifications.size(), 1u);
  ASSERT_TRUE(until([&] { return bridge->pendingDevices()[0].name == "Ada's phone"; }));

  // A second phone on the same code finds the window closed.
  LogRecorder log;
  auto second = phoneOnQR("Other", qrText);
  second->handshake();
  ASSERT_TRUE(until([&] { return log.count("rejected frame from device: pairingClosed") == 1; },
                    {second.get()}));
  EXPECT_EQ(bridge->pendingDevices().size(), 1u);

  bridge->pairing().allowDevice(phone->id());
  ASSERT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
  EXPECT_TRUE(bridge->pendingDevices().empty());
  EXPECT_EQ(bridge->channels()->pinned().at(phone->id()), phone->key.publicKey());
  // The pairing is written on the keyring's own thread.
  ASSERT_TRUE(until([&] { return !bridge->pairing().isWaitingForKeyring(); }));
  auto stored = store.load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->pinnedDevices.at(phone->id()), phone->key.publicKey());
  EXPECT_FALSE((*stored)->pairingWindow.has_value());

  // A new bridge on the same store: the pinned phone comes back at once, no approval.
  bridge->disconnect();
  bridge = makeBridge();
  bridge->start();
  ASSERT_TRUE(until([&] { return bridge->status() == RelayBridge::Status::connected; }));
  phone->handshake();
  ASSERT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
  EXPECT_TRUE(bridge->pendingDevices().empty());
  EXPECT_EQ(raised, 1);
}

TEST_F(RelayBridgeTest, TheRelayAddressIsTrimmedAndChecked) {
  bridge = makeBridge();
  bridge->pairing().setRelayURL("  https://relay.example \n");
  EXPECT_EQ(defaults.string(RelayBridge::relayURLKey), "https://relay.example");
  EXPECT_EQ(RelayBridge::usableRelayURL(std::nullopt), "");
  EXPECT_EQ(RelayBridge::usableRelayURL("not a url"), "not a url");

  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> refused{
      {"   ", "Enter your relay's address first (https://…)."},
      {"relay.example", "Relay URL must be https:// (http only for localhost)."},
      {"http://relay.example", "Relay URL must be https:// (http only for localhost)."},
      {"http://10.0.0.1:8080", "Relay URL must be https:// (http only for localhost)."},
  };
  const auto requests = relay.restRequests().size();
  for (const auto& c : refused) {
    bridge->pairing().setRelayURL(c.address);
    bridge->pairing().beginPairing();
    EXPECT_EQ(bridge->lastError(), c.error) << c.address;
  }
  settle();
  EXPECT_EQ(relay.restRequests().size(), requests);
}

TEST_F(RelayBridgeTest, ANewCodeKeepsThePairUnlessTheRelayForgotIt) {
  bridge = makeBridge();
  auto phone = pairedPhone();
  const std::string pairId = bridge->identity()->pairId;
  const std::string codes = "/v1/pairs/" + pairId + "/codes";
  auto expiresIn = [](std::chrono::seconds ahead) {
    return *formatWireDate(std::chrono::system_clock::now() + ahead);
  };

  // The same relay: one code request, the same pair, link and phone; a fresh secret.
  relay.setRestReply(codes, 200,
                     R"({"pairingCode":"C2","pairingCodeExpiresAt":")" +
                         expiresIn(std::chrono::hours(2)) + R"("})");
  const auto before = relay.upgradeTimes().size();
  const auto start = std::chrono::system_clock::now();
  bridge->pairing().beginPairing();
  ASSERT_TRUE(until([&] { return bridge->pairingQR().has_value(); }));
  auto qr = PairingQR::decode(*bridge->pairingQR());
  EXPECT_EQ(qr->pairId(), pairId);
  EXPECT_EQ(qr->code(), "C2");
  EXPECT_TRUE(bridge->channels()->hasChannel(phone->id()));
  EXPECT_EQ(relay.upgradeTimes().size(), before);
  const auto window = *bridge->channels()->pairingWindow();
  EXPECT_EQ(qr->secret(), window.secret);
  EXPECT_LE(window.expiresAt, std::chrono::system_clock::now() + std::chrono::seconds(600));
  EXPECT_GE(window.expiresAt, start + std::chrono::seconds(599));

  // A relay expiry two minutes ahead ends the window then.
  bridge->pairing().closePairingWindow();
  relay.setRestReply(codes, 200,
                     R"({"pairingCode":"C3","pairingCodeExpiresAt":")" +
                         expiresIn(std::chrono::minutes(2)) + R"("})");
  bridge->pairing().beginPairing();
  ASSERT_TRUE(until([&] { return bridge->pairingQR().has_value(); }));
  EXPECT_LE(bridge->channels()->pairingWindow()->expiresAt,
            std::chrono::system_clock::now() + std::chrono::seconds(121));

  // A relay failure shows its message and changes nothing.
  bridge->pairing().closePairingWindow();
  relay.setRestReply(codes, 500, R"({"error":{"code":"boom","message":"Relay is down"}})");
  bridge->pairing().beginPairing();
  ASSERT_TRUE(until([&] { return bridge->lastError().has_value(); }));
  EXPECT_EQ(bridge->lastError(), "Relay is down");
  EXPECT_FALSE(bridge->pairingQR());
  EXPECT_EQ(bridge->identity()->pairId, pairId);

  // The relay no longer knows the pair: a new one, and the phone must pair again.
  relay.setRestReply(codes, 404, R"({"error":{"code":"not_found","message":"gone"}})");
  bridge->pairing().beginPairing();
  ASSERT_TRUE(until([&] { return bridge->pairingQR().has_value(); }));
  EXPECT_NE(bridge->identity()->pairId, pairId);
  EXPECT_TRUE(bridge->channels()->pinned().empty());
  EXPECT_TRUE(bridge->identity()->pinnedDevices.empty());
}

TEST_F(RelayBridgeTest, UnpairForgetsAtOnce) {
  bridge = makeBridge();
  auto phone = pairedPhone();
  const std::string pairId = bridge->identity()->pairId;
  bridge->pairing().unpair();
  EXPECT_EQ(bridge->status(), RelayBridge::Status::notPaired);
  EXPECT_FALSE(bridge->identity());
  EXPECT_FALSE(bridge->hasConnection());
  EXPECT_TRUE(bridge->devices().empty());
  // The stored item goes as soon as the keyring answers, on its own thread.
  ASSERT_TRUE(until([&] { return !bridge->pairing().isWaitingForKeyring(); }));
  EXPECT_FALSE(*store.secretStore.readData(store.key));
  ASSERT_TRUE(until([&] {
    for (const auto& r : relay.restRequests())
      if (r.method == "DELETE" && r.target == "/v1/pairs/" + pairId) return true;
    return false;
  }));
}

TEST_F(RelayBridgeTest, DenyRevokesTheKeyUnderAnyId) {
  bridge = makeBridge();
  beginPairing();
  auto phone = phoneOnQR();
  phone->handshake();
  ASSERT_TRUE(until([&] { return !bridge->pendingDevices().empty(); }, {phone.get()}));
  bridge->pairing().denyDevice(phone->id());
  EXPECT_TRUE(bridge->pendingDevices().empty());
  EXPECT_TRUE(bridge->channels()->revoked().contains(phone->key.publicKey()));
  ASSERT_TRUE(until([&] {
    for (const auto& r : relay.restRequests())
      if (r.method == "DELETE" && r.target.ends_with("/devices/" + phone->id())) return true;
    return false;
  }));

  // The same key on a new code and another device id is refused for good.
  LogRecorder log;
  beginPairing();
  auto again = phoneOnQR();
  again->key = phone->key;
  again->scan(*bridge->pairingQR());
  again->handshake();
  ASSERT_TRUE(
      until([&] { return log.count("rejected frame from device: revoked") == 1; }, {again.get()}));
  EXPECT_TRUE(bridge->pendingDevices().empty());
}

TEST_F(RelayBridgeTest, HelloAndTheDispatcherOwnReplies) {
  const Uuid a = Uuid::random(), b = Uuid::random();
  manager.startPane(record(a, "one", AgentStatus::idle, std::nullopt, AgentKind::shell),
                    failure(std::string("not started")));
  manager.startPane(record(b, "two", AgentStatus::idle, std::nullopt, AgentKind::shell),
                    failure(std::string("not started")));
  Workspace workspace{
      Uuid::random(),
      "ws",
      "/tmp",
      PaneNode::split(SplitAxis::horizontal, {PaneNode::leaf(a), PaneNode::leaf(b)}),
      a,
      false,
      std::nullopt,
      false,
      std::nullopt,
      std::nullopt};
  manager.setWorkspaces({workspace});
  std::vector<PermissionBroker::Pending> pending(3);
  for (int i = 0; i < 3; ++i) {
    pending[i].id = Uuid::random().toString();
    pending[i].sessionId = i == 1 ? b : a;
    pending[i].tool = "Bash";
    pending[i].summary = "step " + std::to_string(i);
  }
  manager.permissions().setPending(pending);

  bridge = makeBridge();
  // Two accounts, the second without an e-mail in its configuration.
  std::filesystem::create_directories(folder.path() / "one");
  std::ofstream(folder.path() / "one" / ".claude.json")
      << R"({"oauthAccount":{"emailAddress":"ada@example.com"}})";
  const std::vector<ClaudeAccount> accounts{
      {Uuid::random(), "Work", (folder.path() / "one").string()},
      {Uuid::random(), "Home", (folder.path() / "two").string()}};
  bridge->accounts = [&] { return accounts; };
  auto phone = pairedPhone();

  phone->say(Message::make<Kind::hello>(Hello{"Phone", "1.0"}));
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 7; }, {phone.get()}));
  EXPECT_EQ(phone->kinds(),
            (std::vector<MessageKind>{Kind::sessionList, Kind::accountList, Kind::folderList,
                                      Kind::workspaceList, Kind::permissionRequest,
                                      Kind::permissionRequest, Kind::permissionRequest}));
  EXPECT_EQ(phone->inbox[0].message().get<Kind::sessionList>()->size(), 2u);
  const auto& summaries = *phone->inbox[1].message().get<Kind::accountList>();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].name, "Work");
  EXPECT_EQ(summaries[0].email, "ada@example.com");
  EXPECT_EQ(summaries[1].name, "Home");
  EXPECT_FALSE(summaries[1].email);
  EXPECT_EQ(phone->inbox[3].message().get<Kind::workspaceList>()->at(0).sessionIds,
            (std::vector<Uuid>{a, b}));
  for (int i = 0; i < 3; ++i) {
    const auto& envelope = phone->inbox[4 + i];
    EXPECT_EQ(envelope.sessionId(), pending[i].sessionId);
    EXPECT_EQ(envelope.message().get<Kind::permissionRequest>()->requestId(), pending[i].id);
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(phone->inbox[i].sessionId());
  phone->inbox.clear();

  // Messages only this computer sends are dropped without an answer.
  phone->say(Message::make<Kind::sessionList>({}));
  phone->say(Message::make<Kind::termData>(Bytes{1, 2}), a);
  phone->say(Message::make<Kind::error>(ProtocolError{"x", "y"}));
  phone->say(Message::make<Kind::sessionRemoved>(), a);

  // A newer version is refused, even for hello; an unknown type is quoted to 64 characters.
  const std::string hello = *EnvelopeCodec::encode(
      Envelope(Uuid::random(), std::nullopt, Message::make<Kind::hello>(Hello{"P", "1"})));
  std::string newer = hello;
  newer.replace(newer.find("\"v\":1"), 5, "\"v\":2");
  phone->sayEnvelope(*EnvelopeCodec::decode(newer));
  const std::string type(100, 'q');
  std::string unknown = hello;
  unknown.replace(unknown.find("\"hello\""), 7, "\"" + type + "\"");
  LogRecorder log;
  phone->sayEnvelope(*EnvelopeCodec::decode(unknown));
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 2; }, {phone.get()}));
  settle({phone.get()});
  ASSERT_EQ(phone->inbox.size(), 2u);
  const auto* version = phone->inbox[0].message().get<Kind::error>();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->code, "version");
  const auto* unsupported = phone->inbox[1].message().get<Kind::error>();
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->message, ProtocolError::unsupported(type.substr(0, 64)).message);
  EXPECT_EQ(log.count("unsupported message type " + type + " from device"), 1u);
}

TEST_F(RelayBridgeTest, PhonesFollowSessionsWorkspacesAndActivity) {
  const Uuid a = Uuid::random();
  manager.startPane(record(a, "one", AgentStatus::idle, std::nullopt, AgentKind::shell),
                    failure(std::string("not started")));
  manager.setWorkspaces({Workspace{Uuid::random(), "ws", "/tmp", PaneNode::leaf(a), a, false,
                                   std::nullopt, false, std::nullopt, std::nullopt}});
  bridge = makeBridge();
  RelayBridge::follow(manager, bridge);
  auto phone = pairedPhone();
  ASSERT_TRUE(until([&] { return !relay.activities().empty(); }));
  EXPECT_NE(relay.activities().back().json.find(R"("waiting":1)"), std::string::npos);

  manager.updateSession(a, AgentSession::Changes{.status = AgentStatus::running});
  manager.updateSession(a, AgentSession::Changes{.title = std::string("renamed")});
  manager.save();
  manager.closeSession(a);
  ASSERT_TRUE(until([&] { return phone->inbox.size() >= 7; }, {phone.get()}));
  settle({phone.get()});
  EXPECT_EQ(phone->kinds(),
            (std::vector<MessageKind>{Kind::sessionUpdated, Kind::sessionUpdated, Kind::folderList,
                                      Kind::workspaceList, Kind::sessionRemoved, Kind::folderList,
                                      Kind::workspaceList}));
  EXPECT_EQ(phone->inbox[0].sessionId(), a);
  EXPECT_EQ(phone->inbox[4].sessionId(), a);
  EXPECT_TRUE(phone->inbox[6].message().get<Kind::workspaceList>()->empty());
  // Counts go out when they change: waiting 1 at connect, working 1, then nothing at all.
  std::vector<std::string> activity;
  for (const auto& r : relay.activities()) activity.push_back(r.json);
  ASSERT_EQ(activity.size(), 3u);
  EXPECT_NE(activity[1].find(R"("working":1)"), std::string::npos);
  EXPECT_NE(activity[2].find(R"("working":0)"), std::string::npos);
}

TEST_F(RelayBridgeTest, AfterARelayRestartPhonesHandshakeAgain) {
  bridge = makeBridge();
  auto phone = pairedPhone();
  relay.stop();
  ASSERT_TRUE(until([&] { return bridge->status() == RelayBridge::Status::offline; }));
  EXPECT_FALSE(bridge->channels()->hasChannel(phone->id()));
  EXPECT_TRUE(bridge->onlineDevices().empty());
  ASSERT_TRUE(relay.restart());
  ASSERT_TRUE(until([&] { return bridge->status() == RelayBridge::Status::connected; }));
  EXPECT_EQ(bridge->send(Message::make<Kind::sessionRemoved>(), Uuid::random(), phone->id()),
            RelayBridge::SendOutcome::noChannel);
  settle({phone.get()});
  EXPECT_TRUE(phone->inbox.empty());
  phone->handshake();
  ASSERT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
  bridge->broadcast(Message::make<Kind::sessionRemoved>(), Uuid::random());
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 1; }, {phone.get()}));
  // The send's completion comes back after the phone may already hold the frame.
  EXPECT_TRUE(until([&] { return bridge->outboxDepth() == 0; }));
}

// Any device the relay admits to the pair can send a message over the link's limit, approved or
// not: it is skipped, and neither the link nor an approved phone's channel goes with it.
TEST_F(RelayBridgeTest, AnOversizedMessageCostsNeitherTheLinkNorAChannel) {
  bridge = makeBridge();
  auto phone = pairedPhone();
  TestPhone stranger(relay, bridge->identity()->pairId, "Stranger");
  ASSERT_TRUE(until([&] { return !stranger.desktopPeer.empty(); }, {&stranger}));
  const auto upgrades = relay.upgradeTimes().size();
  stranger.post(std::string(1'500'000, 'x'));
  phone->say(Message::make<Kind::hello>(Hello{"Phone", "1.0"}));
  ASSERT_TRUE(until([&] { return !phone->received<Kind::sessionList>().empty(); },
                    {phone.get(), &stranger}));
  EXPECT_EQ(relay.upgradeTimes().size(), upgrades);
  EXPECT_EQ(bridge->status(), RelayBridge::Status::connected);
  EXPECT_TRUE(bridge->channels()->hasChannel(phone->id()));
}

TEST_F(RelayBridgeTest, RevokedAndSelfUnpairedPhonesAreRefused) {
  bridge = makeBridge();
  auto phone = pairedPhone();
  for (bool fromPhone : {false, true}) {
    if (fromPhone) {
      beginPairing();
      phone = phoneOnQR();
      phone->handshake();
      ASSERT_TRUE(until([&] { return !bridge->pendingDevices().empty(); }, {phone.get()}));
      bridge->pairing().allowDevice(phone->id());
      ASSERT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
      phone->say(Message::make<Kind::deviceUnpair>());
    } else {
      bool done = false;
      bridge->pairing().revokeDevice(phone->id(), [&] { done = true; });
      ASSERT_TRUE(until([&] { return done; }));
    }
    ASSERT_TRUE(
        until([&] { return !bridge->channels()->pinned().contains(phone->id()); }, {phone.get()}));
    EXPECT_TRUE(bridge->channels()->revoked().contains(phone->key.publicKey()));
    // The relay no longer carries its frames; were it to, this computer refuses them too.
    LogRecorder log;
    auto box = phone->session->send(
        Envelope(Uuid::random(), std::nullopt, Message::make<Kind::hello>(Hello{"P", "1"})));
    bridge->receiveFrame(*box, phone->id());
    EXPECT_EQ(log.count("rejected frame from device: noChannel"), 1u);
    // One line a second per device: the next refusal within it is only counted.
    bridge->receiveFrame(*box, phone->id());
    loop.advance(std::chrono::seconds(1));
    bridge->receiveFrame(phone->session->start(), phone->id());
    EXPECT_EQ(log.count("(1 more since the last line)"), 1u);
    EXPECT_EQ(log.count("rejected frame from device: revoked"), 1u);
    EXPECT_TRUE(bridge->pendingDevices().empty());
  }
}

TEST_F(RelayBridgeTest, RefusedUpgradeEndsThePairingOnlyWhenTheRelayConfirms) {
  auto pair = relay.addPair();
  RemoteIdentity identity{*Url::parse(relay.baseUrl()),
                          pair.pairId,
                          pair.desktopToken,
                          PrivateKey::generate().raw(),
                          std::nullopt,
                          {},
                          {}};
  relay.setScript({.refuseUpgrade = 403});
  for (int restStatus : {401, 200}) {
    relay.setRestReply("/v1/pairs/" + pair.pairId + "/devices", restStatus,
                       restStatus == 200 ? R"({"devices":[]})" : R"({"error":"unauthorized"})");
    ASSERT_TRUE(store.save(identity).ok());
    const auto upgrades = relay.upgradeTimes().size();
    bridge = makeBridge();
    bridge->start();
    // The stored pairing is read on the keyring's thread before the link goes up.
    ASSERT_TRUE(until([&] { return relay.upgradeTimes().size() > upgrades; }));
    if (restStatus == 401) {
      ASSERT_TRUE(
          until([&] { return !bridge->identity() && !bridge->pairing().isWaitingForKeyring(); }));
      EXPECT_EQ(bridge->status(), RelayBridge::Status::notPaired);
      EXPECT_FALSE(*store.secretStore.readData(store.key));
      EXPECT_EQ(bridge->lastError(), "This computer's pairing expired on the relay. Show a new "
                                     "pairing code to pair again.");
      settle();
      EXPECT_EQ(relay.upgradeTimes().size(), upgrades + 1);
    } else {
      ASSERT_TRUE(until([&] { return bridge->status() == RelayBridge::Status::offline; }));
      EXPECT_TRUE(bridge->identity());
      EXPECT_TRUE(*store.secretStore.readData(store.key));
      EXPECT_EQ(relay.upgradeTimes().size(), upgrades + 1);
      relay.setScript({});
      loop.advance(std::chrono::seconds(60));
      ASSERT_TRUE(until([&] { return bridge->status() == RelayBridge::Status::connected; }));
    }
    bridge->disconnect();
  }
}

TEST_F(RelayBridgeTest, TheRelayLimitIsExactAndARefusalCostsNoCounter) {
  bridge = makeBridge();
  auto phone = pairedPhone();
  envelopeId = Uuid::random();
  // The size of the frame send makes next of `json`: the same channel and counter, sealed apart.
  // The frame send makes next of `json`: the same channel and counter, sealed apart.
  auto frameOf = [&](const std::string& json) {
    SecureChannel channel = bridge->channels()->channels().at(phone->id());
    Bytes ciphertext;
    const auto counter = channel.sealInto(asBytes(json), ciphertext);
    return std::pair{std::string(SealedFrame::encodeBox(*counter, ciphertext)), ciphertext};
  };
  // The '/' among the base64 characters that hold a bit of the 16-byte tag, at the end.
  auto tagSlashes = [](std::string_view frame, std::size_t cipherSize) {
    const std::size_t untagged = cipherSize - crypto::tagSize;
    const std::size_t tail = 4 * ((cipherSize + 2) / 3) - untagged / 3 * 4 - untagged % 3;
    std::size_t at = frame.rfind(R"(","k":)"), slashes = 0;
    for (std::size_t n = 0; n < tail; ++n)
      if (frame[--at] == '/') {
        ++slashes;
        --at;
      }
    return slashes;
  };
  // A frame's base64 grows in steps of 4 and each '/' in it is written "\/", so its size is
  // made, not searched: one seal gives the keystream under the text (ciphertext = text XOR
  // keystream), each text byte is chosen so that its base64 holds no '/', and as many groups as
  // the size lacks are given exactly one. Only the tag is beyond choice: it holds no '/' about
  // 7 times in 10, and otherwise other groups are chosen, which gives a new tag.
  auto find = [&](std::size_t target) -> std::optional<Message> {
    auto encode = [&](const std::string& text) {
      const auto message = Message::make<Kind::error>(ProtocolError{"x", text});
      return std::pair{*EnvelopeCodec::encode(Envelope(*envelopeId, std::nullopt, message)),
                       message};
    };
    const std::size_t shell = encode("").first.size();
    // Room for the few '/' outside the text, those of the envelope's own bytes.
    const std::size_t length = (target - 64) / 4 * 3 - shell - crypto::boxOverhead;
    std::string json = encode(std::string(length, 'a')).first;
    const std::size_t at = json.find(std::string(length, 'a'));
    constexpr std::size_t nonce = crypto::nonceSize;
    const Bytes first = frameOf(json).second;
    std::vector<std::uint8_t> key(json.size());
    for (std::size_t i = 0; i < json.size(); ++i)
      key[i] = std::uint8_t(first[nonce + i] ^ std::uint8_t(json[i]));
    // A cipher byte with bits 0 and 2 clear is part of no sextet of six ones; the text keeps to
    // '`', 'a', 'd' and 'e'.
    for (std::size_t i = at; i < at + length; ++i) json[i] = char(0x60 | (key[i] & 0x05));
    // A group's third byte ending in six ones makes its last sextet, and only that one, a '/'.
    auto slashAt = [&](std::size_t i) { return char(0x40 | ((key[i] ^ 0x3f) & 0x3f)); };
    std::vector<std::size_t> groups;
    for (std::size_t g = (nonce + at + 2) / 3 * 3; g + 3 <= nonce + at + length; g += 3)
      if (const char c = slashAt(g + 2 - nonce); c != '\\' && c != 0x7f)
        groups.push_back(g + 2 - nonce);
    const std::string plain = json;
    const auto [frame, ciphertext] = frameOf(plain);
    const auto slashes = static_cast<std::size_t>(std::ranges::count(frame, '/'));
    // What the text adds to the frame, with a tag that holds no '/'.
    const std::size_t lacking = target - frame.size() + tagSlashes(frame, ciphertext.size());
    if (frame.size() - slashes > target || lacking * 16 > groups.size()) return std::nullopt;
    for (std::size_t round = 0; round < 16; ++round) {
      json = plain;
      for (std::size_t k = round * lacking; k < (round + 1) * lacking; ++k)
        json[groups[k]] = slashAt(groups[k]);
      if (frameOf(json).first.size() != target) continue;
      auto [again, message] = encode(json.substr(at, length));
      EXPECT_EQ(again, json);
      return message;
    }
    return std::nullopt;
  };
  const std::uint64_t counter = bridge->channels()->channels().at(phone->id()).sendCounter();
  auto fits = find(RelayBridge::maxSealedBytes);
  ASSERT_TRUE(fits);
  EXPECT_EQ(bridge->send(*fits, std::nullopt, phone->id()), RelayBridge::SendOutcome::queued);
  auto over = find(RelayBridge::maxSealedBytes + 1);
  ASSERT_TRUE(over);
  LogRecorder log;
  EXPECT_EQ(bridge->send(*over, std::nullopt, phone->id()), RelayBridge::SendOutcome::tooLarge);
  EXPECT_EQ(log.count("dropped error: 368641 bytes sealed is over the relay limit"), 1u);
  EXPECT_EQ(bridge->channels()->channels().at(phone->id()).sendCounter(), counter + 1);
  EXPECT_EQ(bridge->send(Message::make<Kind::sessionRemoved>(), Uuid::random(), phone->id()),
            RelayBridge::SendOutcome::queued);
  EXPECT_EQ(bridge->channels()->channels().at(phone->id()).sendCounter(), counter + 2);
  ASSERT_TRUE(until([&] { return phone->inbox.size() == 2; }, {phone.get()}));
  EXPECT_EQ(phone->frameSizes[phone->frameSizes.size() - 2], RelayBridge::maxSealedBytes);
  EXPECT_EQ(phone->session->channel()->lastReceived(), counter + 2);
}

} // namespace
} // namespace tavrin
