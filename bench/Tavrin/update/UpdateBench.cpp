// Self-updater costs over loopback HTTPS: one manifest check (request, decode, validate,
// decide; target median 20 ms), downloading a 100 MB archive with its digest and signature
// check (target 1 s), and the reading pass, unpacking of about 300 MB and the folder swap
// (target 6 s).
#include "Tavrin/update/ReleaseSignature.hpp"
#include "Tavrin/update/UpdateInstaller.hpp"
#include "Tavrin/update/Updater.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace tavrin::update;
using pellmoor::test::HttpsReply;

// One large package, its server and a scratch folder, made once for every benchmark.
struct Fixture {
  // Holds the served archive, the download cache and the install root, so the destructor clears
  // them all with one removal.
  fs::path dir;
  fs::path archive;
  std::string body;
  Release release;
  // Signs the manifest; its public half goes to the installer, the updater and the separate
  // signature check, which must all agree with it.
  pellmoor::test::SigningKey key = pellmoor::test::SigningKey::make();
  pellmoor::test::TestHttpsServer server;

  // The order matters: the archive is written first, its digest and size are taken from the
  // finished file, and only then can the manifest that names them be signed and served.
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-update-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    // Six symbols per byte compress about three to one, like program files.
    auto entries = pellmoor::test::packageEntries("1.1.0", "11");
    // The fixed seed gives the same contents on every run, which keeps results comparable.
    std::mt19937_64 random(7);
    constexpr std::size_t files = 300;
    constexpr std::size_t fileSize = 1024 * 1024;
    for (std::size_t i = 0; i < files; ++i) {
      std::string data(fileSize, '\0');
      // Six equally likely symbols carry about 2.58 bits in each 8-bit byte, so the 300 files of 1
      // MiB come to roughly 97 MiB packed.
      for (auto& c : data) c = "abcdef"[random() % 6];
      entries.push_back({"pellmoor/lib/part" + std::to_string(i),
                         pellmoor::test::ArchiveEntry::Type::file,
                         std::move(data),
                         0644,
                         {}});
    }
    archive = dir / "served.tar.zst";
    pellmoor::test::writeTarZst(archive, entries);
    std::ifstream in(archive, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    body = text.str();
    server.setReply("/pellmoor.tar.zst", HttpsReply::text(200, body));

    release.version = {1, 1, 0};
    release.build = 11;
    release.downloadURL = *WebAddress::parse(server.url("/pellmoor.tar.zst"));
    // Taken from the file on disk, whose bytes are also the body the server sends.
    release.sha256 = *UpdateInstaller::sha256Hex(archive);
    release.size = static_cast<std::int64_t>(body.size());
    std::string manifest = key.signManifest(
        R"({"version":"1.1.0","build":"11","url":")" + server.url("/pellmoor.tar.zst") +
        R"(","sha256":")" + release.sha256 + R"(","size":)" + std::to_string(release.size) + "}");
    // The signed text and signature are read back out of the signed manifest, so this release can
    // go straight to the installer without a manifest check first.
    release.signedText = *manifestSignedText(manifest);
    release.signature = nlohmann::json::parse(manifest)["signature"].get<std::string>();
    server.setReply("/manifest.json", HttpsReply::text(200, manifest));
  }
  ~Fixture() { fs::remove_all(dir); }

  UpdateInstaller installer() const {
    UpdateInstallerSettings settings;
    settings.publicKeyPem = key.publicKeyPem;
    settings.downloadFolder = dir / "cache" / "updates";
    // The test server's certificate comes from its own authority, which the client has to be told
    // to accept.
    settings.tls.extraCertificateAuthorityPem = server.authorityPem();
    return UpdateInstaller(settings);
  }
};

Fixture& fixture() {
  // Built by whichever benchmark runs first, in its setup and so outside the timed loop; the
  // others reuse it.
  static Fixture instance;
  return instance;
}

void BM_ManifestCheck(benchmark::State& state) {
  state.SetLabel("aim: median <= 20 ms");
  Fixture& f = fixture();
  vantrel::ManualRunLoop loop;
  tavrin::MemorySettings defaults;
  UpdaterSettings settings;
  settings.manifestURL = f.server.url("/manifest.json");
  settings.publicKeyPem = f.key.publicKeyPem;
  settings.cachesFolder = f.dir / "cache";
  settings.tls.extraCertificateAuthorityPem = f.server.authorityPem();
  Updater updater(loop, defaults, settings);
  for (auto _ : state) {
    updater.checkForUpdates(Updater::CheckOrigin::user);
    // The check finishes on this loop, so it must be turned here. Running into the 20-second
    // limit, or ending without an offer, is reported as an error below.
    loop.runUntil([&] { return !updater.isCheckInFlight(); }, std::chrono::seconds(20));
    if (updater.state().kind != Updater::State::Kind::available) state.SkipWithError("no offer");
  }
}
BENCHMARK(BM_ManifestCheck)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DownloadDigestVerify(benchmark::State& state) {
  state.SetLabel("aim: <= 1000 ms");
  Fixture& f = fixture();
  auto installer = f.installer();
  for (auto _ : state) {
    // The download checks the digest as it writes.
    auto file = installer.download(f.release, {});
    // A failed download ends the benchmark, as there is no file to go on with.
    if (!file) {
      state.SkipWithError(file.error().errorDescription().c_str());
      break;
    }
    bool ok = checkReleaseSignature(f.release, f.key.publicKeyPem) == SignatureCheck::trusted;
    // Removed in every pass, even if the signature was refused, so the next download starts
    // without the old file. The removal is part of the timed pass.
    fs::remove(*file);
    if (!ok) state.SkipWithError("digest or signature");
  }
  // Lets the library report throughput in packed bytes, as sent over the connection.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.body.size()));
}
BENCHMARK(BM_DownloadDigestVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_InstallUnpackAndSwap(benchmark::State& state) {
  state.SetLabel("aim: <= 6000 ms");
  Fixture& f = fixture();
  auto installer = f.installer();
  fs::path root = f.dir / "opt" / "pellmoor";
  for (auto _ : state) {
    state.PauseTiming();
    // Clears the parent folder, not just the root, so nothing an earlier swap put beside the root
    // remains. This and the new install root are made with the clock paused.
    fs::remove_all(f.dir / "opt");
    pellmoor::test::makeInstallRoot(root, "1.0.0", "10");
    state.ResumeTiming();
    // The installed version must match the root made above: each pass goes from 1.0.0 build 10 to
    // 1.1.0 build 11. It reads the fixture's own archive, so no download is timed, and that file
    // has to stay in place for the next pass.
    auto installed = installer.install(f.release, f.archive, root, InstalledApp{{1, 0, 0}, 10});
    if (!installed) state.SkipWithError(installed.error().errorDescription().c_str());
  }
}
BENCHMARK(BM_InstallUnpackAndSwap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
