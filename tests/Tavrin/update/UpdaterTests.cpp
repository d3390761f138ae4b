#include "UpdaterTestSupport.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/Wait.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace tavrin::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pellmoor::test::HttpsReply;
using Kind = Updater::State::Kind;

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
  // The sheet shows the check under way at once, not only its outcome.
  EXPECT_EQ(updater.state().kind, Kind::checking);
  EXPECT_TRUE(updater.isSheetPresented());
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
  EXPECT_EQ(_defaults->string("updateSkippedVersion"), "1.1.0");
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

TEST_F(UpdaterTest, FailedChecksAreShownOnlyToTheUser) {
  const std::string unsigned_ = "The update information is not signed by Pellmoor's developer.";
  struct Case {
    const char* name;
    HttpsReply reply;
    std::string userText;
  };
  const std::vector<Case> cases{
      {"not modified", HttpsReply::text(304, ""),
       "Couldn't check for updates: the server answered HTTP 304."},
      {"server error", HttpsReply::text(500, "oops"),
       "Couldn't check for updates: the server answered HTTP 500."},
      {"not JSON", HttpsReply::text(200, "<html>"), unsigned_},
      {"over one mebibyte", HttpsReply::text(200, std::string(1024 * 1024 + 1, ' ')),
       "Couldn't check for updates: the update information is larger than 1 MiB."},
      {"signed but with a bad checksum",
       HttpsReply::text(200,
                        _key.signManifest(manifestJson("1.1.0", "11", {}, std::string(63, 'a')))),
       "The update information looks wrong (bad checksum)."},
      {"signed but with a numeric build",
       HttpsReply::text(200, _key.signManifest(R"({"version":"1.1.0","build":11,"url":"u",)"
                                               R"("sha256":"s","size":1})")),
       "Couldn't check for updates: the update information could not be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _server.setReply("/manifest.json", c.reply);
    Updater& updater = make();
    check(Updater::CheckOrigin::background);
    EXPECT_EQ(updater.state().kind, Kind::idle);
    EXPECT_FALSE(updater.isSheetPresented());
    check(Updater::CheckOrigin::user);
    EXPECT_EQ(updater.state().kind, Kind::failed);
    EXPECT_EQ(updater.state().text, c.userText);
    EXPECT_TRUE(updater.isSheetPresented());
  }

  // The server down: the connection is refused.
  auto s = settings();
  s.manifestURL = "https://127.0.0.1:1/manifest.json";
  Updater& updater = make(s);
  check(Updater::CheckOrigin::user);
  EXPECT_EQ(updater.state().kind, Kind::failed);
  EXPECT_TRUE(updater.state().text.starts_with("Couldn't check for updates: connecting: "))
      << updater.state().text;
  EXPECT_TRUE(updater.isSheetPresented());
}

// A server that answers every read, one byte at a time, passes any per-read limit; the
// check's own deadline ends it with the sheet saying so, and Retry (a second user check)
// starts afresh.
TEST_F(UpdaterTest, ATricklingServerMeetsTheCheckDeadline) {
  const std::string manifest = _key.signManifest(manifestJson("1.1.0", "11"));
  HttpsReply trickled = HttpsReply::text(200, manifest);
  trickled.trickle = 100ms;
  _server.setReply("/manifest.json", trickled);
  auto s = settings();
  s.checkDeadline = 2s;
  Updater& updater = make(s);
  const auto started = std::chrono::steady_clock::now();
  check(Updater::CheckOrigin::user);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(updater.state().kind, Kind::failed);
  EXPECT_EQ(updater.state().text, "The update server did not answer in time.");
  EXPECT_TRUE(updater.isSheetPresented());

  serveRawManifest(manifest);
  check(Updater::CheckOrigin::user);
  EXPECT_EQ(updater.state().kind, Kind::available);
}

// A second "Check for Updates…" while the first still waits replaces it: the new request
// answers at once and the old one's late result is never applied.
TEST_F(UpdaterTest, ASecondUserCheckRestartsAStalledOne) {
  HttpsReply trickled = HttpsReply::text(200, _key.signManifest(manifestJson("1.1.0", "11")));
  trickled.trickle = 100ms;
  _server.setReply("/manifest.json", trickled);
  Updater& updater = make();
  updater.checkForUpdates(Updater::CheckOrigin::user);
  ASSERT_TRUE(pellmoor::testing::waitUntil([&] { return manifestRequests() == 1; }, realTimeout));
  serveManifest("1.0.0", "10");
  const auto started = std::chrono::steady_clock::now();
  check(Updater::CheckOrigin::user);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(manifestRequests(), 2u);
  EXPECT_EQ(updater.state().kind, Kind::upToDate);
}

// The download has the same shape: a trickle falls under the rate floor, the failed sheet keeps
// the release, and Retry installs it from a sound server.
TEST_F(UpdaterTest, ATricklingDownloadIsGivenUpAndRetried) {
  HttpsReply trickled = HttpsReply::text(200, _archive);
  trickled.trickle = 100ms;
  _server.setReply("/pellmoor.tar.zst", trickled);
  auto s = settings();
  s.downloadSlowWindow = 2s;
  Updater& updater = make(s);
  check(Updater::CheckOrigin::user);
  const Release release = *updater.state().release;
  const auto started = std::chrono::steady_clock::now();
  updater.install(release);
  waitForState(Kind::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  EXPECT_EQ(updater.state().text, "The update server did not answer in time.");
  EXPECT_EQ(updater.state().release, release);
  EXPECT_TRUE(fs::is_empty(_dir / "cache" / "updates"));

  // The retried download completes. The test ends there: a finished install would arm the
  // process-wide restart that another test looks at.
  _server.setReply("/pellmoor.tar.zst", HttpsReply::text(200, _archive));
  updater.install(release);
  waitForState(Kind::installing);
  EXPECT_EQ(_server.requestCount("/pellmoor.tar.zst"), 2u);
}

// The rate floor slides: a download that stalls after a quick start is given up one window
// after the stall, not at the end of the window after the one its burst filled.
TEST_F(UpdaterTest, ADownloadStalledEarlyIsGivenUpOneWindowLater) {
  HttpsReply stalled = HttpsReply::text(200, _archive);
  stalled.truncateAfter = _archive.size() / 2;
  stalled.stall = true;
  _server.setReply("/pellmoor.tar.zst", stalled);
  auto s = settings();
  s.downloadSlowWindow = 3s;
  s.downloadSlowBytes = 1;
  Updater& updater = make(s);
  check(Updater::CheckOrigin::user);
  const auto started = std::chrono::steady_clock::now();
  updater.install(*updater.state().release);
  waitForState(Kind::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(updater.state().text, "The update server did not answer in time.");
}

// Whoever controls the server cannot raise or word a sheet the release key did not sign: each
// hostile manifest is dropped with one log line and no sheet, while the genuine signed one of
// the same release raises the required sheet.
TEST_F(UpdaterTest, OnlyAManifestSignedWholeByTheReleaseKeyIsRead) {
  const std::string extra = R"(,"notes":"Faster panes.","minimumVersion":"1.1.0")";
  const std::string genuine = _key.signManifest(manifestJson("1.1.0", "11", extra));
  auto changed = [&](const char* key, nlohmann::json value) {
    auto json = nlohmann::json::parse(genuine);
    json[key] = value;
    return json.dump();
  };
  auto without = [&](const char* key) {
    auto json = nlohmann::json::parse(genuine);
    json.erase(key);
    return json.dump();
  };
  const auto otherKey = pellmoor::test::SigningKey::make();
  struct Case {
    const char* name;
    std::string manifest;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"unsigned", without("signature"), "not signed"},
      {"signed by another key", otherKey.signManifest(manifestJson("1.1.0", "11", extra)),
       "signature does not match"},
      {"signature not Base64", changed("signature", "not a signature"), "signature does not match"},
      {"version changed", changed("version", "1.2.0"), "signature does not match"},
      {"build changed", changed("build", "12"), "signature does not match"},
      {"minimum version changed", changed("minimumVersion", "1.2.0"), "signature does not match"},
      {"minimum version removed", without("minimumVersion"), "signature does not match"},
      {"minimum version in force later", changed("minimumEffectiveAt", "2099-01-01T00:00:00Z"),
       "signature does not match"},
      {"notes changed", changed("notes", "Install this now."), "signature does not match"},
      {"notes removed", without("notes"), "signature does not match"},
      {"address changed", changed("url", _server.url("/other.tar.zst")),
       "signature does not match"},
      {"size changed", changed("size", 1), "signature does not match"},
      {"checksum changed", changed("sha256", std::string(64, 'a')), "signature does not match"},
      {"checksum in capitals",
       changed("sha256",
               [&] {
                 std::string upper = _digest;
                 for (char& c : upper)
                   c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return upper;
               }()),
       "signature does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveRawManifest(c.manifest);
    Updater& updater = make();
    pellmoor::testing::LogRecorder log;
    updater.start();
    settle();
    EXPECT_EQ(updater.state().kind, Kind::idle);
    EXPECT_FALSE(updater.isSheetPresented());
    EXPECT_EQ(log.count("rejected update manifest"), 1u);
    EXPECT_EQ(log.count(c.reason), 1u) << log.lines().front();
  }

  serveRawManifest(genuine);
  Updater& updater = make();
  updater.start();
  settle();
  EXPECT_EQ(updater.state().kind, Kind::required);
  EXPECT_EQ(updater.state().release->notes, "Faster panes.");
  EXPECT_TRUE(updater.isSheetPresented());
}

TEST_F(UpdaterTest, InstallsAndAsksToQuitForTheRestart) {
  Updater& updater = make();
  int quitRequests = 0;
  updater.setQuitRequest([&] { ++quitRequests; });
  EXPECT_FALSE(Updater::relaunchTarget());
  check(Updater::CheckOrigin::user);
  ASSERT_EQ(updater.state().kind, Kind::available);
  Release release = *updater.state().release;
  updater.install(release);
  EXPECT_EQ(updater.state().kind, Kind::downloading);
  EXPECT_EQ(updater.state().progress, 0.0);
  waitForState(Kind::restarting);
  EXPECT_EQ(updater.state().release, release);
  EXPECT_FALSE(updater.isSheetPresented());
  EXPECT_EQ(Updater::relaunchTarget(), _root);
  EXPECT_EQ(InstalledApp::readFromRoot(_root), (InstalledApp{{1, 1, 0}, 11}));
  EXPECT_TRUE(fs::is_empty(_dir / "cache" / "updates"));
  // The quit is asked for once, after the pause; a cancelled quit leaves the state restarting.
  _loop.advance(Updater::restartDelay - 1ms);
  _loop.runUntilIdle();
  EXPECT_EQ(quitRequests, 0);
  _loop.advance(1ms);
  _loop.runUntilIdle();
  EXPECT_EQ(quitRequests, 1);
  _loop.advance(10s);
  _loop.runUntilIdle();
  EXPECT_EQ(quitRequests, 1);
  EXPECT_EQ(updater.state().kind, Kind::restarting);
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

// An installation killed half way leaves its download and staging folder; the next start
// removes them, and nothing else beside them: not the staging folder or download of a second
// copy installed elsewhere (sharing the cache folder), nor a staging folder that names no
// install yet. What no install owns goes once it is older than any installation takes.
TEST_F(UpdaterTest, StartRemovesWhatAKilledInstallationLeft) {
  const auto longAgo = fs::file_time_type::clock::now() - UpdateInstaller::abandonedAfter - 1h;
  auto makeStage = [&](const char* name, std::optional<fs::path> owner) {
    const fs::path stage = _dir / "opt" / name;
    pellmoor::test::makeInstallRoot(stage / "pellmoor", "1.1.0", "11");
    if (owner) std::ofstream(stage / std::string(UpdateInstaller::stageMarker)) << owner->string();
    return stage;
  };
  const fs::path beta = _dir / "opt" / "pellmoor-beta";
  const fs::path downloads = _dir / "cache" / "updates";
  fs::create_directories(downloads);
  auto makeDownload = [&](const std::string& name) {
    std::ofstream(downloads / name) << _archive.substr(0, _archive.size() / 2);
    return downloads / name;
  };
  const std::vector<fs::path> gone{
      makeStage(".pellmoor-stage-Ab12Cd", _root),
      makeStage(".pellmoor-stage-Qr90St", std::nullopt),
      makeStage(".pellmoor-stage-Uv12Wx", std::string()),
      makeDownload(UpdateInstaller::downloadPrefixFor(_root) + "6f1c2a.tar.zst"),
      makeDownload("Pellmoor-0a1b2c.tar.zst"),
  };
  for (const auto& path : {gone[1], gone[2], gone[4]}) fs::last_write_time(path, longAgo);
  const std::vector<fs::path> kept{
      makeStage(".pellmoor-stage-Ef34Gh", beta),
      makeStage(".pellmoor-stage-Ij56Kl", _root.string() + "-beta"),
      makeStage(".pellmoor-stage-Mn78Op", std::nullopt),
      makeDownload(UpdateInstaller::downloadPrefixFor(beta) + "9d8e7f.tar.zst"),
      makeDownload("Pellmoor-3d4e5f.tar.zst"),
  };
  std::ofstream(downloads / "keep.txt") << "not ours";
  std::ofstream(_dir / "opt" / "keep.txt") << "not ours";
  const auto installed = pellmoor::test::snapshotTree(_root);

  Updater& updater = make();
  updater.start();
  settle();
  pellmoor::testing::waitUntil(
      [&] { return std::none_of(gone.begin(), gone.end(), [](auto& p) { return fs::exists(p); }); },
      realTimeout);
  for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(downloads / "keep.txt"));
  EXPECT_TRUE(fs::exists(_dir / "opt" / "keep.txt"));
  EXPECT_EQ(pellmoor::test::snapshotTree(_root), installed);
  EXPECT_EQ(updater.state().kind, Kind::available);
}

// Two copies installed in different places share the cache folder: the second one starting
// while the first downloads leaves that download alone, and the first installs.
TEST_F(UpdaterTest, AnotherCopyStartingLeavesTheDownloadAlone) {
  Updater& updater = make();
  check(Updater::CheckOrigin::user);
  const Release release = *updater.state().release;
  HttpsReply slow = HttpsReply::text(200, _archive);
  slow.trickle = 4ms;
  _server.setReply("/pellmoor.tar.zst", slow);
  // The installer itself, as the updater drives it: the updater's own install would arm the
  // process-wide restart that other tests look at.
  const fs::path downloads = _dir / "cache" / "updates";
  auto installerFor = [&](const fs::path& root) {
    UpdateInstallerSettings s;
    s.publicKeyPem = _key.publicKeyPem;
    s.downloadFolder = downloads;
    s.installRoot = root;
    s.tls.extraCertificateAuthorityPem = _server.authorityPem();
    return UpdateInstaller(s);
  };
  const UpdateInstaller first = installerFor(_root);
  std::atomic<bool> started{false};
  auto downloaded = std::async(
      std::launch::async, [&] { return first.download(release, [&](double) { started = true; }); });
  ASSERT_TRUE(pellmoor::testing::waitUntil([&] { return started.load(); }, realTimeout));

  const fs::path other = _dir / "home" / "pellmoor";
  pellmoor::test::makeInstallRoot(other, "1.0.0", "10");
  installerFor(other).removeLeftovers();

  auto archive = downloaded.get();
  ASSERT_TRUE(archive) << archive.error().errorDescription();
  auto installed = first.install(release, *archive, _root, updater.installed());
  ASSERT_TRUE(installed) << installed.error().errorDescription();
  EXPECT_EQ(InstalledApp::readFromRoot(_root), (InstalledApp{{1, 1, 0}, 11}));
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
