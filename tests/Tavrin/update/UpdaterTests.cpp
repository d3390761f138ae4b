#include "Tavrin/update/Updater.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <QSettings>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tavrin::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmoor::test::HttpsReply;
using Kind = Updater::State::Kind;

constexpr auto realTimeout = 20s;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _dir = pattern;
    _root = _dir / "opt" / "pellmoor";
    pellmoor::test::makeInstallRoot(_root, "1.0.0", "10");
    _defaults = std::make_unique<QSettings>(
        QString::fromStdString((_dir / "settings.ini").string()), QSettings::IniFormat);
    publishArchive("1.1.0", "11");
    serveManifest("1.1.0", "11");
  }
  void TearDown() override {
    _updater.reset();
    fs::remove_all(_dir);
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.manifestURL = _server.url("/manifest.json");
    s.publicKeyPem = _key.publicKeyPem;
    s.installRoot = _root;
    s.cachesFolder = _dir / "cache";
    s.tls.extraCertificateAuthorityPem = _server.authorityPem();
    s.downloadIdleTimeout = 20s;
    s.bootClock = [this] { return _loop.now().time_since_epoch(); };
    return s;
  }

  Updater& make(UpdaterSettings s) {
    _updater = std::make_unique<Updater>(_loop, *_defaults, std::move(s));
    _updater->setObserver([this] { ++_notifications; });
    return *_updater;
  }
  Updater& make() { return make(settings()); }

  void publishArchive(const char* version, const char* build) {
    fs::path archive = _dir / "served.tar.zst";
    pellmoor::test::writeTarZst(archive, pellmoor::test::packageEntries(version, build));
    _archive = readFile(archive);
    _digest = *UpdateInstaller::sha256Hex(archive);
    _server.setReply("/pellmoor.tar.zst", HttpsReply::text(200, _archive));
  }

  void serveManifest(const char* version, const char* build, std::string extra = {},
                     std::string digest = {}) {
    if (digest.empty()) digest = _digest;
    auto parsed = AppVersion::parse(version);
    std::string signature =
        parsed ? _key.sign(releaseSignedText(*parsed, std::stoll(build), digest)) : "";
    std::string json = R"({"version":")" + std::string(version) + R"(","build":")" + build +
                       R"(","url":")" + _server.url("/pellmoor.tar.zst") + R"(","sha256":")" +
                       digest + R"(","size":)" + std::to_string(_archive.size()) +
                       R"(,"signature":")" + signature + "\"" + extra + "}";
    _server.setReply("/manifest.json", HttpsReply::text(200, json));
  }

  std::size_t manifestRequests() const { return _server.requestCount("/manifest.json"); }

  // Runs posted results until no check is out.
  void settle() {
    ASSERT_TRUE(_loop.runUntil([&] { return !_updater->isCheckInFlight(); }, realTimeout));
  }
  void check(Updater::CheckOrigin origin) {
    _updater->checkForUpdates(origin);
    settle();
  }
  void waitForState(Kind kind) {
    ASSERT_TRUE(_loop.runUntil([&] { return _updater->state().kind == kind; }, realTimeout))
        << static_cast<int>(_updater->state().kind);
  }

  fs::path _dir;
  fs::path _root;
  std::string _archive;
  std::string _digest;
  pellmoor::test::SigningKey _key = pellmoor::test::SigningKey::make();
  pellmoor::test::TestHttpsServer _server;
  vantrel::ManualRunLoop _loop;
  std::unique_ptr<QSettings> _defaults;
  std::unique_ptr<Updater> _updater;
  int _notifications = 0;
};

TEST_F(UpdaterTest, WithoutAddressOrKeyNothingIsChecked) {
  struct Case {
    const char* name;
    std::string url;
    bool keepKey;
  };
  const std::vector<Case> cases{
      {"no address", "", true},
      {"plain http", "http://127.0.0.1/manifest.json", true},
      {"no key", _server.url("/manifest.json"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.manifestURL = c.url;
    if (!c.keepKey) s.publicKeyPem.clear();
    Updater& updater = make(s);
    updater.start();
    _loop.runUntilIdle();
    _loop.advance(7h);
    EXPECT_EQ(manifestRequests(), 0u);
    updater.checkForUpdates(Updater::CheckOrigin::user);
    EXPECT_EQ(updater.state().kind, Kind::failed);
    EXPECT_EQ(updater.state().text, "Updates are not configured for this build.");
  }
}

TEST_F(UpdaterTest, UserCheckShowsTheSheetEvenWhenUpToDate) {
  serveManifest("1.0.0", "10");
  Updater& updater = make();
  updater.checkForUpdates(Updater::CheckOrigin::user);
  EXPECT_EQ(updater.state().kind, Kind::checking);
  settle();
  EXPECT_EQ(updater.state().kind, Kind::upToDate);
  EXPECT_TRUE(updater.isSheetPresented());
  auto requests = _server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(updater.installed(), (InstalledApp{{1, 0, 0}, 10}));
}

TEST_F(UpdaterTest, PeriodicChecksOfferAReleaseOnceAndHonourASkip) {
  Updater& updater = make();
  updater.start();
  settle();
  ASSERT_EQ(updater.state().kind, Kind::available);
  EXPECT_EQ(updater.state().release->version, (AppVersion{1, 1, 0}));
  EXPECT_TRUE(updater.isSheetPresented());
  updater.setSheetPresented(false);
  updater.start();
  _loop.advance(5h + 58min);
  EXPECT_EQ(manifestRequests(), 1u);

  // Six hours on: the same release again leaves the sheet closed.
  _loop.advance(3min);
  settle();
  EXPECT_EQ(manifestRequests(), 2u);
  EXPECT_EQ(updater.state().kind, Kind::available);
  EXPECT_FALSE(updater.isSheetPresented());

  // A different build of it is a new offer.
  publishArchive("1.1.0", "12");
  serveManifest("1.1.0", "12");
  _loop.advance(6h + 1min);
  settle();
  EXPECT_EQ(updater.state().release->build, 12);
  EXPECT_TRUE(updater.isSheetPresented());

  updater.skip(*updater.state().release);
  EXPECT_EQ(_defaults->value("updateSkippedVersion").toString(), "1.1.0");
  EXPECT_EQ(updater.state().kind, Kind::upToDate);
  EXPECT_FALSE(updater.isSheetPresented());
  _loop.advance(6h + 1min);
  settle();
  EXPECT_EQ(manifestRequests(), 4u);
  EXPECT_EQ(updater.state().kind, Kind::upToDate);
  EXPECT_FALSE(updater.isSheetPresented());

  // The user asking offers it again; a required release ignores the skip.
  check(Updater::CheckOrigin::user);
  EXPECT_EQ(updater.state().kind, Kind::available);
  EXPECT_TRUE(updater.isSheetPresented());
  updater.setSheetPresented(false);
  serveManifest("1.1.0", "12", R"(,"minimumVersion":"1.1.0")");
  check(Updater::CheckOrigin::background);
  EXPECT_EQ(updater.state().kind, Kind::required);
  EXPECT_TRUE(updater.isSheetPresented());
}

TEST_F(UpdaterTest, FailedChecksTellOnlyTheUser) {
  struct Case {
    const char* name;
    HttpsReply reply;
    const char* userTextStart;
  };
  const std::vector<Case> cases{
      {"not modified", HttpsReply::text(304, ""), "Couldn't check for updates: "},
      {"server error", HttpsReply::text(500, "oops"), "Couldn't check for updates: "},
      {"not JSON", HttpsReply::text(200, "<html>"), "Couldn't check for updates: "},
      {"numeric build",
       HttpsReply::text(200, R"({"version":"1.1.0","build":11,"url":"u","sha256":"s","size":1})"),
       "Couldn't check for updates: "},
      {"over one mebibyte", HttpsReply::text(200, std::string(1024 * 1024 + 1, ' ')),
       "Couldn't check for updates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _server.setReply("/manifest.json", c.reply);
    Updater& updater = make();
    check(Updater::CheckOrigin::background);
    EXPECT_EQ(updater.state().kind, Kind::idle);
    check(Updater::CheckOrigin::user);
    EXPECT_EQ(updater.state().kind, Kind::failed);
    EXPECT_TRUE(updater.state().text.starts_with(c.userTextStart)) << updater.state().text;
    EXPECT_FALSE(updater.isSheetPresented());
  }

  serveManifest("1.1.0", "11", {}, std::string(63, 'a'));
  Updater& updater = make();
  check(Updater::CheckOrigin::background);
  EXPECT_EQ(updater.state().kind, Kind::idle);
  check(Updater::CheckOrigin::user);
  EXPECT_EQ(updater.state().text, "The update information looks wrong (bad checksum).");
}

TEST_F(UpdaterTest, InstallsAndHandsOverForTheRestart) {
  Updater& updater = make();
  std::vector<fs::path> restarts;
  updater.setInstalledHandler([&](const fs::path& root) { restarts.push_back(root); });
  check(Updater::CheckOrigin::user);
  ASSERT_EQ(updater.state().kind, Kind::available);
  Release release = *updater.state().release;
  updater.install(release);
  EXPECT_EQ(updater.state().kind, Kind::downloading);
  EXPECT_EQ(updater.state().progress, 0.0);
  waitForState(Kind::restarting);
  EXPECT_EQ(updater.state().release, release);
  EXPECT_FALSE(updater.isSheetPresented());
  EXPECT_EQ(restarts, std::vector<fs::path>{_root});
  EXPECT_EQ(InstalledApp::readFromRoot(_root), (InstalledApp{{1, 1, 0}, 11}));
  EXPECT_TRUE(fs::is_empty(_dir / "cache" / "updates"));
}

TEST_F(UpdaterTest, FailedInstallOfARequiredReleaseKeepsItsSheet) {
  _server.setReply("/pellmoor.tar.zst", HttpsReply::text(404, ""));
  for (bool required : {false, true}) {
    SCOPED_TRACE(required);
    serveManifest("1.1.0", "11", required ? R"(,"minimumVersion":"1.1.0")" : "");
    Updater& updater = make();
    check(Updater::CheckOrigin::user);
    Release release = *updater.state().release;
    updater.install(release);
    ASSERT_TRUE(_loop.runUntil([&] { return !updater.state().isBusy(); }, realTimeout));
    const std::string text = "Download failed: HTTP 404";
    if (required) {
      EXPECT_EQ(updater.state().kind, Kind::required);
      EXPECT_EQ(updater.lastInstallError(), text);
      EXPECT_TRUE(updater.isSheetPresented());
    } else {
      EXPECT_EQ(updater.state().kind, Kind::failed);
      EXPECT_EQ(updater.state().text, text);
      EXPECT_FALSE(updater.lastInstallError());
    }
  }
  EXPECT_TRUE(fs::is_empty(_dir / "cache" / "updates"));
}

TEST_F(UpdaterTest, ABuildTreeCannotInstall) {
  auto s = settings();
  s.installRoot.reset();
  Updater& updater = make(s);
  check(Updater::CheckOrigin::user);
  updater.install(*updater.state().release);
  EXPECT_EQ(updater.state().kind, Kind::failed);
  EXPECT_TRUE(updater.state().text.starts_with("Install failed: ")) << updater.state().text;
  EXPECT_EQ(_server.requestCount("/pellmoor.tar.zst"), 0u);
}

TEST_F(UpdaterTest, WhileBusyChecksAndInstallsChangeNothing) {
  HttpsReply stalled = HttpsReply::text(200, _archive);
  stalled.truncateAfter = _archive.size() / 2;
  stalled.stall = true;
  _server.setReply("/pellmoor.tar.zst", stalled);
  serveManifest("1.2.0", "12"); // a check landing mid-download would offer this one
  Updater& updater = make();
  check(Updater::CheckOrigin::user);
  Release release = *updater.state().release;

  // A check goes out, then the install starts before its answer is applied.
  serveManifest("1.3.0", "13");
  updater.checkForUpdates(Updater::CheckOrigin::user);
  updater.install(release);
  settle();
  ASSERT_TRUE(_loop.runUntil([&] { return updater.state().progress > 0; }, realTimeout));
  EXPECT_EQ(updater.state().kind, Kind::downloading);
  EXPECT_EQ(updater.state().release, release);

  const std::size_t requests = manifestRequests();
  updater.checkForUpdates(Updater::CheckOrigin::user);
  updater.checkForUpdates(Updater::CheckOrigin::background);
  updater.install(release);
  _loop.runUntilIdle();
  EXPECT_EQ(manifestRequests(), requests);
  EXPECT_EQ(_server.requestCount("/pellmoor.tar.zst"), 1u);
  EXPECT_EQ(updater.state().kind, Kind::downloading);
  // Destroying the updater cancels the stalled download.
}

} // namespace
} // namespace tavrin::update
