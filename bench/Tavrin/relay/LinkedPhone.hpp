// One phone paired with the bridge through the test relay, its own link read on the benchmark's
// thread between turns of the main loop: for round trips timed without a reader thread.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Tavrin/relay/PhoneChat.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pellmoor::bench {

class LinkedPhone {
public:
  std::optional<ossel::DeviceSession> session;

  // Pairs the phone, connects `bridge` and the phone's link, and turns `loop` until the relay
  // has both online.
  LinkedPhone(test::TestRelay& relay, tavrin::RelayBridge& bridge, vantrel::ManualRunLoop& loop,
              const std::optional<ossel::TlsClientContext>& tls)
      : _pair(relay.addPair()), _device(relay.addDevice(_pair.pairId, "Phone")) {
    using namespace ossel;
    bridge.connect(tavrin::RemoteIdentity{*Url::parse(relay.baseUrl()),
                                          _pair.pairId,
                                          _pair.desktopToken,
                                          _desktop.raw(),
                                          std::nullopt,
                                          {{_device.deviceId, _key.publicKey()}},
                                          {}});
    RelayConnectionOptions linkOptions;
    linkOptions.tls = tls;
    _link.emplace(relay.baseUrl(), _device.deviceToken, Backoff{}, linkOptions);
    _link->start();
    session.emplace(_key, _desktop.publicKey(), _pair.pairId, PairingSecret::generate());
    while (!relay.isOnline(_pair.desktopPeerId) || !relay.isOnline(_device.deviceId))
      loop.runUntilIdle();
  }

  void post(const std::string& payload) {
    _link->send(ossel::RelayOutbound::Msg{_pair.desktopPeerId,
                                          ossel::Bytes(payload.begin(), payload.end())});
  }

  // The next message waiting on the link, opened; nothing once none is waiting.
  std::optional<ossel::Result<ossel::DeviceSession::Event, ossel::DeviceSessionFailure>> next() {
    while (auto event = _link->events().tryPop()) {
      const auto* frame = event->frame();
      const auto* msg = frame ? frame->get<ossel::RelayInbound::Msg>() : nullptr;
      if (!msg) continue;
      return session->receive(std::string_view(reinterpret_cast<const char*>(msg->payload.data()),
                                               msg->payload.size()));
    }
    return std::nullopt;
  }

private:
  test::TestRelayPair _pair;
  test::TestRelayDevice _device;
  const ossel::PrivateKey _desktop = ossel::PrivateKey::generate();
  const ossel::PrivateKey _key = ossel::PrivateKey::generate();
  std::optional<ossel::RelayConnection> _link;
};

} // namespace pellmoor::bench
