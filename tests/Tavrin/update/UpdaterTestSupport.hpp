// The updater's test ground: an install tree of 1.0.0 (10) in a temporary folder, a signed
// 1.1.0 (11) archive and its manifest on the HTTPS test server, and a real updater on a manual
// run loop (its network work runs on real threads, so waits have a real-time bound).
#pragma once

#include "Tavrin/update/Updater.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tavrin::update::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmoor::test::HttpsReply;
using Kind = Updater::State::Kind;

constexpr auto realTimeout = 20s;

inline std::string readFile(const fs::path& path) {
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
    _defaults = std::make_unique<MemorySettings>();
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
    _updater->changed.connect([this] { ++_notifications; });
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

  // The manifest JSON of that release (without a signature), `extra` appended to its fields.
  std::string manifestJson(const char* version, const char* build, std::string extra = {},
                           std::string digest = {}) const {
    if (digest.empty()) digest = _digest;
    return R"({"version":")" + std::string(version) + R"(","build":")" + build + R"(","url":")" +
           _server.url("/pellmoor.tar.zst") + R"(","sha256":")" + digest + R"(","size":)" +
           std::to_string(_archive.size()) + extra + "}";
  }
  // Serves that manifest signed by the release key.
  void serveManifest(const char* version, const char* build, std::string extra = {},
                     std::string digest = {}) {
    serveRawManifest(_key.signManifest(manifestJson(version, build, extra, digest)));
  }
  void serveRawManifest(const std::string& json) {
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
  std::unique_ptr<MemorySettings> _defaults;
  std::unique_ptr<Updater> _updater;
  int _notifications = 0;
};

} // namespace tavrin::update::testing
