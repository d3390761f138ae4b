// "Update & Restart" of the real program (a test build): from the key press on the sheet until
// the new version's main window is exposed in the same process, with a 30 MB archive over
// loopback HTTPS (download, digest, signature, reading pass, unpacking, swap, quit, exec,
// start-up). Target: 3 s. Run it inside a display and a session bus:
//   dbus-run-session -- xvfb-run -a build/bench/bench/Tavrin/app/update_restart_bench
#include "Tavrin/update/UpdateInstaller.hpp"
#include "Tavrin/update/UpdateManifest.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pellmoor::test::ArchiveEntry;

// Decimal megabytes, matching the division by 1e6 in the archive_MB counter.
constexpr std::size_t kArchiveSize = 30 * 1000 * 1000;

// A file that cannot be opened yields an empty string, which lets the wait below start before the
// log exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const fs::path& file, const std::string& text) {
  const std::string all = readFile(file);
  std::size_t found = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
  return found;
}

// Reads the whole file again every 5 ms until the text has appeared at least `times` times, so a
// measured end can be late by about one pause plus one read. Returns false once the timeout has
// passed.
bool waitFor(const fs::path& file, const std::string& text, std::size_t times,
             std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (occurrences(file, text) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& output) {
  // execve wants mutable, null-terminated pointer arrays, so the strings are copied and pointed
  // into. This happens before the fork, leaving the child only plain system calls to make.
  std::vector<std::string> args = argv, env = environment;
  std::vector<char*> argp, envp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Truncating starts a new log for each spawn. A program that replaces itself through exec
    // keeps descriptors 1 and 2, so the output of the old and the new version gathers in one file.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // The caller owns the child and has to reap it. A program that could not be executed shows up
  // only as exit status 127, not as an error here.
  return pid;
}

// The 0.0.2 archive: the program, its hook tool, the version file and incompressible bytes
// up to the size.
struct Release {
  pellmoor::test::SigningKey key = pellmoor::test::SigningKey::make();
  pellmoor::test::TestHttpsServer server;
  fs::path dir;
  std::size_t archiveSize = 0;

  // The archive must be final before its digest and size are taken, and the manifest is signed
  // over both together with the archive's address. A later change to the archive would make the
  // manifest wrong.
  Release() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "pellmoor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    // A build with debug information would outweigh the archive's size by itself; a release
    // ships without it.
    const fs::path program = dir / "pellmoor";
    const std::string strip =
        "strip --strip-debug -o '" + program.string() + "' '" + std::string(PELLMOOR_BINARY) + "'";
    if (std::system(strip.c_str()) != 0) fs::copy_file(PELLMOOR_BINARY, program);
    std::vector<ArchiveEntry> entries{
        {"pellmoor/", ArchiveEntry::Type::directory, {}, 0755, {}},
        {"pellmoor/bin/", ArchiveEntry::Type::directory, {}, 0755, {}},
        {"pellmoor/bin/pellmoor", ArchiveEntry::Type::file, readFile(PELLMOOR_BINARY), 0755, {}},
        {"pellmoor/bin/skerrit", ArchiveEntry::Type::file, readFile(SKERRIT_PATH), 0755, {}},
        {"pellmoor/version.json",
         ArchiveEntry::Type::file,
         pellmoor::test::versionJson("0.0.2", "2"),
         0644,
         {}},
    };
    const fs::path archive = dir / "release.tar.zst";
    pellmoor::test::writeTarZst(archive, entries);
    const auto packed = fs::file_size(archive);
    // Packs once to learn the compressed size, then adds the difference as filler and packs again.
    // If the first pass gave 12,000,000 bytes, the filler would be 18,000,000. An archive that
    // already reaches the size is served as it is.
    if (packed < kArchiveSize) {
      std::string filler(kArchiveSize - packed, '\0');
      // Random bytes hardly compress, so the filler adds about its own length to the archive. The
      // fixed seed gives the same bytes on every run.
      std::mt19937_64 random(7);
      for (auto& byte : filler) byte = static_cast<char>(random());
      entries.push_back({"pellmoor/share/", ArchiveEntry::Type::directory, {}, 0755, {}});
      entries.push_back({"pellmoor/share/filler", ArchiveEntry::Type::file, filler, 0644, {}});
      pellmoor::test::writeTarZst(archive, entries);
    }
    const std::string bytes = readFile(archive);
    archiveSize = bytes.size();
    const std::string digest = *tavrin::update::UpdateInstaller::sha256Hex(archive);
    server.setReply("/release.tar.zst", pellmoor::test::HttpsReply::text(200, bytes));
    server.setReply(
        "/manifest.json",
        pellmoor::test::HttpsReply::text(
            200, key.signManifest(R"({"version":"0.0.2","build":"2","url":")" +
                                  server.url("/release.tar.zst") + R"(","sha256":")" + digest +
                                  R"(","size":)" + std::to_string(bytes.size()) + "}")));
    // The temporary stream is closed at the end of the statement, so the key is fully written
    // before a program is started that reads it.
    std::ofstream(dir / "key.pem") << key.publicKeyPem;
    std::ofstream(dir / "ca.pem") << server.authorityPem();
  }
  // The folders of the rounds lie inside `dir`, so this removes them as well.
  ~Release() { fs::remove_all(dir); }
};

// The release is built once, outside the timing, and shared by the rounds. Only the span from the
// key press to the second window reaches the result, through SetIterationTime.
void BM_UpdateAndRestart(benchmark::State& state) {
  Release release;
  int round = 0;
  for (auto _ : state) {
    // A fresh user and install tree of 0.0.1 for each round.
    const fs::path root = release.dir / ("round" + std::to_string(++round));
    for (const char* name : {"home", "data", "cache", "config", "runtime", "opt/pellmoor/bin"})
      fs::create_directories(root / name);
    ::chmod((root / "runtime").c_str(), 0700);
    const fs::path installed = root / "opt" / "pellmoor";
    fs::copy_file(PELLMOOR_BINARY, installed / "bin" / "pellmoor");
    fs::copy_file(SKERRIT_PATH, installed / "bin" / "skerrit");
    // This file sets the installed version apart from the archive's: 0.0.1 build 1 here against
    // 0.0.2 build 2 there, which is what makes the update available.
    std::ofstream(installed / "version.json") << pellmoor::test::versionJson("0.0.1", "1");
    std::vector<std::string> environment{
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
        "SHELL=/bin/sh",
        "PELLMOOR_TEST_UPDATE_URL=" + release.server.url("/manifest.json"),
        "PELLMOOR_TEST_UPDATE_KEY=" + (release.dir / "key.pem").string(),
        "PELLMOOR_TEST_UPDATE_CA=" + (release.dir / "ca.pem").string()};
    // The environment is built from nothing, so the display, the bus and the search path have to
    // be passed on by name. Unset ones are left out rather than passed empty.
    for (const char* inherited : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* value = std::getenv(inherited))
        environment.push_back(std::string(inherited) + "=" + value);
    const fs::path log = root / "instance.log";
    const pid_t pid = spawn({(installed / "bin" / "pellmoor").string()}, environment, log);
    // The check at start-up opens the sheet by itself.
    if (!waitFor(log, "update sheet shown: Pellmoor 0.0.2 is available", 1)) {
      state.SkipWithError("the sheet did not open");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    // Waits until the sheet's window is visible and has the focus, since the key press below goes
    // to whichever window is focused. This happens before the clock starts.
    const pid_t key = spawn({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                             "^Software Update$", "windowfocus", "--sync"},
                            environment, root / "xdotool.log");
    ::waitpid(key, nullptr, 0);
    // Taken before xdotool is spawned, so its own start-up is part of the measured time.
    const auto start = Clock::now();
    const pid_t press =
        spawn({"/usr/bin/xdotool", "key", "Return"}, environment, root / "xdotool.log");
    // The log already holds one such line from the old version's window; the second comes from the
    // restarted program.
    const bool restarted = waitFor(log, "main window exposed", 2);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::waitpid(press, nullptr, 0);
    // A second window alone would not prove an update, as the old version could have started
    // again. The version line must appear exactly once.
    const bool newVersion = occurrences(log, "running 0.0.2 (2)") == 1;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // Checked only after the program has been stopped and reaped, so a failed round leaves no
    // process behind.
    if (!restarted || !newVersion) {
      state.SkipWithError("the new version did not start");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  state.counters["archive_MB"] = static_cast<double>(release.archiveSize) / 1e6;
}
// Each round needs a new install tree and a full restart, so the count is fixed at three instead
// of letting the library choose it.
BENCHMARK(BM_UpdateAndRestart)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
