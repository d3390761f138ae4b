// The real program updating itself (a test build, which takes its update server from the
// environment): an installed copy of 0.0.1 (1) in a temporary folder, a signed archive of
// 0.0.2 (2) holding the same program on the HTTPS test server. "Check for Updates…" is chosen
// from the menu with xdotool and "Update & Restart" with Return; the same process then runs
// the new tree. With a working agent, cancelling the quit keeps process and agent, and the
// next quit starts the new version. Run inside dbus-run-session and scripts/with-display.
#include "BinaryEndToEnd.hpp"
#include "Tavrin/update/UpdateInstaller.hpp"
#include "Tavrin/update/UpdateManifest.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/https/TestHttpsServer.hpp"
#include "tests/support/update/TestUpdatePackage.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pellmoor::test::ArchiveEntry;

// What a process holds open, by kind: files by path, everything else by its type.
std::map<std::string, int> descriptors(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (const auto bracket = target.find(":["); bracket != std::string::npos)
      target = target.substr(0, bracket);
    if (target.starts_with("anon_inode:")) target = "anon_inode";
    ++kinds[target];
  }
  return kinds;
}

int threads(pid_t pid) {
  std::error_code error;
  const fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : static_cast<int>(std::distance(tasks, fs::directory_iterator{}));
}

class UpdateEndToEnd : public ::testing::Test {
protected:
  UpdateEndToEnd() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* name : {"home", "data", "cache", "config", "runtime", "work", "bin"})
      fs::create_directory(root / name);
    ::chmod((root / "runtime").c_str(), 0700);
    installed = root / "opt" / "pellmoor";
    fs::create_directories(installed / "bin");
    const auto options = fs::copy_options::overwrite_existing;
    fs::copy_file(PELLMOOR_BINARY, installed / "bin" / "pellmoor", options);
    fs::copy_file(PELLMOOR_APP_BINARY, installed / "bin" / "pellmoor-app", options);
    fs::copy_file(SKERRIT_PATH, installed / "bin" / "skerrit", options);
    std::ofstream(installed / "version.json") << pellmoor::test::versionJson("0.0.1", "1");
    publish();

    std::ofstream(root / "key.pem") << key.publicKeyPem;
    std::ofstream(root / "ca.pem") << server.authorityPem();
    env = {{"HOME", (root / "home").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_RUNTIME_DIR", (root / "runtime").string()},
           {"SHELL", "/bin/sh"},
           {"LANG", "C.UTF-8"},
           {"PELLMOOR_TEST_UPDATE_URL", server.url("/manifest.json")},
           {"PELLMOOR_TEST_UPDATE_KEY", (root / "key.pem").string()},
           {"PELLMOOR_TEST_UPDATE_CA", (root / "ca.pem").string()}};
    for (const char* inherited : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                  "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(inherited)) env[inherited] = value;
    }
  }
  ~UpdateEndToEnd() override {
    instance.reset();
    EXPECT_TRUE(waitUntil([] { return livingDescendants(::getpid()).empty(); }, 10s));
    for (pid_t pid : livingDescendants(::getpid())) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The signed archive of 0.0.2 (2): the same launcher, program and hook tool, the new version
  // file. It is the same in every test, and packing a copy of the program is most of a test's
  // own work, so it is packed once.
  struct Archive {
    std::string bytes;
    std::string digest;
  };
  const Archive& archive() {
    static const Archive packed = [this] {
      const std::vector<ArchiveEntry> entries{
          {"pellmoor/", ArchiveEntry::Type::directory, {}, 0755, {}},
          {"pellmoor/bin/", ArchiveEntry::Type::directory, {}, 0755, {}},
          {"pellmoor/bin/pellmoor", ArchiveEntry::Type::file, readFile(PELLMOOR_BINARY), 0755, {}},
          {"pellmoor/bin/pellmoor-app",
           ArchiveEntry::Type::file,
           readFile(PELLMOOR_APP_BINARY),
           0755,
           {}},
          {"pellmoor/bin/skerrit", ArchiveEntry::Type::file, readFile(SKERRIT_PATH), 0755, {}},
          {"pellmoor/version.json",
           ArchiveEntry::Type::file,
           pellmoor::test::versionJson("0.0.2", "2"),
           0644,
           {}},
      };
      const fs::path file = root / "pellmoor-0.0.2.tar.zst";
      pellmoor::test::writeTarZst(file, entries);
      Archive made{readFile(file), *update::UpdateInstaller::sha256Hex(file)};
      fs::remove(file);
      return made;
    }();
    return packed;
  }
  void publish(const std::string& extra = {}) {
    const std::string& bytes = archive().bytes;
    const std::string& digest = archive().digest;
    server.setReply("/pellmoor-0.0.2.tar.zst", pellmoor::test::HttpsReply::text(200, bytes));
    server.setReply(
        "/manifest.json",
        pellmoor::test::HttpsReply::text(
            200, key.signManifest(R"({"version":"0.0.2","build":"2","url":")" +
                                  server.url("/pellmoor-0.0.2.tar.zst") + R"(","sha256":")" +
                                  digest + R"(","size":)" + std::to_string(bytes.size()) +
                                  R"(,"notes":"Faster restarts.")" + extra + "}")));
  }

  void start(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), (installed / "bin" / "pellmoor").string());
    instance = std::make_unique<Process>(arguments, env, root / "work", root / "instance.log");
    ASSERT_TRUE(instance->waitFor("main window exposed")) << instance->output();
  }

  bool xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    Process process(args, env, root, root / "xdotool.log");
    return process.waitForExit() == 0;
  }
  std::vector<std::string> windows(const std::string& name) {
    Process process({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}, env, root,
                    root / "search.log");
    process.waitForExit();
    std::vector<std::string> ids;
    std::istringstream lines(readFile(root / "search.log"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }
  // A key for the sheet once it is up. xdotool's focus wait may report a failure although the
  // focus moved, so only the effect of the key counts (the caller checks it).
  bool keyToSheet(const char* key) {
    if (!waitUntil([&] { return !windows("^Software Update$").empty(); }, 20s)) return false;
    const auto sheet = windows("^Software Update$").front();
    xdotool({"windowfocus", "--sync", sheet});
    return xdotool({"key", "--clearmodifiers", key});
  }
  // "Check for Updates…", the Help menu's only item: open the first menu, step left to the
  // last one, choose its item.
  bool checkForUpdates() {
    const auto before = shownWindows();
    // Each open menu is a window of its own: the first one comes, then Left puts the last one in
    // its place; keys then go to the open menu in order. On a busy machine a click that comes
    // while the new window still lays out its menu bar is lost: click again.
    std::vector<std::string> first;
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      if (!xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$", "windowfocus",
                    "--sync", "mousemove", "--window", "%1", "20", "10", "click", "1"}))
        return false;
      opened = waitUntil([&] { return (first = shownWindows()).size() > before.size(); }, 10s);
    }
    if (!opened) return false;
    if (!xdotool({"key", "Left"})) return false;
    if (!waitUntil(
            [&] {
              const auto now = shownWindows();
              return now.size() == first.size() && now != first;
            },
            20s))
      return false;
    return xdotool({"key", "Down", "key", "Return"});
  }
  // The application's shown windows, sorted: the main window, sheets, alerts and open menus.
  std::vector<std::string> shownWindows() {
    Process process(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(instance->pid())},
        env, root, root / "shown.log");
    process.waitForExit();
    std::vector<std::string> ids;
    std::istringstream lines(readFile(root / "shown.log"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) ids.push_back(line);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  pellmoor::testing::TemporaryFolder folder;
  fs::path root = folder.path();
  fs::path installed;
  pellmoor::test::SigningKey key = pellmoor::test::SigningKey::make();
  pellmoor::test::TestHttpsServer server;
  std::map<std::string, std::string> env;
  std::unique_ptr<Process> instance;
};

constexpr const char* offered =
    "update sheet shown: Pellmoor 0.0.2 is available — You have 0.0.1 (1)";

TEST_F(UpdateEndToEnd, UpdateAndRestartRunsTheNewVersionInTheSameProcess) {
  start();
  // The check at start-up offers the release by itself; "Later" puts it away.
  ASSERT_TRUE(instance->waitFor(offered)) << instance->output();
  const auto fresh = descriptors(instance->pid());
  const int freshThreads = threads(instance->pid());
  ASSERT_TRUE(keyToSheet("Escape")) << instance->output() << readFile(root / "xdotool.log");
  ASSERT_TRUE(checkForUpdates());
  ASSERT_TRUE(instance->waitFor(offered, 2)) << instance->output();
  ASSERT_TRUE(keyToSheet("Return")) << instance->output();

  for (const char* line : {"update state: downloading 0.0.2", "update state: installing 0.0.2",
                           "update state: restarting 0.0.2",
                           "restarting into the installed version", "running 0.0.2 (2)"})
    ASSERT_TRUE(instance->waitFor(line)) << line << "\n" << instance->output();
  ASSERT_TRUE(instance->waitFor("main window exposed", 2)) << instance->output();
  EXPECT_TRUE(instance->running());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(instance->pid()) + "/exe"),
            installed / "bin" / "pellmoor-app");
  EXPECT_EQ(readFile(installed / "version.json"), pellmoor::test::versionJson("0.0.2", "2"));
  EXPECT_EQ(readFile(root / "opt" / "pellmoor.previous" / "version.json"),
            pellmoor::test::versionJson("0.0.1", "1"));

  // The new version sees itself up to date and holds nothing the first start did not.
  ASSERT_TRUE(checkForUpdates());
  ASSERT_TRUE(instance->waitFor("update sheet shown: You're up to date — You have 0.0.2 (2)"))
      << instance->output();
  // Files by name exactly; sockets, pipes and event descriptors come and go with the threads'
  // work, so a couple more of a kind is not a descriptor carried over, and the check's threads
  // get a few seconds to wind down on a loaded machine. Every thread with an event loop holds
  // its own wake-up descriptor, and idle pool threads live on for half a minute, so anonymous
  // descriptors are counted beyond the threads. A carried-over descriptor stays.
  const auto surplus = [&] {
    std::string over;
    const int moreThreads = threads(instance->pid()) - freshThreads;
    for (auto [kind, number] : descriptors(instance->pid())) {
      if (kind == "anon_inode") number -= moreThreads;
      const int before = fresh.count(kind) ? fresh.at(kind) : 0;
      const int limit = kind.starts_with("/") ? before : before + 2;
      if (number > limit)
        over += kind + ": " + std::to_string(number) + " (at most " + std::to_string(limit) + ")\n";
    }
    return over;
  };
  std::string over;
  waitUntil(
      [&] {
        over = surplus();
        return over.empty();
      },
      20s);
  EXPECT_EQ(over, "");

  // A quit without an install execs nothing.
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->waitForExit(), 0) << instance->output();
  EXPECT_EQ(count(instance->output(), "restarting into the installed version"), 1u);
}

TEST_F(UpdateEndToEnd, ACancelledQuitKeepsTheAgentsAndTheNextQuitStartsTheNewVersion) {
  // A working agent: the test double waits for a line after its prompt.
  fs::create_symlink(PELLMOOR_FAKE_CLAUDE, root / "bin" / "claude");
  std::ofstream(root / "home" / ".profile") << "PATH=\"" << (root / "bin").string() << ":$PATH\"\n";
  env["FAKE_CLAUDE_EVENTS"] = "SessionStart,UserPromptSubmit,Stop";
  env["FAKE_CLAUDE_WAIT"] = "1";
  env["FAKE_CLAUDE_LOG"] = (root / "claude.jsonl").string();
  fs::create_directories(root / "work" / "agent");
  start({"--new-agent", "agent"});
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "claude.jsonl"); }, 30s));
  ASSERT_TRUE(instance->waitFor(offered)) << instance->output();
  // SessionStart and the prompt's hook have reached the program: the agent is working.
  ASSERT_TRUE(instance->waitFor("hook request received", 2)) << instance->output();
  ASSERT_TRUE(keyToSheet("Return")) << instance->output();
  ASSERT_TRUE(instance->waitFor("update state: restarting 0.0.2")) << instance->output();

  // The quit confirmation comes up beside the main window; Escape is its Cancel.
  ASSERT_TRUE(waitUntil([&] { return windows("^Pellmoor$").size() >= 2; }, 20s));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "Escape"}));
  ASSERT_TRUE(waitUntil([&] { return windows("^Pellmoor$").size() == 1; }, 20s));
  const auto agents = livingDescendants(instance->pid());
  EXPECT_TRUE(instance->running());
  EXPECT_EQ(count(instance->output(), "restarting into the installed version"), 0u);
  for (pid_t agent : agents) EXPECT_TRUE(isAlive(agent)) << agent;
  EXPECT_FALSE(agents.empty());

  // The next quit ends the agent and starts 0.0.2 in this process. Nothing followed the cancel:
  // a quit that went on would have left the main loop, which then never hears the signal, and
  // the panes end and the restart comes only after it.
  instance->signal(SIGTERM);
  ASSERT_TRUE(instance->waitFor("running 0.0.2 (2)")) << instance->output();
  const std::string output = instance->output();
  const auto signalled = output.find("quitting on a signal");
  ASSERT_NE(signalled, std::string::npos) << output;
  EXPECT_EQ(count(output, "restarting into the installed version"), 1u);
  EXPECT_GT(output.find("restarting into the installed version"), signalled);
  EXPECT_TRUE(instance->running());
  for (pid_t agent : agents) EXPECT_TRUE(waitUntil([&] { return !isAlive(agent); }, 10s));
  ASSERT_TRUE(instance->waitFor("main window exposed", 2)) << instance->output();
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->waitForExit(), 0) << instance->output();
}

// Every outcome of "Check for Updates…" is shown: the feed down, no feed at all, and up to date
// (the last one is seen after the update above).
TEST_F(UpdateEndToEnd, CheckForUpdatesSaysWhyItFoundNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    std::string title;
  };
  const std::vector<Case> cases{
      {"feed down", [&] { env["PELLMOOR_TEST_UPDATE_URL"] = "https://127.0.0.1:1/manifest.json"; },
       "update state: failed Couldn't check for updates: connecting: Connection refused.",
       "Update problem"},
      {"no feed", [&] { env.erase("PELLMOOR_TEST_UPDATE_URL"); },
       "update state: failed Updates are not configured for this build.", "Updates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    start();
    ASSERT_TRUE(checkForUpdates());
    ASSERT_TRUE(instance->waitFor(c.message)) << instance->output();
    ASSERT_TRUE(instance->waitFor("update sheet shown: " + c.title + " — You have 0.0.1 (1)"))
        << instance->output();
    instance->signal(SIGTERM);
    EXPECT_EQ(instance->waitForExit(), 0) << instance->output();
  }
}

// A required release whose installation fails: the sheet stays with Retry and Quit, Escape
// leaves it up, and the application's quit shortcut ends the program.
TEST_F(UpdateEndToEnd, AFailedRequiredUpdateStillLetsTheUserQuit) {
  publish(R"(,"minimumVersion":"0.0.2")");
  server.setReply("/pellmoor-0.0.2.tar.zst", pellmoor::test::HttpsReply::text(404, ""));
  start();
  ASSERT_TRUE(instance->waitFor(
      "update sheet shown: Update required — Pellmoor 0.0.2 — You have 0.0.1 (1)"))
      << instance->output();
  ASSERT_TRUE(keyToSheet("Return")) << instance->output();
  ASSERT_TRUE(instance->waitFor("update failed: Download failed: HTTP 404")) << instance->output();
  ASSERT_TRUE(keyToSheet("Escape"));
  // The sheet answers the next key (Retry, which fails again): Escape left it up.
  ASSERT_TRUE(keyToSheet("Return"));
  ASSERT_TRUE(instance->waitFor("update failed: Download failed: HTTP 404", 2))
      << instance->output();
  EXPECT_FALSE(windows("^Software Update$").empty());
  EXPECT_TRUE(instance->running());
  ASSERT_TRUE(keyToSheet("ctrl+shift+q"));
  EXPECT_EQ(instance->waitForExit(), 0) << instance->output();
}

} // namespace
} // namespace tavrin::app
