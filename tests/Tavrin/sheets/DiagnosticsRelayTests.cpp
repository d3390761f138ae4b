// The diagnostics pane's relay rows from a real bridge paired with a test phone on the TLS test
// relay, with the secret store on a private keyring.
#include "Tavrin/sheets/DiagnosticsRows.hpp"
#include "tests/Tavrin/relay/BridgeTestSupport.hpp"

namespace tavrin::bridgetest {
namespace {

using sheets::diagnostics::CheckRow;

class DiagnosticsRelay : public BridgeFixture {
protected:
  std::vector<CheckRow> rows() { return sheets::diagnostics::relayRows(*bridge, defaults); }
};

TEST_F(DiagnosticsRelay, StatusAddressDevicesAndTheLastError) {
  defaults.remove(RelayBridge::relayURLKey);
  bridge = makeBridge();
  bridge->start();
  EXPECT_EQ(rows(), (std::vector<CheckRow>{{"Relay", "Not paired · ", false, {}}}));
  EXPECT_EQ(sheets::diagnostics::relayError(*bridge), std::nullopt);

  defaults.setString(RelayBridge::relayURLKey, relay.baseUrl());
  auto phone = pairedPhone("Ana's\nphone\u200b");
  bool refreshed = false;
  bridge->pairing().refreshDevices([&] { refreshed = true; });
  ASSERT_TRUE(until([&] { return refreshed; }, {phone.get()}));
  const std::string relayDetail = "Connected · " + RelayBridge::usableRelayURL(relay.baseUrl());
  EXPECT_EQ(rows(), (std::vector<CheckRow>{{"Relay", relayDetail, true, {}},
                                           {"Ana's phone", "Online", true, phone->id()}}));

  // The relay's list says offline while the phone's presence says online; an unnamed device
  // shows its id.
  const std::string pairId = bridge->identity()->pairId;
  relay.setRestReply("/v1/pairs/" + pairId + "/devices", 200,
                     R"({"devices":[{"deviceId":")" + phone->id() +
                         R"(","deviceName":"Ana's phone","online":false},)" +
                         R"({"deviceId":"old-1","deviceName":" \u200b ","online":false}]})");
  refreshed = false;
  bridge->pairing().refreshDevices([&] { refreshed = true; });
  ASSERT_TRUE(until([&] { return refreshed; }, {phone.get()}));
  ASSERT_TRUE(bridge->onlineDevices().contains(phone->id()));
  EXPECT_EQ(rows(), (std::vector<CheckRow>{{"Relay", relayDetail, true, {}},
                                           {"Ana's phone", "Online", true, phone->id()},
                                           {"old-1", "Offline", false, "old-1"}}));

  bridge->setError("The relay refused.\nTry again.");
  EXPECT_EQ(sheets::diagnostics::relayError(*bridge), "The relay refused. Try again.");
}

} // namespace
} // namespace tavrin::bridgetest
