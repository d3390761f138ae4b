// The maintainer's release path on a tiny installed tree with a throw-away key: the script packs
// and signs it, and an installed 1.0.0 (10) checks the feed, verifies and installs what it made.
#include "Tavrin/update/ReleaseSignature.hpp"
#include "UpdaterTestSupport.hpp"
#include "tests/support/RunProgram.hpp"

#include <sys/stat.h>

namespace tavrin::update {
namespace {

using namespace testing;

TEST_F(UpdaterTest, TheReleaseScriptMakesWhatTheUpdaterInstalls) {
  const fs::path prefix = _dir / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "doc");
  std::ofstream(prefix / "bin" / "pellmoor") << "#!/bin/sh\necho new pellmoor\n";
  std::ofstream(prefix / "bin" / "skerrit") << "#!/bin/sh\necho new skerrit\n";
  ::chmod((prefix / "bin" / "pellmoor").c_str(), 0755);
  ::chmod((prefix / "bin" / "skerrit").c_str(), 0755);
  std::ofstream(prefix / "share" / "doc" / "notes") << "read me\n";
  fs::create_symlink("../../bin/skerrit", prefix / "share" / "doc" / "hook");
  std::ofstream(_dir / "private.pem") << _key.privateKeyPem;
  std::ofstream(_dir / "public.pem") << _key.publicKeyPem;
  std::ofstream(_dir / "notes.txt") << "Faster panes.";

  const fs::path out = _dir / "dist";
  const auto result = pellmoor::test::runProgram(
      PELLMOOR_RELEASE_SCRIPT,
      {"--version", "1.1.0", "--build", "11", "--feed", _server.url("/manifest.json"),
       "--public-key", (_dir / "public.pem").string(), "--private-key",
       (_dir / "private.pem").string(), "--out", out.string(), "--notes",
       (_dir / "notes.txt").string(), "--from-prefix", prefix.string(), "--tool",
       PELLMOOR_RELEASE_TOOL},
      {"PATH=/usr/bin:/bin", "TMPDIR=" + _dir.string()}, "", pellmoor::test::InputEnd::close,
      std::chrono::seconds(60));
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;

  // The archive's detached signature holds under the same key.
  const std::string archive = readFile(out / "pellmoor-1.1.0.tar.zst");
  std::string signature = readFile(out / "pellmoor-1.1.0.tar.zst.sig");
  signature.erase(signature.find_last_not_of('\n') + 1);
  EXPECT_EQ(checkSignature(archive, signature, _key.publicKeyPem), SignatureCheck::trusted);
  // Only the installed tree went into the archive; the staging folder is gone.
  for (const auto& entry : fs::directory_iterator(_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pellmoor-release."));

  _server.setReply("/manifest.json", HttpsReply::text(200, readFile(out / "manifest.json")));
  _server.setReply("/pellmoor-1.1.0.tar.zst", HttpsReply::text(200, archive));
  Updater& updater = make();
  check(Updater::CheckOrigin::user);
  ASSERT_EQ(updater.state().kind, Kind::available) << updater.state().text;
  EXPECT_EQ(updater.state().release->notes, "Faster panes.");
  // Installed by the installer itself: the updater's own install would arm the process-wide
  // restart that other tests look at.
  UpdateInstallerSettings installing;
  installing.publicKeyPem = _key.publicKeyPem;
  installing.downloadFolder = _dir / "cache" / "updates";
  installing.tls.extraCertificateAuthorityPem = _server.authorityPem();
  const UpdateInstaller installer(installing);
  const Release release = *updater.state().release;
  auto downloaded = installer.download(release, {});
  ASSERT_TRUE(downloaded) << downloaded.error().errorDescription();
  auto installed = installer.install(release, *downloaded, _root, updater.installed());
  ASSERT_TRUE(installed) << installed.error().errorDescription();
  EXPECT_EQ(InstalledApp::readFromRoot(_root), (InstalledApp{{1, 1, 0}, 11}));
  EXPECT_EQ(readFile(_root / "bin" / "pellmoor"), "#!/bin/sh\necho new pellmoor\n");
  EXPECT_EQ(readFile(_root / "share" / "doc" / "hook"), "#!/bin/sh\necho new skerrit\n");
}

// A refused run leaves --out as it found it: absent stays absent, an existing folder keeps
// exactly what it held. The key pair is checked before anything is packed.
TEST_F(UpdaterTest, ARefusedReleaseLeavesTheOutputFolderAsItWas) {
  const fs::path prefix = _dir / "prefix";
  fs::create_directories(prefix / "bin");
  std::ofstream(prefix / "bin" / "pellmoor") << "#!/bin/sh\n";
  ::chmod((prefix / "bin" / "pellmoor").c_str(), 0755);
  const auto other = pellmoor::test::SigningKey::make();
  std::ofstream(_dir / "private.pem") << _key.privateKeyPem;
  std::ofstream(_dir / "public.pem") << _key.publicKeyPem;
  std::ofstream(_dir / "other-public.pem") << other.publicKeyPem;
  std::ofstream(_dir / "not-a-key.pem") << "hello\n";

  struct Case {
    const char* name;
    const char* publicKey;
    const char* privateKey;
    std::string archiveURL;
    int status;
    const char* says;
  };
  const std::vector<Case> cases{
      {"keys not a pair", "other-public.pem", "private.pem", {}, 2, "not a pair"},
      {"public key not a key", "not-a-key.pem", "private.pem", {}, 2, "not a public key"},
      {"private key not a key", "public.pem", "not-a-key.pem", {}, 2, "not an Ed25519"},
      // Refused by the packer after it had packed: nothing of it reaches --out.
      {"archive over plain HTTP", "public.pem", "private.pem", "http://127.0.0.1/p.tar.zst", 1,
       "untrusted download URL"},
  };
  for (const auto& c : cases) {
    for (bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", existing output" : ", new output"));
      const fs::path out = _dir / "dist";
      fs::remove_all(out);
      if (existed) {
        fs::create_directories(out);
        std::ofstream(out / "pellmoor-1.0.0.tar.zst") << "last release";
      }
      const auto before =
          existed ? pellmoor::test::snapshotTree(out) : pellmoor::test::TreeSnapshot{};
      std::vector<std::string> args{"--version",     "1.1.0",
                                    "--build",       "11",
                                    "--feed",        _server.url("/manifest.json"),
                                    "--public-key",  (_dir / c.publicKey).string(),
                                    "--private-key", (_dir / c.privateKey).string(),
                                    "--out",         out.string(),
                                    "--from-prefix", prefix.string(),
                                    "--tool",        PELLMOOR_RELEASE_TOOL};
      if (!c.archiveURL.empty()) {
        args.push_back("--archive-url");
        args.push_back(c.archiveURL);
      }
      const auto result = pellmoor::test::runProgram(
          PELLMOOR_RELEASE_SCRIPT, args, {"PATH=/usr/bin:/bin", "TMPDIR=" + _dir.string()}, "",
          pellmoor::test::InputEnd::close, std::chrono::seconds(60));
      EXPECT_EQ(result.exitStatus, c.status) << result.err;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      EXPECT_EQ(fs::exists(out), existed);
      if (existed) EXPECT_EQ(pellmoor::test::snapshotTree(out), before);
      for (const auto& entry : fs::directory_iterator(_dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("pellmoor-release."));
    }
  }
}

TEST(ReleaseScriptTest, RefusesAKeyInsideTheRepositoryAndMissingArguments) {
  const auto missing = pellmoor::test::runProgram(PELLMOOR_RELEASE_SCRIPT, {"--version", "1.1.0"},
                                                  {"PATH=/usr/bin:/bin"}, "");
  EXPECT_EQ(missing.exitStatus, 2) << missing.err;
  const auto inside = pellmoor::test::runProgram(
      PELLMOOR_RELEASE_SCRIPT,
      {"--version", "1.1.0", "--build", "11", "--feed", "https://example.com/manifest.json",
       "--public-key", PELLMOOR_RELEASE_SCRIPT, "--private-key", PELLMOOR_RELEASE_SCRIPT, "--out",
       "/nonexistent"},
      {"PATH=/usr/bin:/bin"}, "");
  EXPECT_EQ(inside.exitStatus, 2);
  EXPECT_NE(inside.err.find("outside the repository"), std::string::npos) << inside.err;
}

} // namespace
} // namespace tavrin::update
