// The pairing sheet's and the phone folders pane's rules as tables: which typed addresses name
// this computer, when a code may be asked for, the expiry line, device rows and their dots,
// the QR code's size limit, and chosen folders as stored.
#include "Tavrin/sheets/PairingRules.hpp"
#include "Tavrin/sheets/RemoteFolders.hpp"

#include <gtest/gtest.h>

namespace tavrin::sheets {
namespace {

TEST(PairingRules, LocalhostAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080", true},
      {"https://LOCALHOST/relay", true},
      {"https://LocalHost:443", true},
      {"http://127.0.0.1:9000", true},
      {"http://[::1]:8080", true},
      {"https://user@localhost", true},
      {"https://relay.example.com", false},
      {"https://localhost.example.com", false},
      {"https://127.0.0.2", false},
      {"relay.example.com", false}, // no scheme: no host
      {"localhost", false},
      {"localhost:8080", false},
      {"", false},
      {"https://local host", false}, // does not parse
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isLocalhostRelay(text), expected);
  }
}

TEST(PairingRules, ACodeNeedsAnAddressAndNoRunningRequest) {
  struct Case {
    const char* field;
    bool working;
    bool allowed;
  };
  const Case cases[] = {
      {"", false, false},       {"   ", false, false},
      {" \t \t", false, false}, {" https://relay.example.com ", false, true},
      {"x", false, true},       {"https://relay.example.com", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(canRequestCode(c.field, c.working), c.allowed);
  }
}

TEST(PairingRules, ExpiryLineShowsTheRelaysTextCut) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-06-01T12:34:56Z", "Single use \u00b7 expires 2025-06-01 12:34"},
      {"2025-06-01T12:34:56.789Z", "Single use \u00b7 expires 2025-06-01 12:34"},
      {"2025-06-01T12:34:56+09:00", "Single use \u00b7 expires 2025-06-01 12:34"},
      {"2025-06-01", "Single use \u00b7 expires 2025-06-01"},
      {"", "Single use \u00b7 expires "},
      // Sixteen characters, not bytes; a line break from the relay does not break the line.
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"
       "\u00e4\u00e4",
       "Single use \u00b7 expires \u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"
       "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"},
      {"2025-06-01\n12:34:56Z", "Single use \u00b7 expires 2025-06-01 12:34"},
      {"2025\x1b[2J-06", "Single use \u00b7 expires 2025[2J-06"},
  };
  for (const auto& [stamp, line] : cases) {
    SCOPED_TRACE(stamp);
    EXPECT_EQ(expiryLine(stamp), line);
  }
}

TEST(PairingRules, DeviceRowsTakeOnlineFromPresenceAndShowSafeNames) {
  // d2's record says online, the relay's presence does not.
  const std::vector<ossel::RelayDevice> devices{
      {"d1", "Ann's phone", false}, {"d2", "Stale flag", true}, {"d3", "evil\u202Egnp.exe", false},
      {"d4", "two\nlines", false},  {"d5", "\u200B\t ", false}, {"d6", std::string(60, 'n'), false},
  };
  const auto rows = pairingDeviceRows(devices, {"d1", "d5", "gone"});
  const std::vector<PairingDeviceRow> expected{
      {"d1", "Ann's phone", true}, {"d2", "Stale flag", false}, {"d3", "evilgnp.exe", false},
      {"d4", "two lines", false},  {"d5", "d5", true},          {"d6", std::string(40, 'n'), false},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(pairingDeviceRows({}, {"d1"}).empty());
}

TEST(PairingRules, QRCodesGrowWithTheTextAndHaveALimit) {
  const auto small = qrModules("hi");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 21);
  EXPECT_EQ(small->dark.size(), 21u * 21u);
  // The finder pattern's dark corner.
  EXPECT_TRUE(small->at(0, 0));
  EXPECT_FALSE(small->at(7, 7));
  const auto payload = qrModules(std::string(300, 'x') + "\u6771\u4eac");
  ASSERT_TRUE(payload);
  EXPECT_GT(payload->width, small->width);
  EXPECT_EQ((payload->width - 17) % 4, 0);
  // Beyond what byte mode holds at level M: no code, the sheet shows its placeholder.
  EXPECT_FALSE(qrModules(std::string(2400, 'x')));
}

TEST(RemoteFolders, ChosenFoldersAsStored) {
  struct Case {
    const char* path;
    const char* stored;
  };
  const Case cases[] = {
      {"/home/ann", "~"},
      {"/home/ann/src/app", "~/src/app"},
      {"/home/ann2", "/home/ann2"}, // same letters, not below
      {"/home/annex/x", "/home/annex/x"},
      {"/srv/data", "/srv/data"},
      {"/data/ann", "~"}, // the canonical home
      {"/data/ann/music", "~/music"},
      {"/data/ann-old", "/data/ann-old"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(abbreviateFolder(c.path, "/home/ann", "/data/ann"), c.stored);
  }
  EXPECT_EQ(abbreviateFolder("/x", "", ""), "/x");
}

} // namespace
} // namespace tavrin::sheets
