/*
 * Exercises the updater end to end against a local HTTPS server: downloading an announced archive
 * under a size cap, then checking it and swapping it in for the installed tree. A test usually
 * calls publish, which writes, serves and signs an archive and returns its Release, then hands
 * that Release to download or install. The fixture gives each test its own temporary folder, key
 * and server, so a test may tamper with one of them freely. Refusal tests compare snapshots of the
 * install's parent folder before and after, because a refused update must leave nothing behind
 * there.
 */
#include "Tavrin/update/UpdateInstaller.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::update {
namespace {

namespace fs = std::filesystem;
using pellmoor::test::ArchiveEntry;
using Type = ArchiveEntry::Type;
using Kind = UpdateError::Kind;

// Binary mode keeps archive bytes unaltered, so the result can be compared byte for byte and its
// size used as the announced size.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each publish overwrites the one served archive and the one server reply, so a Release has to be
// installed or downloaded before the next publish. The archive that install reads is the local
// file in _archive, not a downloaded copy, which lets install tests run without the network.
class UpdateInstallerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and afterwards
    // pattern holds the real path.
    std::string pattern = (fs::temp_directory_path() / "pellmoor-installer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp creates the folder with mode 0700. It is opened to 0755 so that the child process
    // that gives up root in RefusesAParentItCannotWrite can still reach the files inside.
    _dir = pattern;
    ::chmod(_dir.c_str(), 0755);
    // The install sits one level down so that "opt" holds the install and what an update puts
    // beside it. Snapshots of "opt" are then not disturbed by the download cache or the served
    // archive, which live directly under _dir.
    _root = _dir / "opt" / "pellmoor";
    pellmoor::test::makeInstallRoot(_root, "1.0.0", "10");
  }
  // RefusesAParentItCannotWrite leaves "opt" read-only, and a user other than root could not
  // delete its contents until write permission is back.
  void TearDown() override {
    ::chmod((_dir / "opt").c_str(), 0755);
    fs::remove_all(_dir);
  }

  // An empty publicKey selects the fixture's own key, so a caller can change only the idle timeout
  // with installer({}, idle).
  UpdateInstaller installer(std::string publicKey = {},
                            std::chrono::milliseconds idle = std::chrono::seconds(20)) const {
    UpdateInstallerSettings settings;
    settings.publicKeyPem = publicKey.empty() ? _key.publicKeyPem : publicKey;
    settings.downloadFolder = _dir / "cache" / "updates";
    // The test server's certificate comes from its own authority, so downloads succeed only when
    // that authority is added here.
    settings.tls.extraCertificateAuthorityPem = _server.authorityPem();
    settings.idleTimeout = idle;
    return UpdateInstaller(settings);
  }

  // Writes the archive, serves it and returns the release announcing it, signed by `signer`.
  // `keep` cuts the archive to that many bytes before it is announced.
  Release publish(const std::vector<ArchiveEntry>& entries, const char* version = "1.1.0",
                  std::int64_t build = 11, const pellmoor::test::SigningKey* signer = nullptr,
                  std::optional<std::size_t> keep = std::nullopt) {
    // The path stays the same for every call, whatever version is announced; so does the URL
    // below, which keeps 1.1.0 in its name even for 1.2.0.
    _archive = _dir / "served.tar.zst";
    pellmoor::test::writeTarZst(_archive, entries);
    // Cutting happens before the body is read and hashed, so the announced size and digest
    // describe the cut file and the manifest is consistent with it.
    if (keep) fs::resize_file(_archive, *keep);
    auto body = readFile(_archive);
    _server.setReply("/pellmoor-1.1.0.tar.zst", pellmoor::test::HttpsReply::text(200, body));
    // The build is written as a JSON string and the size as a JSON number. The digest is taken
    // from the file on disk, the same bytes that are served.
    const std::string manifest =
        (signer ? *signer : _key)
            .signManifest(R"({"version":")" + std::string(version) + R"(","build":")" +
                          std::to_string(build) + R"(","url":")" +
                          _server.url("/pellmoor-1.1.0.tar.zst") + R"(","sha256":")" +
                          *UpdateInstaller::sha256Hex(_archive) + R"(","size":)" +
                          std::to_string(body.size()) + "}");
    auto decoded = UpdateManifest::decode(manifest);
    auto release = UpdatePolicy::validate(*decoded, "127.0.0.1");
    // A fatal assertion cannot be used here because the function returns a value.
    EXPECT_TRUE(release) << release.error().message;
    // Keeps the signed text with the release, so a test can sign exactly the same text with a
    // different key.
    release->signedText = *manifestSignedText(manifest);
    return *release;
  }

  // Always claims that 1.0.0 (10) is running, which matches the tree made in SetUp. A test that
  // updates a second time has to call the installer directly with the newer InstalledApp.
  ossel::Result<InstalledApp, UpdateError> install(const Release& release) const {
    return installer().install(release, _archive, _root, InstalledApp{{1, 0, 0}, 10});
  }

  // Looks only at the direct children of "opt", where unpacking stages appear under this name
  // prefix. An empty result means that the installer cleaned up after itself.
  std::vector<fs::path> stagesLeft() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(_dir / "opt"))
      if (entry.path().filename().string().starts_with(".pellmoor-stage-"))
        left.push_back(entry.path());
    return left;
  }

  fs::path _dir;
  fs::path _root;
  // Empty until publish is called.
  fs::path _archive;
  pellmoor::test::SigningKey _key = pellmoor::test::SigningKey::make();
  pellmoor::test::TestHttpsServer _server;
};

// The cap is size + size / 10 + 1,048,576, with sizes below 1 counted as 1. So 0 and -5 give 1 + 0
// + 1,048,576 = 1,048,577, and 100,000,000 gives 100,000,000 + 10,000,000 + 1,048,576 =
// 111,048,576. The largest value must stay at the maximum instead of overflowing into a negative
// cap.
TEST(UpdateInstallerLimitTest, CapIsAnnouncedSizePlusATenthPlusOneMebibyte) {
  for (auto [size, limit] : {std::pair<std::int64_t, std::int64_t>{0, 1'048'577},
                             {-5, 1'048'577},
                             {1, 1'048'577},
                             {100'000'000, 111'048'576},
                             {INT64_MAX, INT64_MAX}}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(UpdateInstaller::downloadLimit(size), limit);
  }
}

TEST_F(UpdateInstallerTest, DownloadsIntoAPrivateFileWithProgress) {
  auto release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  std::vector<double> fractions;
  auto file = installer().download(release, [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(file) << file.error().errorDescription();
  EXPECT_EQ(file->parent_path(), _dir / "cache" / "updates");
  EXPECT_EQ(readFile(*file), readFile(_archive));
  struct stat info {};
  ASSERT_EQ(::stat(file->c_str(), &info), 0);
  // The mask keeps the permission bits only: the file is for its owner alone, and so is its folder
  // below.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  // Reports before the last stay at or below 0.99, so a listener can take 1.0 to mean that the
  // download has finished.
  for (std::size_t i = 0; i + 1 < fractions.size(); ++i) EXPECT_LE(fractions[i], 0.99);
}

TEST_F(UpdateInstallerTest, WithoutALengthProgressIsMeasuredAgainstTheCap) {
  auto release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  auto reply = pellmoor::test::HttpsReply::text(200, readFile(_archive));
  reply.length = pellmoor::test::HttpsReply::Length::omitted;
  _server.setReply("/pellmoor-1.1.0.tar.zst", reply);
  std::vector<double> fractions;
  auto file = installer().download(release, [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(file) << file.error().errorDescription();
  // The check below reads the second-last entry, so two reports are the minimum.
  ASSERT_GE(fractions.size(), 2u);
  // By the second-last report the whole body has arrived, but with no declared length it is
  // divided by the cap. For an announced size of 1,000 the cap is 1,049,676, so progress would
  // stand near 0.001 just before it jumps to 1.0.
  double expected = static_cast<double>(release.size) /
                    static_cast<double>(UpdateInstaller::downloadLimit(release.size));
  EXPECT_NEAR(fractions[fractions.size() - 2], expected, 1e-9);
}

TEST_F(UpdateInstallerTest, FailedDownloadsLeaveNoFile) {
  auto release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  const std::string body = readFile(_archive);
  using Reply = pellmoor::test::HttpsReply;
  struct Case {
    const char* name;
    Reply reply;
    // Replaces the announced size, and the cap is worked out from it. Announcing 1 gives a cap of
    // 1,048,577 bytes, which the first body, 1,048,578 bytes long, passes by a single byte.
    std::int64_t announced;
    Kind kind;
    const char* text; // nullptr: not checked
    // Only the stalled case shortens this, since it has to wait the whole timeout out.
    std::chrono::milliseconds idle = std::chrono::seconds(20);
  };
  // Both replies stop short of the full body. The stall is what separates them: the first must be
  // reported as a failed download, the second as a timeout.
  Reply truncated = Reply::text(200, body);
  truncated.truncateAfter = body.size() / 2;
  Reply stalled = Reply::text(200, body);
  stalled.truncateAfter = 10;
  stalled.stall = true;
  // With no declared length, the excess can only be noticed by counting bytes as they arrive.
  Reply endless = Reply::text(200, std::string(2 * 1024 * 1024 + 10, 'x'));
  endless.length = Reply::Length::omitted;
  const std::vector<Case> cases{
      {"over the cap with a length", Reply::text(200, std::string(1024 * 1024 + 2, 'x')), 1,
       Kind::tooLarge, "The download is larger than announced and was stopped."},
      {"over the cap without one", endless, 1, Kind::tooLarge, nullptr},
      {"404", Reply::text(404, "gone"), release.size, Kind::download, "Download failed: HTTP 404"},
      {"truncated", truncated, release.size, Kind::download, nullptr},
      {"stalled", stalled, release.size, Kind::timedOut,
       "The update server did not answer in time.", std::chrono::seconds(1)},
  };
  const auto before = pellmoor::test::snapshotTree(_dir / "opt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _server.setReply("/pellmoor-1.1.0.tar.zst", c.reply);
    // Works on a copy so that one case's announced size does not carry over into the next.
    Release announced = release;
    announced.size = c.announced;
    auto file = installer({}, c.idle).download(announced, {});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, c.kind) << file.error().errorDescription();
    if (c.text != nullptr) {
      EXPECT_EQ(file.error().errorDescription(), c.text);
    }
    // is_empty throws if the folder is missing, so this also shows that the download folder itself
    // exists after a failure.
    EXPECT_TRUE(fs::is_empty(_dir / "cache" / "updates"));
    EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt"), before);
  }
}

// The archive is gathered into large blocks and hashed as it is written: a body of several
// blocks with a ragged end arrives byte for byte, with a length or without one, and bytes that
// are not the announced archive (one bit changed) fail the download and leave no file.
TEST_F(UpdateInstallerTest, DownloadsAreCheckedAsTheyAreWritten) {
  // The digest and size are replaced below while the signature stays as it was. The download still
  // succeeds, because a signature that does not fit is refused by install, not by download.
  Release release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  std::string body(9 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(3);
  for (auto& c : body) c = static_cast<char>(random());
  const fs::path source = _dir / "source";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is hashed.
  std::ofstream(source, std::ios::binary) << body;
  release.sha256 = *UpdateInstaller::sha256Hex(source);
  release.size = static_cast<std::int64_t>(body.size());
  using Reply = pellmoor::test::HttpsReply;
  for (auto length : {Reply::Length::declared, Reply::Length::omitted}) {
    auto reply = Reply::text(200, body);
    reply.length = length;
    _server.setReply("/pellmoor-1.1.0.tar.zst", reply);
    auto file = installer().download(release, {});
    ASSERT_TRUE(file) << file.error().errorDescription();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of about 9 MiB.
    EXPECT_TRUE(readFile(*file) == body);
    // Cleared so that the final emptiness check sees only what the failed download left.
    fs::remove(*file);
  }
  std::string changed = body;
  // One flipped bit leaves the length as announced, so only the digest can expose the change.
  changed[5'000'000] = static_cast<char>(changed[5'000'000] ^ 1);
  _server.setReply("/pellmoor-1.1.0.tar.zst", Reply::text(200, changed));
  auto file = installer().download(release, {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Kind::checksumMismatch);
  EXPECT_TRUE(fs::is_empty(_dir / "cache" / "updates"));
}

TEST_F(UpdateInstallerTest, DownloadRefusesAServerItDoesNotTrust) {
  auto release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  // Built by hand, without the extra authority that installer() would add.
  UpdateInstallerSettings settings;
  settings.publicKeyPem = _key.publicKeyPem;
  settings.downloadFolder = _dir / "cache" / "updates";
  auto file = UpdateInstaller(settings).download(release, {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, Kind::download);
  // No environment variable adds trust.
  fs::path authority = _dir / "authority.pem";
  std::ofstream(authority) << _server.authorityPem();
  ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
  ::setenv("SSL_CERT_DIR", _dir.c_str(), 1);
  // The variables are unset before the result is asserted, because a fatal assertion returns at
  // once and would leave them set for later tests.
  file = UpdateInstaller(settings).download(release, {});
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(file);
  // A name the certificate does not carry fails even with the authority trusted.
  release.downloadURL.host = "127.0.0.2";
  file = installer().download(release, {});
  ASSERT_FALSE(file);
  // The three refused attempts must end before a request is sent. This has to be checked before
  // the next download, which does reach the server.
  EXPECT_EQ(_server.requestCount("/pellmoor-1.1.0.tar.zst"), 0u);
  // A name it carries is checked as a name (with SNI) and passes.
  release.downloadURL.host = "localhost";
  EXPECT_TRUE(installer().download(release, {}));
  // Text that has the PEM frame but holds no certificate must fail when the context is made, not
  // later during a connection.
  EXPECT_FALSE(ossel::TlsClientContext::make({"-----BEGIN CERTIFICATE-----\nbm9wZQ==\n"}));
}

TEST_F(UpdateInstallerTest, RefusesArchivesOverTheEntryAndSizeLimits) {
  Release release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  // The package has at least five entries, so the first pair fails on a limit of 4 entries and the
  // second on a limit of 40 bytes of data. Each leaves the other limit roomy, so each limit is
  // tested by itself.
  for (auto limits : {ArchiveLimits{4, 1 << 20}, ArchiveLimits{100, 40}}) {
    UpdateInstallerSettings settings;
    settings.publicKeyPem = _key.publicKeyPem;
    settings.limits = limits;
    auto result = UpdateInstaller(settings).install(release, _archive, _root, {{1, 0, 0}, 10});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errorDescription(),
              "The update archive holds more files or data than any version of Pellmoor.");
  }
}

TEST_F(UpdateInstallerTest, RefusalsLeaveTheInstalledTreeUntouched) {
  // Adds entries to an otherwise valid package, so the added entries are the only reason for a
  // refusal.
  auto entries = [](std::vector<ArchiveEntry> extra) {
    auto all = pellmoor::test::packageEntries("1.1.0", "11");
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  auto without = [](const char* path) {
    auto all = pellmoor::test::packageEntries("1.1.0", "11");
    std::erase_if(all, [&](const ArchiveEntry& e) { return e.path == path; });
    return all;
  };
  const auto otherKey = pellmoor::test::SigningKey::make();
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    // Runs after publish has signed the release and written the archive, so it can make the
    // release, the signature or the file on disk disagree with the others.
    std::function<void(Release&)> tamper;
    // Compared as a whole, so the detail strings must match as well as the kind.
    UpdateError expected;
  };
  auto noChange = [](Release&) {};
  const std::vector<Case> cases{
      {"bad digest",
       entries({}),
       [](Release& r) { r.sha256 = std::string(64, '0'); },
       {Kind::checksumMismatch, {}, {}}},
      {"unsigned",
       entries({}),
       [](Release& r) { r.signature.reset(); },
       {Kind::untrustedSignature, "unsigned", {}}},
      {"bad signature",
       entries({}),
       [](Release& r) { r.signature = "bm90IGEgc2lnbmF0dXJl"; },
       {Kind::untrustedSignature, "bad signature", {}}},
      {"another key's signature",
       entries({}),
       [&](Release& r) { r.signature = otherKey.sign(r.signedText); },
       {Kind::untrustedSignature, "bad signature", {}}},
      {"signature for another build",
       entries({}),
       [&](Release& r) { r.build = 12; },
       {Kind::untrustedSignature, "bad signature", {}}},
      // The file was cut after it was fetched: shorter than announced, so incomplete rather
      // than changed.
      {"cut after download",
       entries({}),
       [this](Release&) { fs::resize_file(_archive, fs::file_size(_archive) / 2); },
       {Kind::incompleteArchive, {}, {}}},
      {"archive version differs",
       pellmoor::test::packageEntries("1.1.0", "12"),
       noChange,
       {Kind::versionMismatch, "1.1.0 (11)", "1.1.0 (12)"}},
      {"dot-dot path",
       entries({{"pellmoor/../escape", Type::file, "x", 0644, {}}}),
       noChange,
       {Kind::entryOutside, {}, {}}},
      {"absolute path",
       entries({{"/tmp/escape", Type::file, "x", 0644, {}}}),
       noChange,
       {Kind::entryOutside, {}, {}}},
      {"outside the top folder",
       entries({{"other/x", Type::file, "x", 0644, {}}}),
       noChange,
       {Kind::entryOutside, {}, {}}},
      {"outward symlink",
       entries({{"pellmoor/bin/out", Type::symlink, {}, 0777, "../../x"}}),
       noChange,
       {Kind::linkOutside, {}, {}}},
      {"absolute symlink",
       entries({{"pellmoor/etc", Type::symlink, {}, 0777, "/etc"}}),
       noChange,
       {Kind::linkOutside, {}, {}}},
      // Each link looks harmless as written; through "a/b" (the tree's top) the second climbs
      // two folders above it.
      {"link chain leaving the tree",
       entries({{"pellmoor/a/", Type::directory, {}, 0755, {}},
                {"pellmoor/a/b", Type::symlink, {}, 0777, ".."},
                {"pellmoor/root", Type::symlink, {}, 0777, "a/b/../../etc"}}),
       noChange,
       {Kind::linkOutside, {}, {}}},
      {"links through links leaving the tree",
       entries({{"pellmoor/a/", Type::directory, {}, 0755, {}},
                {"pellmoor/a/b", Type::symlink, {}, 0777, ".."},
                {"pellmoor/l1", Type::symlink, {}, 0777, "l2"},
                {"pellmoor/l2", Type::symlink, {}, 0777, "a/b/.."}}),
       noChange,
       {Kind::linkOutside, {}, {}}},
      {"link loop",
       entries({{"pellmoor/x", Type::symlink, {}, 0777, "y"},
                {"pellmoor/y", Type::symlink, {}, 0777, "x"}}),
       noChange,
       {Kind::linkOutside, {}, {}}},
      // Written through, the link would take the file wherever it points.
      {"file inside a folder link",
       entries({{"pellmoor/link", Type::symlink, {}, 0777, "bin"},
                {"pellmoor/link/through", Type::file, "x", 0644, {}}}),
       noChange,
       {Kind::throughLink, {}, {}}},
      {"device node",
       entries({{"pellmoor/null", Type::characterDevice, {}, 0666, {}}}),
       noChange,
       {Kind::specialFile, {}, {}}},
      {"fifo",
       entries({{"pellmoor/pipe", Type::fifo, {}, 0644, {}}}),
       noChange,
       {Kind::specialFile, {}, {}}},
      {"hard link",
       entries({{"pellmoor/bin/again", Type::hardlink, {}, 0755, "pellmoor/bin/pellmoor"}}),
       noChange,
       {Kind::specialFile, {}, {}}},
      {"no executable", without("pellmoor/bin/pellmoor"), noChange, {Kind::appNotFound, {}, {}}},
      {"executable not executable",
       [] {
         auto all = pellmoor::test::packageEntries("1.1.0", "11");
         // Relies on the order in packageEntries: index 2 is the main program, 3 is bin/skerrit
         // and 4 is version.json. Reordering that list would make these cases change the wrong
         // entry.
         all[2].mode = 0644;
         return all;
       }(),
       noChange,
       {Kind::appNotFound, {}, {}}},
      {"no version file", without("pellmoor/version.json"), noChange, {Kind::appNotFound, {}, {}}},
      {"unreadable version file",
       [] {
         auto all = pellmoor::test::packageEntries("1.1.0", "11");
         // A version with two parts instead of three cannot be read, and the archive is then
         // treated as holding no app.
         all[4].data = R"({"version":"1.1","build":"11"})";
         return all;
       }(),
       noChange,
       {Kind::appNotFound, {}, {}}},
  };
  // One snapshot serves every case, since each must leave the tree as it found it. One case that
  // changes the tree will therefore make the later ones fail too.
  const auto before = pellmoor::test::snapshotTree(_dir / "opt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release release = publish(c.entries);
    c.tamper(release);
    auto result = install(release);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().errorDescription();
    EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt"), before);
  }
  // A published archive whose stream ends early, signed as it is.
  auto cut = install(publish(entries({}), "1.1.0", 11, nullptr, 200));
  // Digest, size and signature all fit the 200 bytes that were published, so only reading the
  // compressed stream can show that the archive is incomplete.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::incompleteArchive);

  // Not newer: the archive and manifest agree, but the installed build is the same.
  Release same = publish(pellmoor::test::packageEntries("1.0.0", "10"), "1.0.0", 10);
  auto result = install(same);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().errorDescription(),
            "The download is not newer than the version you are running.");
  // Build 99 is higher than the installed 10, but the lower version 0.9.0 decides, so a high build
  // number does not make an older version newer.
  Release older = publish(pellmoor::test::packageEntries("0.9.0", "99"), "0.9.0", 99);
  EXPECT_EQ(install(older).error().kind, Kind::notNewer);
  EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt"), before);

  // Entries that pass the reading pass but cannot be written fail while staging: a path
  // given twice.
  const std::vector<std::vector<ArchiveEntry>> unwritable{
      entries({{"pellmoor/bin/skerrit", Type::file, "again", 0755, {}}}),
  };
  // The package already holds pellmoor/bin/skerrit, so the second copy fails after unpacking has
  // begun. That is why this loop also checks that no stage folder is left.
  for (const auto& all : unwritable) {
    SCOPED_TRACE(all.back().path);
    auto staged = install(publish(all));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind, Kind::installFailed);
    EXPECT_TRUE(stagesLeft().empty());
    EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt"), before);
  }
}

// Room runs out beside the install while the update is unpacked: the user reads where space is
// needed, and that folder holds what it held.
TEST_F(UpdateInstallerTest, AFullDiskBesideTheInstallSaysWhereSpaceIsNeeded) {
  const fs::path small = _dir / "small";
  const pellmoor::test::SmallDisk disk(small, "64k");
  // Where the small disk cannot be mounted, the test is skipped with the reason instead of
  // failing.
  if (!disk.mounted()) GTEST_SKIP() << disk.why;
  // Only the install moves to the small disk. The archive stays under _dir, so the space runs out
  // while unpacking and not while the archive is written.
  _root = small / "pellmoor";
  pellmoor::test::makeInstallRoot(_root, "1.0.0", "10");
  auto entries = pellmoor::test::packageEntries("1.1.0", "11");
  // 100,000 bytes cannot fit on a 64k disk, whatever else is on it.
  entries.push_back(
      {"pellmoor/data", Type::file, pellmoor::test::incompressible(100'000), 0644, {}});
  const Release release = publish(entries);
  const auto before = pellmoor::test::snapshotTree(small);
  auto result = install(release);
  ASSERT_FALSE(result);
  // The error names the folder that holds the install, since that is where the new tree is
  // unpacked.
  EXPECT_EQ(result.error(), (UpdateError{Kind::noSpace, small.string(), {}}))
      << result.error().errorDescription();
  EXPECT_EQ(pellmoor::test::snapshotTree(small), before);
}

TEST_F(UpdateInstallerTest, RefusesAParentItCannotWrite) {
  // The archive is then made readable for everyone, because the child without root has to open it.
  Release release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  ::chmod(_archive.c_str(), 0644);
  const auto before = pellmoor::test::snapshotTree(_dir / "opt");
  // Without write permission on the parent, nothing can be created or renamed beside the install.
  ASSERT_EQ(::chmod((_dir / "opt").c_str(), 0555), 0);
  const auto target = installer();
  // Returns a plain bool because the child process can hand back only an exit code; a test failure
  // recorded there would be lost to the parent.
  auto attempt = [&] {
    auto result = target.install(release, _archive, _root, InstalledApp{{1, 0, 0}, 10});
    return !result && result.error() == UpdateError{Kind::notWritable, (_dir / "opt").string(), {}};
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(attempt());
  } else {
    // Root writes anywhere; the check runs in a child that gave up root.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the fixture's teardown or exit handlers,
    // which belong to the parent and would delete the files it is still using.
    if (child == 0) {
      // The group must be given up first: after setuid the process no longer has the right to
      // change it. If either call fails, the attempt is not made and the child reports failure.
      bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && attempt();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that was killed by a signal has no exit code, so a normal exit is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt"), before);
}

TEST_F(UpdateInstallerTest, RefusesARootThatIsNotAnInstall) {
  Release release = publish(pellmoor::test::packageEntries("1.1.0", "11"));
  // A root without its version file does not count as an install. The kind is installFailed,
  // whereas the same file missing from the archive gives appNotFound.
  fs::remove(_root / "version.json");
  auto result = install(release);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::installFailed);
}

TEST_F(UpdateInstallerTest, InstallSwapsTheTreeAndKeepsOnePrevious) {
  auto entries = pellmoor::test::packageEntries("1.1.0", "11");
  entries.push_back({"pellmoor/lib/", Type::directory, {}, 0700, {}});
  // Carries setuid, setgid and write permission for everyone, none of which may survive the
  // install.
  entries.push_back({"pellmoor/lib/data", Type::file, "data", 06777, {}});
  entries.push_back({"pellmoor/lib/tool", Type::symlink, {}, 0777, "../bin/skerrit"});
  // A chain that stays inside, and a link to nothing yet, are fine.
  entries.push_back({"pellmoor/lib/top", Type::symlink, {}, 0777, ".."});
  // Resolved from lib: top leads to the tree's top, lib/top leads there again, and bin/pellmoor is
  // then found inside the tree.
  entries.push_back({"pellmoor/lib/again", Type::symlink, {}, 0777, "top/lib/top/bin/pellmoor"});
  entries.push_back({"pellmoor/lib/later", Type::symlink, {}, 0777, "cache/file"});
  // No entry is added for share or share/doc, so the installer has to create the folders on the
  // way to this file.
  entries.push_back({"pellmoor/share/doc/readme", Type::file, "implicit folders", 0600, {}});
  const auto oldTree = pellmoor::test::snapshotTree(_root);
  Release release = publish(entries);
  auto result = install(release);
  ASSERT_TRUE(result) << result.error().errorDescription();
  EXPECT_EQ(*result, (InstalledApp{{1, 1, 0}, 11}));
  EXPECT_EQ(InstalledApp::readFromRoot(_root), result.value());
  // Index 3 of the package is bin/skerrit, so this compares the installed file with the bytes that
  // were packed.
  EXPECT_EQ(readFile(_root / "bin" / "skerrit"), entries[3].data);
  EXPECT_EQ(fs::read_symlink(_root / "lib" / "tool"), "../bin/skerrit");
  struct stat info {};
  ASSERT_EQ(::stat((_root / "lib" / "data").c_str(), &info), 0);
  // The wider mask includes the setuid and setgid bits. Modes are brought to fixed values: the
  // executable file goes from 06777 to 0755, the folder from 0700 to 0755, and the plain file from
  // 0600 to 0644.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((_root / "lib").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((_root / "share" / "doc" / "readme").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // The replaced tree must be kept exactly as it was, so that it is still a complete copy of the
  // old install.
  EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt" / "pellmoor.previous"), oldTree);
  EXPECT_TRUE(stagesLeft().empty());

  // A second update keeps only the tree it replaced.
  const auto secondOld = pellmoor::test::snapshotTree(_root);
  Release next = publish(pellmoor::test::packageEntries("1.2.0", "12"), "1.2.0", 12);
  // Passes the result of the first update as the running app, because the install helper would
  // still claim 1.0.0 (10).
  auto again = installer().install(next, _archive, _root, *result);
  ASSERT_TRUE(again) << again.error().errorDescription();
  EXPECT_EQ(pellmoor::test::snapshotTree(_dir / "opt" / "pellmoor.previous"), secondOld);
  EXPECT_TRUE(stagesLeft().empty());
  std::size_t folders = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(_dir / "opt")) ++folders;
  // Just pellmoor and pellmoor.previous may remain. Hidden names are counted too, so a forgotten
  // stage or a second old tree would raise the number.
  EXPECT_EQ(folders, 2u);
}

} // namespace
} // namespace tavrin::update
