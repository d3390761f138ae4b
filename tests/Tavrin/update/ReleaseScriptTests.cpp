// The maintainer's release path on a tiny installed tree with a throw-away key: the script packs
// and signs it, and an installed 1.0.0 (10) checks the feed, verifies and installs what it made.
#include "Tavrin/update/ReleaseSignature.hpp"
#include "UpdaterTestSupport.hpp"
#include "tests/support/RunProgram.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

namespace tavrin::update {
namespace {

using namespace testing;

// Writes `key` under the passphrase "secret" to `locked`.
::testing::AssertionResult lockKey(const fs::path& key, const fs::path& locked) {
  const auto made = pellmoor::test::runProgram(
      "/usr/bin/openssl",
      {"pkey", "-in", key.string(), "-aes256", "-passout", "pass:secret", "-out", locked.string()},
      {"PATH=/usr/bin:/bin"}, "");
  if (made.exitStatus == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << made.err;
}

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
  const std::string archive = readFile(out / "pellmoor-1.1.0-11.tar.zst");
  std::string signature = readFile(out / "pellmoor-1.1.0-11.tar.zst.sig");
  signature.erase(signature.find_last_not_of('\n') + 1);
  EXPECT_EQ(checkSignature(archive, signature, _key.publicKeyPem), SignatureCheck::trusted);
  // The three files are published under their own names, no temporary left beside them.
  std::set<std::string> published;
  for (const auto& entry : fs::directory_iterator(out))
    published.insert(entry.path().filename().string());
  EXPECT_EQ(published, (std::set<std::string>{"manifest.json", "pellmoor-1.1.0-11.tar.zst",
                                              "pellmoor-1.1.0-11.tar.zst.sig"}));
  // Only the installed tree went into the archive; the staging folder is gone.
  for (const auto& entry : fs::directory_iterator(_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("pellmoor-release."));

  _server.setReply("/manifest.json", HttpsReply::text(200, readFile(out / "manifest.json")));
  _server.setReply("/pellmoor-1.1.0-11.tar.zst", HttpsReply::text(200, archive));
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
  ASSERT_TRUE(lockKey(_dir / "private.pem", _dir / "locked.pem"));
  // Notes past the updater's 1 MiB manifest cap, and two-byte characters one past the notes'
  // own cap.
  std::ofstream(_dir / "long-notes.txt") << std::string(1'100'000, 'n');
  std::string pastCap;
  for (std::size_t i = 0; i <= UpdateManifest::maximumNotesLength; ++i) pastCap += "é";
  std::ofstream(_dir / "notes-past-cap.txt") << pastCap;
  std::ofstream(_dir / "latin1-notes.txt") << "caf\xe9";

  struct Case {
    const char* name;
    const char* publicKey;
    const char* privateKey;
    std::string archiveURL;
    int status;
    const char* says;
    const char* notes = nullptr;
  };
  const std::vector<Case> cases{
      {"keys not a pair", "other-public.pem", "private.pem", {}, 2, "not a pair"},
      {"public key not a key", "not-a-key.pem", "private.pem", {}, 2, "not a public key"},
      {"private key not a key", "public.pem", "not-a-key.pem", {}, 2, "not an Ed25519"},
      // Run outside a terminal, where nobody can type the passphrase.
      {"private key under a passphrase",
       "public.pem",
       "locked.pem",
       {},
       2,
       "protected by a passphrase"},
      // Refused by the packer after it had packed: nothing of it reaches --out.
      {"archive over plain HTTP", "public.pem", "private.pem", "http://127.0.0.1/p.tar.zst", 1,
       "untrusted download URL"},
      {"archive on another host than the feed", "public.pem", "private.pem",
       "https://elsewhere.example/p.tar.zst", 1, "untrusted download URL"},
      {"notes over the manifest's cap",
       "public.pem",
       "private.pem",
       {},
       1,
       "installed copies show at most 10000",
       "long-notes.txt"},
      {"notes one character over their cap",
       "public.pem",
       "private.pem",
       {},
       1,
       "are 10001 characters long",
       "notes-past-cap.txt"},
      {"notes not UTF-8", "public.pem", "private.pem", {}, 1, "not UTF-8 text", "latin1-notes.txt"},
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
      if (c.notes) {
        args.push_back("--notes");
        args.push_back((_dir / c.notes).string());
      }
      // In a session of its own, without a controlling terminal.
      args.insert(args.begin(), {"-w", PELLMOOR_RELEASE_SCRIPT});
      const auto result = pellmoor::test::runProgram(
          "/usr/bin/setsid", args, {"PATH=/usr/bin:/bin", "TMPDIR=" + _dir.string()}, "",
          pellmoor::test::InputEnd::close, std::chrono::seconds(60));
      EXPECT_EQ(result.exitStatus, c.status) << result.err;
      EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
      EXPECT_EQ(fs::exists(out), existed);
      if (existed) {
        EXPECT_EQ(pellmoor::test::snapshotTree(out), before);
      }
      for (const auto& entry : fs::directory_iterator(_dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with("pellmoor-release."));
    }
  }
}

// A key under a passphrase is asked for once on the terminal (the packer and every check of the
// key use the one answer), and the release it signs is the builds' own.
TEST_F(UpdaterTest, AKeyUnderAPassphraseIsAskedForOnce) {
  const fs::path prefix = _dir / "prefix";
  fs::create_directories(prefix / "bin");
  std::ofstream(prefix / "bin" / "pellmoor") << "#!/bin/sh\n";
  ::chmod((prefix / "bin" / "pellmoor").c_str(), 0755);
  std::ofstream(_dir / "private.pem") << _key.privateKeyPem;
  std::ofstream(_dir / "public.pem") << _key.publicKeyPem;
  ASSERT_TRUE(lockKey(_dir / "private.pem", _dir / "locked.pem"));

  const fs::path out = _dir / "dist";
  std::string command = PELLMOOR_RELEASE_SCRIPT;
  for (const std::string& arg :
       {std::string("--version"), std::string("1.1.0"), std::string("--build"), std::string("11"),
        std::string("--feed"), _server.url("/manifest.json"), std::string("--public-key"),
        (_dir / "public.pem").string(), std::string("--private-key"),
        (_dir / "locked.pem").string(), std::string("--out"), out.string(),
        std::string("--from-prefix"), prefix.string(), std::string("--tool"),
        std::string(PELLMOOR_RELEASE_TOOL)})
    command += " '" + arg + "'";
  // On a terminal of its own, where the answer is typed.
  const auto result =
      pellmoor::test::runProgram("/usr/bin/script", {"-qec", command, "/dev/null"},
                                 {"PATH=/usr/bin:/bin", "TMPDIR=" + _dir.string()}, "secret\n",
                                 pellmoor::test::InputEnd::keepOpen, std::chrono::seconds(60));
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  std::size_t asked = 0;
  for (auto at = result.out.find("Passphrase for"); at != std::string::npos;
       at = result.out.find("Passphrase for", at + 1))
    ++asked;
  EXPECT_EQ(asked, 1u) << result.out;
  auto manifest = verifyManifest(readFile(out / "manifest.json"), _key.publicKeyPem);
  EXPECT_TRUE(manifest) << manifest.error();
}

// A disk that fills while the new release is copied in: the published release stays whole and
// every installed copy still finds the manifest and archive it knew.
TEST_F(UpdaterTest, AFullDiskLeavesThePublishedReleaseByteForByte) {
  const fs::path out = _dir / "dist";
  const pellmoor::test::SmallDisk disk(out, "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why;
  std::ofstream(out / "manifest.json") << R"({"version": "1.0.0"})";
  std::ofstream(out / "pellmoor-1.0.0.tar.zst") << std::string(20'000, 'a');
  std::ofstream(out / "pellmoor-1.0.0.tar.zst.sig") << "c2lnbmF0dXJl\n";
  const auto before = pellmoor::test::snapshotTree(out);

  const fs::path prefix = _dir / "prefix";
  fs::create_directories(prefix / "bin");
  std::ofstream(prefix / "bin" / "pellmoor") << "#!/bin/sh\n";
  ::chmod((prefix / "bin" / "pellmoor").c_str(), 0755);
  // The new archive outgrows the room left.
  std::ofstream(prefix / "bin" / "data", std::ios::binary)
      << pellmoor::test::incompressible(80'000);
  std::ofstream(_dir / "private.pem") << _key.privateKeyPem;
  std::ofstream(_dir / "public.pem") << _key.publicKeyPem;

  const auto result = pellmoor::test::runProgram(
      PELLMOOR_RELEASE_SCRIPT,
      {"--version", "1.1.0", "--build", "11", "--feed", _server.url("/manifest.json"),
       "--public-key", (_dir / "public.pem").string(), "--private-key",
       (_dir / "private.pem").string(), "--out", out.string(), "--from-prefix", prefix.string(),
       "--tool", PELLMOOR_RELEASE_TOOL},
      {"PATH=/usr/bin:/bin", "TMPDIR=" + _dir.string()}, "", pellmoor::test::InputEnd::close,
      std::chrono::seconds(60));
  EXPECT_EQ(result.exitStatus, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("cannot write into"), std::string::npos) << result.err;
  EXPECT_EQ(pellmoor::test::snapshotTree(out), before);
}

// A release folder's manifest always describes the archive it names, however a run of the
// script ends. Commands the script runs can be replaced by hooks that run the real command and
// then interrupt the script right there.
class ReleaseFolderTest : public UpdaterTest {
protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    out = _dir / "dist";
    std::ofstream(_dir / "private.pem") << _key.privateKeyPem;
    std::ofstream(_dir / "public.pem") << _key.publicKeyPem;
    fs::create_directories(_dir / "hooks");
  }

  // An installed tree whose program prints `says`.
  fs::path tree(const std::string& says) {
    const fs::path prefix = _dir / ("prefix-" + says);
    fs::create_directories(prefix / "bin");
    std::ofstream(prefix / "bin" / "pellmoor") << "#!/bin/sh\necho " << says << "\n";
    ::chmod((prefix / "bin" / "pellmoor").c_str(), 0755);
    return prefix;
  }

  pellmoor::test::ProgramResult release(const std::string& build, const std::string& says) {
    return pellmoor::test::runProgram(
        PELLMOOR_RELEASE_SCRIPT,
        {"--version", "1.1.0", "--build", build, "--feed", _server.url("/manifest.json"),
         "--public-key", (_dir / "public.pem").string(), "--private-key",
         (_dir / "private.pem").string(), "--out", out.string(), "--from-prefix",
         tree(says).string(), "--tool", PELLMOOR_RELEASE_TOOL},
        {"PATH=" + (_dir / "hooks").string() + ":/usr/bin:/bin", "TMPDIR=" + _dir.string()}, "",
        pellmoor::test::InputEnd::close, std::chrono::seconds(60));
  }

  // `command` runs as itself, then the shell lines `then` run (the script is $PPID, the
  // command's last argument $last).
  void hook(const std::string& command, const std::string& then) {
    const fs::path path = _dir / "hooks" / command;
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                        << command << " \"$@\" || exit\nfor last; do :; done\n"
                        << then << "\n";
    ::chmod(path.c_str(), 0755);
  }
  void unhook(const std::string& command) { fs::remove(_dir / "hooks" / command); }

  // The folder's manifest is signed and names an archive beside it with the size and SHA-256
  // it states; its build.
  ::testing::AssertionResult describesItsArchive(std::string* build = nullptr) {
    const std::string text = readFile(out / "manifest.json");
    if (auto verified = verifyManifest(text, _key.publicKeyPem); !verified)
      return ::testing::AssertionFailure() << "the manifest is not trusted: " << verified.error();
    const auto manifest = nlohmann::json::parse(text);
    const std::string url = manifest.at("url");
    const fs::path archive = out / url.substr(url.rfind('/') + 1);
    if (!fs::is_regular_file(archive))
      return ::testing::AssertionFailure() << archive << " is not a file";
    const auto size = static_cast<std::int64_t>(fs::file_size(archive));
    if (size != manifest.at("size").get<std::int64_t>() ||
        UpdateInstaller::sha256Hex(archive) != manifest.at("sha256").get<std::string>())
      return ::testing::AssertionFailure()
             << archive << " has " << size << " bytes and another digest than the manifest says";
    if (build) *build = manifest.at("build");
    return ::testing::AssertionSuccess();
  }

  bool leftStaging() const {
    for (const auto& entry : fs::directory_iterator(_dir))
      if (entry.path().filename().string().starts_with("pellmoor-release.")) return true;
    return false;
  }

  fs::path out;
};

TEST_F(ReleaseFolderTest, ANewBuildOfAPublishedVersionNeverContradictsTheManifest) {
  auto first = release("11", "first");
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  std::string build;
  ASSERT_TRUE(describesItsArchive(&build));
  EXPECT_EQ(build, "11");

  // Killed right after the new archive took its name: the published manifest and its archive
  // are still the first build's.
  hook("mv", "case $last in */pellmoor-1.1.0-12.tar.zst) kill -KILL $PPID ;; esac");
  auto killed = release("12", "second");
  ASSERT_EQ(killed.exitStatus, -1) << "the run was not killed at the rename: " << killed.err;
  EXPECT_TRUE(fs::exists(out / "pellmoor-1.1.0-12.tar.zst"));
  EXPECT_TRUE(describesItsArchive(&build));
  EXPECT_EQ(build, "11");

  // Run again, the second build is published whole.
  unhook("mv");
  auto again = release("12", "second");
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_TRUE(describesItsArchive(&build));
  EXPECT_EQ(build, "12");

  // Another tree under a build already published is refused: the manifest may describe it.
  const auto before = pellmoor::test::snapshotTree(out);
  auto reused = release("12", "third");
  EXPECT_EQ(reused.exitStatus, 1);
  EXPECT_NE(reused.err.find("pellmoor-1.1.0-12.tar.zst holds another archive of 1.1.0 (12)"),
            std::string::npos)
      << reused.err;
  EXPECT_EQ(pellmoor::test::snapshotTree(out), before);
}

TEST_F(ReleaseFolderTest, AnythingButAFileWhereAFileGoesFailsTheRun) {
  struct Case {
    const char* name;
    const char* in; // the published name taken
    bool folder;    // else a symbolic link to a file
    const char* says;
  };
  const Case cases[] = {
      {"folder for the archive", "pellmoor-1.1.0-11.tar.zst", true, "is a folder, not a file"},
      {"folder for the signature", "pellmoor-1.1.0-11.tar.zst.sig", true,
       "is a folder, not a file"},
      {"folder for the manifest", "manifest.json", true, "is a folder, not a file"},
      {"link for the archive", "pellmoor-1.1.0-11.tar.zst", false, "is a symbolic link"},
  };
  std::ofstream(_dir / "elsewhere") << "a file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    if (c.folder) {
      fs::create_directories(out / c.in / "inside");
    } else {
      fs::create_symlink(_dir / "elsewhere", out / c.in);
    }
    const auto before = pellmoor::test::snapshotTree(out);
    auto result = release("11", "first");
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find((out / c.in).string() + " " + c.says), std::string::npos)
        << result.err;
    // Nothing renamed, no manifest published, no temporary left.
    EXPECT_EQ(pellmoor::test::snapshotTree(out), before);
    EXPECT_FALSE(leftStaging());
  }
}

// Ctrl+C while the files wait under their temporary names in --out: they go, and the published
// release is as it was.
TEST_F(ReleaseFolderTest, CtrlCRemovesTheTemporaries) {
  auto first = release("11", "first");
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const auto before = pellmoor::test::snapshotTree(out);
  hook("sync", "kill -INT $PPID");
  auto interrupted = release("12", "second");
  EXPECT_EQ(interrupted.exitStatus, -1) << "the run was not interrupted: " << interrupted.err;
  EXPECT_EQ(pellmoor::test::snapshotTree(out), before);
  EXPECT_FALSE(leftStaging());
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
