// The websocket link against the test relay over loopback TLS: states, back-off, refusals,
// reconnects, limits and sends. Back-off delays are read from the pause observer (exact), and
// real gaps only get lower bounds, so the tests hold on slow machines.
#include "RelayTestSupport.hpp"
#include "tests/support/LogRecorder.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ossel {
namespace {

using namespace ossel::testing;
using pellmoor::test::TestRelay;
using pellmoor::test::TestRelayOptions;
using pellmoor::test::TestRelayScript;
using State = RelayConnectionState;
using namespace std::chrono_literals;

// Runs the websocket link through its life against a real test relay: opening, losing and
// regaining the socket, being refused, stopping and being destroyed. The link reports states and
// frames through an event queue, which the tests read in strict order, so an unexpected event
// fails the next check. Each pause before a retry is reported to an observer, and the fixture
// collects these under a mutex. A scripted relay provokes the losses, and its own records show
// attempts, close codes and received frames. These short delays keep the retries quick.
const Backoff fast{0.02, 0.32, 0};

class RelayConnectionTest : public ::testing::Test {
protected:
  // Builds a link without starting it, so a test can set the relay's script or a wake-up first. It
  // fills in the relay's certificate unless the options bring a context, and it puts the recording
  // observer in place of any other.
  std::unique_ptr<RelayConnection> connect(Backoff backoff = fast,
                                           std::optional<std::string> token = std::nullopt,
                                           RelayConnectionOptions options = {}) {
    if (!options.tls) options.tls = trusting(relay);
    options.pauseObserver = [this](double seconds) {
      // The observer is not called on the test's thread, so each access to the list takes the
      // lock, and pausesSeen returns a copy.
      std::lock_guard lock(mutex);
      pauses.push_back(seconds);
    };
    return std::make_unique<RelayConnection>(relay.baseUrl(), token.value_or(pair.desktopToken),
                                             backoff, std::move(options));
  }

  std::vector<double> pausesSeen() {
    std::lock_guard lock(mutex);
    return pauses;
  }

  bool waitForPauses(std::size_t count) {
    return waitUntil([&] { return pausesSeen().size() >= count; });
  }

  // Connects and consumes connecting, connected and the welcome.
  void expectOpen(RelayConnection& c) {
    EXPECT_TRUE(nextIs(c, State::connecting));
    EXPECT_TRUE(nextIs(c, State::connected));
    auto welcome = nextFrame<RelayInbound::Welcome>(c);
    // In a helper, ASSERT leaves only the helper. The calling test runs on and meets the failure
    // again at its next check.
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->selfId, pair.desktopPeerId);
  }

  TestRelay relay;
  // Needs the relay above to be built already, so the order of these members matters.
  pellmoor::test::TestRelayPair pair = relay.addPair();
  std::mutex mutex;
  std::vector<double> pauses;
};

TEST(RelaySocketUrlTest, DerivesTheWebsocketAddress) {
  struct Case {
    const char* base;
    const char* url;
  };
  // Only a lower-case "http" gives ws; any other scheme, even "HTTP" or "ftp", gives wss. The path
  // is replaced, while query and fragment stay. Text without a scheme has no host to carry over,
  // which leaves "wss:/v1/ws".
  const Case cases[] = {
      {"https://relay.example.com/api", "wss://relay.example.com/v1/ws"},
      {"http://relay.example.com:8080", "ws://relay.example.com:8080/v1/ws"},
      {"http://127.0.0.1:9/x/y?k=v#f", "ws://127.0.0.1:9/v1/ws?k=v#f"},
      {"HTTP://relay.example.com", "wss://relay.example.com/v1/ws"},
      {"ftp://relay.example.com/", "wss://relay.example.com/v1/ws"},
      {"https://[::1]:8443/", "wss://[::1]:8443/v1/ws"},
      {"relay.example.com", "wss:/v1/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(RelayConnection::socketURL(c.base), c.url);
  }
}

TEST_F(RelayConnectionTest, SendWithoutSocketFailsAtOnce) {
  auto c = connect();
  EXPECT_EQ(sendAndWait(*c, RelayOutbound::Activity{1, 2}), RelayLinkError::notConnected);
  // The failure reaches only the sender's completion. No event is queued for a link that was not
  // started.
  EXPECT_TRUE(c->events().waitPop(100ms) == std::nullopt);
}

TEST_F(RelayConnectionTest, ReceivesFramesAndSendsInOrder) {
  // Held in an optional so that recording can end in the middle of the test, before the burst of
  // sends.
  std::optional<pellmoor::testing::LogRecorder> log(std::in_place);
  auto device = relay.addDevice(pair.pairId);
  auto c = connect();
  c->start();
  EXPECT_TRUE(nextIs(*c, State::connecting));
  EXPECT_TRUE(nextIs(*c, State::connected));
  auto welcome = nextFrame<RelayInbound::Welcome>(*c);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->role, RelayRole::desktop);
  EXPECT_EQ(welcome->peers, (std::vector<RelayPeer>{{device.deviceId, RelayRole::device, false}}));

  // Malformed text is dropped with a log line; a binary frame counts like a text one.
  ASSERT_TRUE(relay.sendText(pair.desktopPeerId, "not json"));
  // Valid JSON of an unknown type is dropped like broken text. That makes two log lines and no
  // event, so the next frame read is the error sent as binary.
  ASSERT_TRUE(relay.sendText(pair.desktopPeerId, R"({"t":"ping"})"));
  ASSERT_TRUE(relay.sendBinary(pair.desktopPeerId, R"({"t":"error","code":"c","message":"m"})"));
  auto error = nextFrame<RelayInbound::Error>(*c);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (RelayInbound::Error{"c", "m"}));
  std::vector<std::string> errors;
  for (const auto& entry : log->entries())
    if (entry.level == pellmoor::log::Level::error) errors.push_back(entry.message);
  EXPECT_EQ(errors, (std::vector<std::string>(2, "dropping malformed relay frame")));
  log.reset();

  // Pipelined sends complete once each, in order, and reach the relay in order.
  constexpr int count = 50;
  std::mutex doneMutex;
  std::vector<int> completed;
  for (int i = 0; i < count; ++i)
    c->send(RelayOutbound::Activity{i, 0}, [&, i](std::error_code e) {
      EXPECT_FALSE(e) << e.message();
      std::lock_guard lock(doneMutex);
      completed.push_back(i);
    });
  // Sends complete in order, so once this last one has completed, the 50 before it have too and
  // can be checked without waiting.
  EXPECT_FALSE(sendAndWait(*c, RelayOutbound::Notify{NotifyKind::done, 1, std::nullopt, {}}));
  {
    std::lock_guard lock(doneMutex);
    ASSERT_EQ(completed.size(), std::size_t(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(completed[i], i);
  }
  // A completion does not say that the relay has read the frame, so its records are polled.
  ASSERT_TRUE(waitUntil(
      [&] { return relay.activities().size() == count && relay.notifies().size() == 1; }));
  auto activities = relay.activities();
  ASSERT_EQ(activities.size(), std::size_t(count));
  // The comma after the number keeps 1 from matching 10 to 19.
  for (int i = 0; i < count; ++i)
    EXPECT_NE(activities[i].json.find("\"waiting\":" + std::to_string(i) + ","), std::string::npos);
  ASSERT_EQ(relay.notifies().size(), 1u);
  EXPECT_EQ(relay.notifies()[0].peerId, pair.desktopPeerId);

  c->stop();
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  EXPECT_EQ(sendAndWait(*c, RelayOutbound::Activity{1, 1}), RelayLinkError::notConnected);
  // 1000 is the websocket code for a normal closure, so stop says goodbye instead of just dropping
  // the socket.
  EXPECT_TRUE(
      waitUntil([&] { return relay.peerCloseCodes() == std::vector<std::uint16_t>{1000}; }));
}

TEST_F(RelayConnectionTest, CloseBeforeAnyMessageGrowsTheDelay) {
  relay.setScript({.closeBeforeWelcome = 1011});
  auto c = connect();
  c->start();
  ASSERT_TRUE(waitForPauses(6));
  c->stop();
  auto p = pausesSeen();
  // The count starts at 1 because a link closed before its first message counts as a failed
  // attempt. A completed upgrade alone does not reset it.
  const std::vector<double> expected{fast.delay(1), fast.delay(2), fast.delay(3),
                                     fast.delay(4), fast.delay(5), fast.delay(6)};
  // More pauses may be recorded before stop takes effect, so only the first six are compared.
  EXPECT_EQ(std::vector<double>(p.begin(), p.begin() + 6), expected);
  EXPECT_DOUBLE_EQ(expected.back(), 0.32);
  // Each new attempt waited at least its delay after the previous one began.
  auto times = relay.upgradeTimes();
  ASSERT_GE(times.size(), 6u);
  for (std::size_t i = 1; i < 6; ++i)
    EXPECT_GE(times[i] - times[i - 1], std::chrono::duration<double>(fast.delay(i))) << i;
  // The upgrades succeeded, yet connected must not show up in the queue: it is not announced for a
  // link that closes before any message.
  for (auto e = c->events().tryPop(); e; e = c->events().tryPop())
    EXPECT_TRUE(e->state() && *e->state() != State::connected && *e->state() != State::unauthorized)
        << describe(e);
}

TEST_F(RelayConnectionTest, WelcomeThenDropRetriesAfterTheFirstDelay) {
  relay.setScript({.closeAfterWelcome = 1011});
  auto c = connect();
  c->start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    expectOpen(*c);
    EXPECT_TRUE(nextIs(*c, State::disconnected));
  }
  ASSERT_TRUE(waitForPauses(3));
  c->stop();
  auto p = pausesSeen();
  // Each welcome resets the count, so the third loss waits as briefly as the first. Compare
  // delay(1) and upwards when no message arrived.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(p[i], fast.delay(0));
}

TEST_F(RelayConnectionTest, RefusedTokenStopsForGood) {
  struct Case {
    const char* name;
    TestRelayScript script;
    bool badToken;
    bool welcomed;
  };
  // A refusal may come as an HTTP status on the upgrade or as close code 4001, before or after the
  // welcome. All of them must end in unauthorized, not in disconnected.
  const Case cases[] = {
      {"upgrade 401", {.refuseUpgrade = 401}, false, false},
      {"upgrade 403", {.refuseUpgrade = 403}, false, false},
      {"unknown token", {}, true, false},
      {"close 4001 before welcome", {.closeBeforeWelcome = 4001}, false, false},
      {"close 4001 after welcome", {.closeAfterWelcome = 4001}, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    relay.setScript(k.script);
    // The relay is shared by the rows and its list of upgrades keeps growing, so each row counts
    // from here.
    std::size_t before = relay.upgradeTimes().size();
    auto c = connect(fast, k.badToken ? std::optional<std::string>("nope") : std::nullopt);
    c->start();
    EXPECT_TRUE(nextIs(*c, State::connecting));
    if (k.welcomed) {
      EXPECT_TRUE(nextIs(*c, State::connected));
      EXPECT_TRUE(nextFrame<RelayInbound::Welcome>(*c));
    }
    EXPECT_TRUE(nextIs(*c, State::unauthorized));
    // Several back-off periods pass without another attempt.
    EXPECT_EQ(c->events().waitPop(400ms), std::nullopt);
    EXPECT_EQ(relay.upgradeTimes().size(), before + 1);
    EXPECT_TRUE(pausesSeen().empty());
    EXPECT_EQ(sendAndWait(*c, RelayOutbound::Activity{1, 1}), RelayLinkError::notConnected);
    // Only a new start tries again.
    relay.setScript({});
    c->start();
    // The row with the wrong token still has it after the new start, so it is not expected to
    // open.
    if (!k.badToken) expectOpen(*c);
  }
}

TEST_F(RelayConnectionTest, LossesThatAreNotRefusals) {
  // Its certificate is trusted below but names another host, so only the check of the name can
  // refuse it.
  TestRelay wrongName({.dnsNames = {"relay.invalid"}, .ipAddresses = {}});
  struct Case {
    const char* name;
    std::string base;
    std::optional<TlsClientContext> tls;
    std::chrono::milliseconds handshakeTimeout;
    TestRelayScript script;
  };
  // The long handshake limit in the first two rows keeps a time-out from passing for a certificate
  // failure. In the last row the time-out is the point.
  const Case cases[] = {
      {"untrusted certificate", relay.baseUrl(), TlsClientContext::make(), 60s, {}},
      {"wrong host name", wrongName.baseUrl(), trusting(wrongName), 60s, {}},
      {"stalled upgrade", relay.baseUrl(), trusting(relay), 300ms, {.stallUpgrades = true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    relay.setScript(k.script);
    {
      std::lock_guard lock(mutex);
      pauses.clear();
    }
    RelayConnectionOptions options;
    options.tls = k.tls;
    options.handshakeTimeout = k.handshakeTimeout;
    options.pauseObserver = [this](double s) {
      std::lock_guard lock(mutex);
      pauses.push_back(s);
    };
    RelayConnection c(k.base, pair.desktopToken, fast, options);
    c.start();
    // Two rounds prove that the link tries again. After a refused token there would be no second
    // connecting.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_TRUE(nextIs(c, State::connecting));
      EXPECT_TRUE(nextIs(c, State::disconnected));
    }
    EXPECT_TRUE(waitForPauses(2));
    c.stop();
    // No message arrived, so the first pause is already delay(1), as for a link closed before its
    // welcome.
    EXPECT_DOUBLE_EQ(pausesSeen()[0], fast.delay(1));
  }
}

TEST_F(RelayConnectionTest, ReconnectNowWhileOpenSkipsThePause) {
  auto c = connect();
  c->reconnectNow(); // no loop yet: nothing happens
  EXPECT_EQ(c->events().waitPop(100ms), std::nullopt);
  c->start();
  expectOpen(*c);
  // On an open link this closes the socket and dials again at once. The loss is still reported as
  // disconnected, but no pause is recorded.
  c->reconnectNow();
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  expectOpen(*c);
  EXPECT_TRUE(pausesSeen().empty());
  EXPECT_EQ(relay.upgradeTimes().size(), 2u);
  // The deliberate reconnect closes with 1001, going away, which the relay can tell from the 1000
  // sent by stop.
  EXPECT_TRUE(
      waitUntil([&] { return relay.peerCloseCodes() == std::vector<std::uint16_t>{1001}; }));
}

TEST_F(RelayConnectionTest, ReconnectNowEndsThePauseAndKeepsTheCount) {
  // Pauses far longer than the fast ones, so that a prompt second attempt can be put down to
  // reconnectNow.
  const Backoff slow{10, 1000, 0};
  relay.setScript({.closeBeforeWelcome = 1011});
  auto c = connect(slow);
  c->start();
  EXPECT_TRUE(nextIs(*c, State::connecting));
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  ASSERT_TRUE(waitForPauses(1));
  c->reconnectNow();
  EXPECT_TRUE(nextIs(*c, State::connecting));
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  ASSERT_TRUE(waitForPauses(2));
  // Cutting a pause short does not reset the count: the next failure waits delay(2), not delay(1)
  // again.
  EXPECT_EQ(pausesSeen(), (std::vector<double>{slow.delay(1), slow.delay(2)}));
}

TEST_F(RelayConnectionTest, StopDuringThePauseEndsTheLoop) {
  relay.setScript({.closeBeforeWelcome = 1011});
  auto c = connect(Backoff{0.3, 0.3, 0});
  c->start();
  EXPECT_TRUE(nextIs(*c, State::connecting));
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  ASSERT_TRUE(waitForPauses(1));
  c->stop();
  // Stop reports disconnected once more, although the loss before the pause already did. A reader
  // has to accept the state twice in a row.
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  // The pause would have ended by now; no attempt follows it.
  EXPECT_EQ(c->events().waitPop(800ms), std::nullopt);
  EXPECT_EQ(relay.upgradeTimes().size(), 1u);
  relay.setScript({});
  // Stop is not final: the same object can be started again and opens normally.
  c->start();
  expectOpen(*c);
}

TEST_F(RelayConnectionTest, StartTwiceRunsOneLoop) {
  auto c = connect();
  c->start();
  c->start();
  expectOpen(*c);
  EXPECT_EQ(c->events().waitPop(300ms), std::nullopt);
  // A second loop would show as another upgrade at the relay or as more events in the queue.
  EXPECT_EQ(relay.upgradeTimes().size(), 1u);
}

TEST_F(RelayConnectionTest, RelayRestartReconnects) {
  auto c = connect();
  c->start();
  expectOpen(*c);
  relay.stop();
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  ASSERT_TRUE(waitForPauses(3)); // attempts fail while the relay is down
  ASSERT_TRUE(relay.restart());
  // How many attempts fail before the relay is back depends on timing, so events are skipped until
  // connected. The loop also ends when no event comes, and the next check then fails.
  for (auto e = nextEvent(*c); e; e = nextEvent(*c))
    if (e->state() && *e->state() == State::connected) break;
  EXPECT_TRUE(nextFrame<RelayInbound::Welcome>(*c));
  EXPECT_TRUE(relay.isOnline(pair.desktopPeerId));
}

// The TCP sockets bound to a local port, as "socket:[inode]" the way /proc/*/fd shows them.
std::set<std::string> socketsOnLocalPort(std::uint16_t port) {
  std::set<std::string> out;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // The columns are read by position, since the inode is the tenth one. The local address has
    // the form address:port in hexadecimal, so port 8080 appears as 1F90.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.find(':');
    // Matching the local port finds the listener and the links it accepted. The client's end of a
    // link has this port as its remote one and is left out.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
      out.insert("socket:[" + inode + "]");
  }
  return out;
}

// A child started while the relay runs inherits none of its sockets, so the port is free again
// after stop(); a port another socket holds is reported to the caller of restart().
TEST_F(RelayConnectionTest, RelaySocketsStayOutOfChildrenAndABusyPortIsReported) {
  auto c = connect();
  c->start();
  expectOpen(*c);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // After a fork in a process with several threads, the child may call only async-signal-safe
    // functions until exec. _exit is used for the same reason, and because it skips the exit
    // handlers and buffers copied from the parent.
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once exec has run the child holds exactly what it inherited.
  EXPECT_TRUE(waitUntil([&] {
    std::error_code error;
    // Until exec has run, this link still names the test program. The error code overload keeps a
    // failed read from throwing, and the wait simply goes on.
    const auto program = std::filesystem::read_symlink(
        std::filesystem::path("/proc") / std::to_string(child) / "exe", error);
    return program.filename() == "sleep";
  }));
  const auto relaySockets = socketsOnLocalPort(relay.port());
  ASSERT_GE(relaySockets.size(), 2u) << "the listener and the accepted link";
  std::size_t inherited = 0;
  const auto fds = std::filesystem::path("/proc") / std::to_string(child) / "fd";
  // The program's own start opens and closes files meanwhile: one gone before it is read was
  // not inherited.
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code gone;
    if (relaySockets.contains(std::filesystem::read_symlink(entry.path(), gone).string()))
      ++inherited;
  }
  relay.stop();
  std::string failure;
  // The child is still alive here, which is the point: a listener it had inherited would keep the
  // port taken.
  EXPECT_TRUE(relay.restart(&failure)) << failure;
  kill(child, SIGKILL);
  // Collects the exit status, so that the killed child does not remain as a zombie.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(inherited, 0u);

  relay.stop();
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1; // past the closed links' TIME_WAIT, as the relay itself binds
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(relay.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is needed, not just binding: on Linux two sockets that both set SO_REUSEADDR may
  // bind the same port as long as neither listens.
  ASSERT_EQ(::listen(squatter, 1), 0);
  EXPECT_FALSE(relay.restart(&failure));
  EXPECT_NE(failure.find("in use"), std::string::npos) << failure;
  ::close(squatter);
  // A failed restart leaves the relay usable, and it comes up on the same port once that is free.
  EXPECT_TRUE(relay.restart(&failure)) << failure;
}

TEST_F(RelayConnectionTest, MessageSizeLimit) {
  auto c = connect();
  c->start();
  expectOpen(*c);
  // The largest sealed frame fits.
  std::string largest = R"({"t":"msg","from":"x","d":")" + base64Encode(Bytes(368'640, 7)) + "\"}";
  ASSERT_TRUE(relay.sendText(pair.desktopPeerId, largest));
  auto msg = nextFrame<RelayInbound::Msg>(*c);
  ASSERT_TRUE(msg);
  // 368,640 bytes travel as 491,520 base64 characters, and the size after decoding shows that
  // nothing was cut off.
  EXPECT_EQ(msg->payload.size(), 368'640u);
  // Larger messages are skipped whole, the link stays and the next frame arrives; the warning
  // comes once per sender within a minute.
  pellmoor::testing::LogRecorder log;
  auto tooLarge = [](const char* from) {
    return std::string(R"({"t":"msg","from":")") + from + R"(","d":")" + std::string(2 << 20, 'x') +
           "\"}";
  };
  // The repeated "a" checks that the warning is held back, and "b" that this is done per sender:
  // three skipped messages, two warnings. The frame sent after each one proves that skipping stops
  // at the message's end.
  for (const char* from : {"a", "a", "b"}) {
    ASSERT_TRUE(relay.sendText(pair.desktopPeerId, tooLarge(from)));
    ASSERT_TRUE(relay.sendText(pair.desktopPeerId, largest));
    auto next = nextFrame<RelayInbound::Msg>(*c);
    ASSERT_TRUE(next) << from;
    EXPECT_EQ(next->payload.size(), 368'640u);
  }
  EXPECT_EQ(relay.upgradeTimes().size(), 1u);
  EXPECT_TRUE(relay.peerCloseCodes().empty());
  std::vector<std::string> senders;
  for (const auto& entry : log.entries())
    if (entry.message == "skipped a relay message over the size limit")
      for (const auto& field : entry.fields)
        if (field.name == "from") senders.push_back(field.value);
  EXPECT_EQ(senders, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RelayConnectionTest, PingsKeepAQuietLinkOpen) {
  RelayConnectionOptions options;
  options.tls = trusting(relay);
  options.idleTimeout = 400ms; // a ping after 200 ms without a frame
  auto c = connect(fast, std::nullopt, options);
  c->start();
  expectOpen(*c);
  // Nothing is sent for four idle periods; the answered pings keep the socket.
  EXPECT_EQ(c->events().waitPop(1600ms), std::nullopt);
  // At one ping per 200 ms of silence, about eight fit into the wait. Asking for three leaves room
  // for a slow machine.
  EXPECT_GE(relay.pingsReceived(), 3u);
  EXPECT_EQ(relay.upgradeTimes().size(), 1u);
  EXPECT_TRUE(relay.isOnline(pair.desktopPeerId));
}

TEST_F(RelayConnectionTest, UnansweredPingsAreALoss) {
  relay.setScript({.silentLinks = true});
  RelayConnectionOptions options;
  options.tls = trusting(relay);
  options.idleTimeout = 400ms;
  auto c = connect(fast, std::nullopt, options);
  c->start();
  expectOpen(*c);
  auto welcomed = std::chrono::steady_clock::now();
  // The relay reads nothing more, as over a half-open link: the socket is given up.
  EXPECT_TRUE(nextIs(*c, State::disconnected));
  // Only a lower bound, so a slow machine cannot fail it: the link must not be given up before the
  // first ping was due.
  EXPECT_GE(std::chrono::steady_clock::now() - welcomed, 200ms);
  ASSERT_TRUE(waitForPauses(1));
  // The welcome had arrived before the silence, so this loss counts from zero.
  EXPECT_DOUBLE_EQ(pausesSeen()[0], fast.delay(0));
  expectOpen(*c);
}

TEST(RelayEventQueueTest, KeepsTheNewestAndWakesTheOwner) {
  RelayEventQueue queue;
  int wakeups = 0;
  queue.setWakeup([&] { ++wakeups; });
  for (int i = 0; i < 1100; ++i) queue.push(RelayEvent{RelayInbound::Error{std::to_string(i), ""}});
  // The owner is woken for each push, including those that drop an older event to make room.
  EXPECT_EQ(wakeups, 1100);
  EXPECT_EQ(queue.size(), RelayEventQueue::capacity);
  EXPECT_EQ(queue.dropped(), 1100 - RelayEventQueue::capacity);
  // With 1100 pushed and 1024 kept, the oldest 76 are gone, codes 0 to 75, so 76 comes out first.
  EXPECT_EQ(queue.tryPop()->frame()->get<RelayInbound::Error>()->code, "76");
  auto rest = queue.takeAll();
  EXPECT_EQ(rest.size(), RelayEventQueue::capacity - 1);
  EXPECT_EQ(rest.back().frame()->get<RelayInbound::Error>()->code, "1099");
  EXPECT_EQ(queue.tryPop(), std::nullopt);
  EXPECT_EQ(queue.waitPop(std::chrono::milliseconds(1)), std::nullopt);
}

TEST_F(RelayConnectionTest, SlowReaderKeepsTheNewestEvents) {
  auto c = connect();
  std::atomic<std::size_t> pushes = 0;
  // Counts the pushes without taking events out, so the test knows when all have arrived while the
  // queue overflows.
  c->events().setWakeup([&] { ++pushes; });
  c->start();
  // The relay can only pass messages to a link it has registered, so sending waits for that.
  ASSERT_TRUE(relay.waitOnline(pair.desktopPeerId, true));
  constexpr int count = 1100;
  for (int i = 0; i < count; ++i)
    relay.sendText(pair.desktopPeerId, R"({"t":"error","code":")" + std::to_string(i) + "\"}");
  relay.sendText(pair.desktopPeerId, R"({"t":"error","code":"end"})");
  // connecting, connected, the welcome, the messages and the end: far more than the queue holds.
  ASSERT_TRUE(waitUntil([&] { return pushes.load() >= count + 4; }));
  auto events = c->events().takeAll();
  EXPECT_EQ(events.size(), RelayEventQueue::capacity);
  EXPECT_GE(c->events().dropped(), count + 4 - RelayEventQueue::capacity);
  auto isEnd = [](const RelayEvent& e) {
    return e.frame() && e.frame()->get<RelayInbound::Error>() &&
           e.frame()->get<RelayInbound::Error>()->code == "end";
  };
  // Reads on if the queue was emptied before the end message arrived, so the checks below do not
  // depend on that moment.
  while (events.empty() || !isEnd(events.back())) {
    auto e = nextEvent(*c);
    ASSERT_TRUE(e);
    events.push_back(*e);
  }
  // What is left is the newest stretch, in order, ending with the last message.
  std::vector<std::string> codes;
  for (const auto& e : events)
    if (e.frame() && e.frame()->get<RelayInbound::Error>()) {
      codes.push_back(e.frame()->get<RelayInbound::Error>()->code);
    } else {
      ADD_FAILURE() << "unexpected " << describe(e);
    }
  ASSERT_GE(codes.size(), RelayEventQueue::capacity - 3);
  EXPECT_EQ(codes.back(), "end");
  // The codes must run without a gap up to 1099. With 1024 codes including "end", the first is
  // 1100 - 1023 = 77: the 80 dropped events were the two states, the welcome and messages 0 to 76.
  for (std::size_t i = 0; i + 1 < codes.size(); ++i)
    EXPECT_EQ(codes[i], std::to_string(count - int(codes.size() - 1) + int(i)));
}

TEST_F(RelayConnectionTest, DestroyingCompletesPendingSends) {
  // Lives outside the block because completions may still run while the link is being destroyed.
  std::atomic<int> completions = 0;
  {
    auto c = connect();
    c->start();
    for (int i = 0; i < 200; ++i)
      c->send(RelayOutbound::Msg{"nobody", Bytes(1000, 1)},
              [&](std::error_code) { ++completions; });
  }
  // Read without waiting, so the destructor has to complete every send before it returns. Whether
  // a send succeeded is left open, as some may never have reached an open socket.
  EXPECT_EQ(completions.load(), 200);
}

} // namespace
} // namespace ossel
