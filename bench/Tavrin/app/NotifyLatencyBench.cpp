// How long an agent's permission request takes to reach the desktop as a notification: from the
// hook tool's start, through the hook server, the session manager and the notifier on the main
// loop, to the notification server peer receiving Notify on the session bus (the peer stamps
// it with the monotonic clock, which both processes share). Reports the median and the 99th
// percentile. Run it inside a private session bus:
//   dbus-run-session -- ./notify_latency_bench
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/app/AgentNotifier.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "Tavrin/app/ModelCallbacks.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Vantrel/mainloop/QtExecutor.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/notifications/NotificationPeerProcess.hpp"

#include <QCoreApplication>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace std::chrono_literals;

// steady_clock reads CLOCK_MONOTONIC on Linux, so this value can be subtracted from the peer's
// received_ns stamp, and a change of the wall clock during a run cannot bend the result.
std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One agent pane kept busy (the test double waits before its Stop), with the hook server, the
// notifier and the notification server peer around it, all on the Qt main loop as in the
// application.
class Desk {
public:
  // The order matters: the peer is up before the notifier asks for its capabilities, the notifier
  // and surfaces follow the manager before a pane exists, and the hook server listens before the
  // agent starts sending events. Each step that fails throws.
  Desk() {
    for (const auto& folder : {support, bin, home, project}) fs::create_directories(folder);
    fs::create_symlink(PELLMOOR_FAKE_CLAUDE, bin / "claude");
    // Puts the folder with the test double ahead of the rest of PATH, so a shell that reads this
    // profile resolves `claude` to the symlink above and not to an installed agent.
    std::ofstream(home / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
    if (!peer.start()) throw std::runtime_error("notification server peer did not start");

    AppPaths::Locations locations{
        support,    root / "caches", root / "uploads", root / "worktrees", fs::path(SKERRIT_PATH),
        "/bin/bash"};
    manager = std::make_shared<SessionManager>(executor, AppPaths(locations));
    notifier = std::make_shared<app::AgentNotifier>(QDBusConnection::sessionBus());
    notifier->waitingCount = app::callbacks::waitingCount(manager);
    app::AgentNotifier::follow(*manager, notifier);
    app::AgentNotifier::follow(*surfaces, notifier);
    RequestSurfaces::follow(*manager, surfaces);
    notifier->setUp();
    // The capabilities arrive as an answer from the peer, so the constructor waits for them here.
    // Otherwise the first measured request could run before the notifier knows that the server
    // supports actions.
    if (!pellmoor::testing::waitUntil(
            [this] { return notifier->server()->hasCapability("actions"); }))
      throw std::runtime_error("no notification capabilities");

    launcher = std::make_unique<PaneLauncher>(*manager, accounts, defaults, git);
    launcher->environment = [this] { return environment; };
    // The handler reaches the manager through `this` on each message, so the server must be gone
    // before `manager` is reset.
    server = std::make_unique<agent::HookServer>(
        manager->paths().hookSocketPath().string(), executor,
        [this](agent::HookMessage message, std::shared_ptr<agent::HookReply> reply) {
          manager->handleHook(message, std::move(reply));
        });
    if (server->start()) throw std::runtime_error("hook server did not start");
    pane = launcher->createPane(
        {"agent", project.string(), ossel::AgentKind::claude, std::nullopt, std::nullopt});
    // The session has to be running before the first request, since the benchmark measures a busy
    // agent that stops to ask.
    if (!pellmoor::testing::waitUntil([this] {
          auto session = manager->session(pane);
          return session && session->status() == ossel::AgentStatus::running;
        }))
      throw std::runtime_error("the agent pane did not start running");
  }
  // The server's handler calls the manager and the launcher was built on it, so both go first. The
  // notifier is dropped after the manager; left to member destruction, which runs in reverse order
  // of declaration, it would go before it.
  ~Desk() {
    server.reset();
    launcher.reset();
    manager.reset();
    notifier.reset();
  }

  // Starts the hook tool for `event` as the pane's hooks would; returns its process id.
  pid_t hook(const std::string& event) {
    // Both events used here share this payload and differ only in hook_event_name. The event is
    // inserted without escaping, so it must be a plain word.
    const std::string payload =
        R"({"hook_event_name":")" + event +
        R"(","tool_name":"Bash","tool_input":{"command":"make check"},"prompt":"go on",)"
        R"("session_id":"bench","transcript_path":"/tmp/none.jsonl","permission_mode":"default"})";
    int in[2];
    // Close-on-exec keeps the child from inheriting the write end. With a copy of it open, the
    // child would never see end of file on its own input. The dup2 action below gives it
    // descriptor 0 without that flag.
    if (::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string sessionVariable = "TERMINAL_SESSION_ID=" + pane.toString();
    std::string socketVariable =
        "TERMINAL_HOOK_SOCKET=" + manager->paths().hookSocketPath().string();
    // The tool gets these two variables and nothing else from the benchmark's environment. The
    // array points into the strings above, which must therefore live until posix_spawn returns.
    char* envp[] = {sessionVariable.data(), socketVariable.data(), nullptr};
    char program[] = SKERRIT_PATH;
    char hookArgument[] = "hook";
    char* argv[] = {program, hookArgument, nullptr};
    pid_t pid;
    const int failed = ::posix_spawn(&pid, program, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (failed) throw std::runtime_error("spawn");
    // The payload is a few hundred bytes and fits in the pipe's buffer, so the write does not wait
    // for the tool to read. Closing the end afterwards marks the end of the input.
    [[maybe_unused]] auto written = ::write(in[1], payload.data(), payload.size());
    ::close(in[1]);
    return pid;
  }

  // Polls with WNOHANG instead of blocking, because the server that must answer the tool runs on
  // this same thread's main loop. A success also reaps the child, so a second call for the same
  // pid cannot succeed. The exit status is not looked at.
  bool finished(pid_t pid) {
    return pellmoor::testing::waitUntil([pid] {
      int status;
      return ::waitpid(pid, &status, WNOHANG) == pid;
    });
  }

  // Declared first because the paths below are built from it, and so destroyed last, after the
  // members that use files inside it.
  pellmoor::testing::TemporaryFolder root;
  fs::path support = root / "support";
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path project = root / "project";
  Environment environment{{"HOME", home.string()},
                          {"PATH", "/usr/bin:/bin"},
                          {"LANG", "C.UTF-8"},
                          {"TERM", "dumb"},
                          {"FAKE_CLAUDE_EVENTS", "SessionStart,UserPromptSubmit,Stop"},
                          {"FAKE_CLAUDE_WAIT", "1"}};
  pellmoor::testing::NotificationPeerProcess peer{
      PELLMOOR_NOTIFICATION_PEER, QString::fromStdString((root / "calls.jsonl").string())};
  vantrel::QtExecutor executor{QCoreApplication::instance()};
  MemorySettings defaults;
  AccountStore accounts{support / "accounts.json", support / "claude-accounts", defaults};
  GitSupport git{executor};
  std::shared_ptr<SessionManager> manager;
  std::shared_ptr<app::AgentNotifier> notifier;
  std::shared_ptr<RequestSurfaces> surfaces = std::make_shared<RequestSurfaces>();
  std::unique_ptr<PaneLauncher> launcher;
  std::unique_ptr<agent::HookServer> server;
  ossel::Uuid pane;
};

void BM_PermissionRequestToNotify(benchmark::State& state) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("no session bus: run inside dbus-run-session");
    return;
  }
  Desk desk;
  std::vector<double> micros;
  for (auto _ : state) {
    // The count before the request is also the index of the notification it causes: with 3 calls
    // so far, the loop waits for a fourth and reads entry [3].
    const std::size_t before = desk.peer.calls("Notify").size();
    const std::int64_t start = monotonicNs();
    const pid_t request = desk.hook("PermissionRequest");
    if (!pellmoor::testing::waitUntil([&] { return desk.peer.calls("Notify").size() > before; })) {
      state.SkipWithError("no notification");
      break;
    }
    // The end time is the peer's own stamp, so the polling interval of the wait above does not add
    // to the latency.
    const auto received = desk.peer.calls("Notify")[before]["received_ns"].toInteger();
    // Nanoseconds to seconds, as SetIterationTime expects: 4,500,000 ns gives 0.0045 s, stored
    // below as 4,500 µs.
    const double elapsed = static_cast<double>(received - start) / 1e9;
    state.SetIterationTime(elapsed);
    micros.push_back(elapsed * 1e6);

    // Answer, and let a prompt put the agent back to work so the next request notifies again.
    auto pending = desk.manager->permissions().findPending(desk.pane);
    // Evaluated left to right: the denial is sent first, then the request's tool must exit, and
    // only then does the prompt's tool run and exit. Both children are reaped before the next
    // round.
    if (!pending ||
        !desk.manager->permissions().respond(pending->id, ossel::PermissionDecision::deny) ||
        !desk.finished(request) || !desk.finished(desk.hook("UserPromptSubmit"))) {
      state.SkipWithError("the request was not answered");
      break;
    }
  }
  // Indexing an empty vector would be undefined. After a break in a later round, the counters
  // still cover the rounds that finished.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With 200 samples this is index 100, the upper of the two middle values.
  state.counters["median_us"] = micros[micros.size() / 2];
  // With 200 samples the index is 200 * 99 / 100 = 198, the second largest value.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_PermissionRequestToNotify)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

} // namespace

// The application object must exist before a Desk is built, because its executor takes
// QCoreApplication::instance().
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
