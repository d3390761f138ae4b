// A permission request from an agent's hook to a phone and back, over loopback: the hook tool
// started as a process, its request read by the hook server and held by the session manager's
// broker, sent through the bridge and the TLS test relay to the phone's own link; then the
// phone's allow back the same way until the hook tool has printed the decision. Reports the
// median of each half separately; the target is at most 10 ms each.
#include "LinkedPhone.hpp"
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "bench/hook-tool/HookToolProcess.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <future>

namespace {

using namespace ossel;
using namespace tavrin;
using pellmoor::bench::LinkedPhone;

// Starts the hook tool with the request on its standard input; the future gives its output.
std::future<std::string> startHookTool(const std::string& socketPath, const Uuid& session) {
  const std::string input =
      R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls -la"},)"
      R"("session_id":"abc","transcript_path":"/tmp/t.jsonl","permission_mode":"default"})";
  const auto tool =
      pellmoor::bench::startHookTool(SKERRIT_PATH, socketPath, session.toString(), input);
  return std::async(std::launch::async, [tool] { return pellmoor::bench::finishHookTool(tool); });
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_PermissionThroughThePhone(benchmark::State& state) {
  vantrel::ManualRunLoop loop;
  pellmoor::test::TestRelay relay;
  const auto folder = std::filesystem::temp_directory_path() / "pellmoor-permission-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto manager = std::make_shared<SessionManager>(loop, tavrin::testing::pathsIn(folder));
  const Uuid session = Uuid::random();
  manager->startPane(AgentSession(session, "agent", "/tmp", AgentKind::claude, AgentStatus::running,
                                  std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                                  std::nullopt, std::nullopt),
                     failure(std::string("not started")));
  agent::HookServer server((folder / "hooks.sock").string(), loop,
                           [&](agent::HookMessage message, std::shared_ptr<agent::HookReply> r) {
                             manager->handleHook(message, std::move(r));
                           });
  if (server.start()) {
    state.SkipWithError("hook server did not start");
    return;
  }

  MemorySettings defaults;
  RelayBridge::Options options;
  options.tls = *TlsClientContext::make({relay.authorityPem()});
  auto bridge = std::make_shared<RelayBridge>(
      *manager, RemoteIdentityStore{SecretStore("org.pellmoor.relay.bench"), "x"}, defaults, loop,
      options);
  RelayBridge::follow(*manager, bridge);
  LinkedPhone phone(relay, *bridge, loop, options.tls);

  // Runs the main thread and the phone's link until an envelope passes `wanted`.
  auto receive = [&](const std::function<bool(const Envelope&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      loop.runUntilIdle();
      while (auto got = phone.next()) {
        if (*got && std::holds_alternative<DeviceSession::Ready>(**got)) return true;
        if (*got && wanted(std::get<Envelope>(**got))) return true;
      }
    }
    return false;
  };
  phone.post(phone.session->start());
  if (!receive([](const Envelope&) { return false; })) {
    state.SkipWithError("no handshake");
    return;
  }

  std::vector<double> toPhone, toHook;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto output = startHookTool(server.path(), session);
    std::string requestId;
    if (!receive([&](const Envelope& e) {
          const auto* request = e.message().get<MessageKind::permissionRequest>();
          if (request) requestId = request->requestId();
          return request != nullptr;
        })) {
      state.SkipWithError("no request at the phone");
      break;
    }
    const auto asked = std::chrono::steady_clock::now();
    phone.post(*phone.session->send(Envelope(
        Uuid::random(), session,
        Message::make<MessageKind::permissionRespond>(PermissionResponse(
            requestId, PermissionDecision::allow, std::nullopt, std::nullopt, std::nullopt)))));
    while (output.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      loop.runUntilIdle();
    const auto printed = std::chrono::steady_clock::now();
    if (output.get().find("allow") == std::string::npos) {
      state.SkipWithError("no decision printed");
      break;
    }
    toPhone.push_back(std::chrono::duration<double, std::milli>(asked - start).count());
    toHook.push_back(std::chrono::duration<double, std::milli>(printed - asked).count());
    state.SetIterationTime(std::chrono::duration<double>(printed - start).count());
    // The session waits again for the next request.
    manager->updateSession(session, AgentSession::Changes{.status = AgentStatus::running});
  }
  if (!toPhone.empty()) {
    state.counters["to_phone_median_ms"] = median(toPhone);
    state.counters["to_hook_median_ms"] = median(toHook);
  }
  bridge->disconnect();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PermissionThroughThePhone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

} // namespace

BENCHMARK_MAIN();
