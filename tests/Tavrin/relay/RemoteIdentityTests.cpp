// RemoteIdentity: the stored JSON (golden form, the optional window, extra keys, the date form),
// equality, the pairing payload, and this computer's name.
#include "Ossel/transport/ReferenceDate.hpp"
#include "Tavrin/relay/RemoteIdentity.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace ossel;

// Checks that a RemoteIdentity survives being stored as JSON, and what a stored text must contain
// to be read back. Most tests start from sample(), change one part, and then compare values or
// expect decoding to fail. The pairing test swaps the filler private key for a generated one,
// because the payload carries the matching public key. The last two tests cover computerName, read
// from a small file, and the names under which RemoteIdentityStore keeps its secret.
Bytes filled(std::uint8_t value, std::size_t count = 32) {
  return Bytes(count, value);
}

// Every field set here has a value, and each key is filled with a different byte, so two fields
// swapped in the JSON would show. The expiry of 1000.5 has an exact binary form and prints without
// rounding.
RemoteIdentity sample() {
  RemoteIdentity identity;
  identity.relay = *Url::parse("https://relay.example:8443");
  identity.pairId = "pair-1";
  identity.desktopToken = "token";
  identity.desktopPrivateKey = SecretBytes(filled(1));
  identity.pairingWindow =
      PairingWindow{SecretBytes(filled(2)), *ReferenceDate::fromSeconds(1000.5)};
  identity.pinnedDevices = {{"dev-a", filled(3)}};
  identity.revokedKeys = {filled(4)};
  return identity;
}

// These follow the fill bytes in sample(): private key, window secret, pinned device and revoked
// key. Change them together.
const std::string b1 = base64Encode(filled(1)), b2 = base64Encode(filled(2)),
                  b3 = base64Encode(filled(3)), b4 = base64Encode(filled(4));

TEST(RemoteIdentityTest, GoldenJSONAndBack) {
  // Keys come out in alphabetical order and slashes are escaped. The desktop key and token are
  // stored as macPrivateKey and macToken, so renaming them in the JSON would leave stored
  // identities unreadable.
  const std::string golden = R"({"macPrivateKey":")" + b1 +
                             R"(","macToken":"token","pairId":"pair-1","pairingWindow":)"
                             R"({"expiresAt":1000.5,"secret":")" +
                             b2 + R"("},"pinnedDevices":{"dev-a":")" + b3 +
                             R"("},"relay":"https:\/\/relay.example:8443","revokedKeys":[")" + b4 +
                             R"("]})";
  EXPECT_EQ(*wire::encode(sample()), golden);
  EXPECT_EQ(*wire::decode<RemoteIdentity>(golden), sample());
}

TEST(RemoteIdentityTest, WindowMayBeAbsentOrNullAndExtraKeysAreDropped) {
  RemoteIdentity closed = sample();
  closed.pairingWindow.reset();
  // The slashes in the relay address are not escaped here, so this also shows that both spellings
  // are read.
  const std::string rest = R"("macPrivateKey":")" + b1 +
                           R"(","macToken":"token","pairId":"pair-1","pinnedDevices":{"dev-a":")" +
                           b3 + R"("},"relay":"https://relay.example:8443","revokedKeys":[")" + b4 +
                           R"("])";
  for (const std::string& text :
       {"{" + rest + "}", "{" + rest + R"(,"pairingWindow":null})", "{" + rest + R"(,"x":[1]})"}) {
    auto read = wire::decode<RemoteIdentity>(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, closed);
    const std::string written = *wire::encode(*read);
    // A closed window is written by leaving its key out, not as null, though null is accepted on
    // reading.
    EXPECT_EQ(written.find("pairingWindow"), std::string::npos);
    EXPECT_EQ(written.find("\"x\""), std::string::npos);
  }
}

TEST(RemoteIdentityTest, MissingKeysAndTextDatesDoNotDecode) {
  const Json full = Json::parse(*wire::encode(sample()));
  // One key is removed at a time from a text that otherwise decodes, so a failure has a single
  // cause. The window is not in the list because it may be absent.
  for (const char* key :
       {"relay", "pairId", "macToken", "macPrivateKey", "pinnedDevices", "revokedKeys"}) {
    Json broken = full;
    broken.erase(key);
    EXPECT_FALSE(wire::decode<RemoteIdentity>(broken.dump()).ok()) << key;
  }
  Json isoDate = full;
  isoDate["pairingWindow"]["expiresAt"] = "2026-01-01T00:00:00Z";
  EXPECT_FALSE(wire::decode<RemoteIdentity>(isoDate.dump()).ok());
  Json badKey = full;
  badKey["pinnedDevices"]["dev-a"] = "%%%";
  EXPECT_FALSE(wire::decode<RemoteIdentity>(badKey.dump()).ok());
}

TEST(RemoteIdentityTest, AWindowSurvivesTheStoredDateForm) {
  RemoteIdentity identity = sample();
  // The date is stored as a number of seconds. For present-day dates a double resolves roughly a
  // tenth of a microsecond, so finer clock digits would be lost and the comparison could fail;
  // rounding down to microseconds avoids that.
  identity.pairingWindow->expiresAt = std::chrono::floor<std::chrono::microseconds>(
      std::chrono::system_clock::now() + std::chrono::seconds(600));
  EXPECT_EQ(*wire::decode<RemoteIdentity>(*wire::encode(identity)), identity);
}

TEST(RemoteIdentityTest, RevokedKeysCompareInOrder) {
  RemoteIdentity a = sample(), b = sample();
  // The same two keys in the opposite order make the identities unequal.
  a.revokedKeys = {filled(4), filled(5)};
  b.revokedKeys = {filled(5), filled(4)};
  EXPECT_NE(a, b);
}

TEST(RemoteIdentityTest, PairingPayloadCarriesThePublicHalfAndTheWindowSecret) {
  RemoteIdentity identity = sample();
  // A real key pair gives a known public half to compare with the one the payload works out from
  // the private key.
  const PrivateKey key = PrivateKey::generate();
  identity.desktopPrivateKey = key.raw();
  auto qr = identity.pairingQR("CODE", *identity.pairingWindow);
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr->desktopKey(), key.publicKey());
  EXPECT_EQ(qr->secret(), identity.pairingWindow->secret);
  EXPECT_EQ(qr->code(), "CODE");
  auto decoded = PairingQR::decode(qr->encoded());
  EXPECT_TRUE(decoded.ok());

  // A key of 31 bytes is one short of the needed 32, and pairingQR reports an error instead of
  // making a payload.
  identity.desktopPrivateKey = SecretBytes(filled(1, 31));
  EXPECT_FALSE(identity.pairingQR("CODE", *identity.pairingWindow).ok());
}

TEST(ComputerNameTest, PrettyHostnameElseTheHostName) {
  pellmoor::testing::TemporaryFolder folder;
  const auto file = folder.path() / "machine-info";
  // In the file the value reads "Ada's \"Desk\"": the outer quotes are removed, the escaped inner
  // ones kept, and the key is found although it is not on the first line.
  std::ofstream(file) << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Desk\\\"\"\n";
  EXPECT_EQ(computerName(file.string()), "Ada's \"Desk\"");
  // The temporary stream empties the file and closes it at the end of the statement, so the text
  // is on disk before it is read. An empty name counts as none.
  std::ofstream(file) << "PRETTY_HOSTNAME=\n";
  char host[256] = {};
  // The last byte is held back and the array starts zeroed, so the name ends properly even if it
  // had to be cut.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(computerName(file.string()), std::string(host).empty() ? "Computer" : host);
  EXPECT_EQ(computerName((folder.path() / "missing").string()),
            std::string(host).empty() ? "Computer" : host);
}

TEST(RemoteIdentityStoreTest, TestsUseTheirOwnService) {
  EXPECT_EQ(RemoteIdentityStore::standard(false).secretStore.service(), "org.pellmoor.relay");
  EXPECT_EQ(RemoteIdentityStore::standard(true).secretStore.service(), "org.pellmoor.relay.tests");
  // The key does not differ for tests, so the service name alone keeps their entries apart.
  EXPECT_EQ(RemoteIdentityStore::standard(true).key, "remote-identity");
}

} // namespace
} // namespace tavrin
