// A relay service for tests and benchmarks, on 127.0.0.1 over plain HTTP or TLS: the REST
// interface (pairs, codes with expiry, claims, devices with online flags, revoke and delete, push
// and activity tokens) and one websocket per peer at "/v1/ws" (welcome, presence, msg forwarding,
// notify and activity recorded). Everything lives in memory. It can be scripted to refuse the
// upgrade, close with a code before or after the welcome, send raw messages, stall, hold a peer's
// frames, and stop and restart on the same port (its pairs and tokens survive a restart).
//
// Threads: the relay runs on its own I/O thread; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellmoor::test {

struct TestRelayOptions {
  bool tls = true;
  // Names and addresses the TLS certificate is valid for.
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipAddresses{"127.0.0.1"};
  std::chrono::milliseconds codeLifetime{600'000};
};

// How the relay treats new websocket upgrades and REST requests from now on.
struct TestRelayScript {
  // Answer every upgrade with this status.
  std::optional<int> refuseUpgrade = std::nullopt;
  // Accept the upgrade, then close with this code before the welcome.
  std::optional<std::uint16_t> closeBeforeWelcome = std::nullopt;
  // Send the welcome, then close with this code.
  std::optional<std::uint16_t> closeAfterWelcome = std::nullopt;
  bool stallUpgrades = false; // read the upgrade request, never answer
  // Send the welcome, then never read again, so pings go unanswered: a half-open link.
  bool silentLinks = false;
  bool stallRest = false; // read REST requests, never answer
};

struct TestRelayPair {
  std::string pairId;
  std::string desktopToken;
  std::string desktopPeerId;
  std::string pairingCode;
};

struct TestRelayDevice {
  std::string deviceId; // also its peer id
  std::string deviceToken;
};

// A frame a peer sent that the relay keeps (notify, activity), or a REST request it served.
struct TestRelayRecord {
  std::string peerId;
  std::string json;
};

struct TestRelayRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
};

class TestRelay {
public:
  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port>" ("http://" without TLS).
  std::string baseUrl(std::string_view host = "127.0.0.1") const;
  // The authority that signed the relay's certificate, for the client's extra trust.
  const std::string& authorityPem() const;

  // Closes the listener and drops every connection at once, as a crash would.
  void stop();
  // Listens again on the same port; false (with the reason in `failure`) when it cannot.
  bool restart(std::string* failure = nullptr);
  // The pairs the relay holds.
  std::vector<std::string> pairIds() const;

  // Set-up without going through REST.
  TestRelayPair addPair(const std::string& desktopName = "Test Computer");
  TestRelayDevice addDevice(const std::string& pairId, const std::string& deviceName = "Phone");

  void setScript(TestRelayScript script);
  // Answers a REST path (the target without its query) with this status and body from now on.
  void setRestReply(const std::string& path, int status, std::string body);

  // To an online peer; false when it holds no websocket.
  bool sendText(const std::string& peerId, std::string text);
  bool sendBinary(const std::string& peerId, std::string bytes);
  bool closePeer(const std::string& peerId, std::uint16_t code);
  // Stops reading what the peer sends, or starts again: its frames wait in the socket, so the
  // peer's writes stall once the buffers are full. False when it holds no websocket.
  bool holdFrames(const std::string& peerId, bool held);

  bool isOnline(const std::string& peerId) const;
  bool waitOnline(const std::string& peerId, bool online,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // When each websocket upgrade request arrived, and when each websocket ended.
  std::vector<std::chrono::steady_clock::time_point> upgradeTimes() const;
  std::vector<std::chrono::steady_clock::time_point> closeTimes() const;
  std::vector<TestRelayRecord> notifies() const;
  std::vector<TestRelayRecord> activities() const;
  std::vector<TestRelayRequest> restRequests() const;
  // How many msg frames from peers were forwarded or refused so far.
  std::size_t messagesRouted() const;
  // The codes of the close frames peers sent, in order.
  std::vector<std::uint16_t> peerCloseCodes() const;
  // How many websocket pings the relay's links have read (and answered) so far.
  std::size_t pingsReceived() const;

  struct State;

private:
  std::shared_ptr<State> _state;
};

} // namespace pellmoor::test
