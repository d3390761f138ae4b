// A phone's hello answered through the bridge, the TLS test relay on loopback and the phone's
// own link: from the hello sealed at the phone to its last reply opened there, with 40 sessions
// in 20 workspaces. The target is a median of at most 5 ms.
#include "LinkedPhone.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>

namespace {

using namespace ossel;
using namespace tavrin;
using pellmoor::bench::LinkedPhone;

void BM_HelloRoundTrip(benchmark::State& state) {
  vantrel::ManualRunLoop loop;
  pellmoor::test::TestRelay relay;
  const auto folder = std::filesystem::temp_directory_path() / "pellmoor-relay-bench";
  std::filesystem::create_directories(folder);
  SessionManager manager(loop, tavrin::testing::pathsIn(folder));
  std::vector<Workspace> workspaces;
  for (int w = 0; w < 20; ++w) {
    std::vector<PaneNode> leaves;
    for (int p = 0; p < 2; ++p) {
      const Uuid id = Uuid::random();
      manager.startPane(AgentSession(id, "pane " + std::to_string(w * 2 + p), "/tmp",
                                     AgentKind::claude, AgentStatus::idle, "last message", "main",
                                     80, 24, {}, std::nullopt, std::nullopt, std::nullopt),
                        failure(std::string("not started")));
      leaves.push_back(PaneNode::leaf(id));
    }
    workspaces.push_back(Workspace{Uuid::random(), "workspace " + std::to_string(w), "/tmp",
                                   PaneNode::split(SplitAxis::horizontal, leaves), std::nullopt,
                                   false, std::nullopt, false, std::nullopt, std::nullopt});
  }
  manager.setWorkspaces(workspaces);
  MemorySettings defaults;
  RelayBridge::Options options;
  options.tls = *TlsClientContext::make({relay.authorityPem()});
  RelayBridge bridge(manager, RemoteIdentityStore{SecretStore("org.pellmoor.relay.bench"), "x"},
                     defaults, loop, options);

  LinkedPhone phone(relay, bridge, loop, options.tls);

  // Runs the main thread and reads the phone's link until `count` messages opened.
  auto receive = [&](std::size_t count) {
    std::size_t opened = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (opened < count && std::chrono::steady_clock::now() < deadline) {
      loop.runUntilIdle();
      while (auto got = phone.next())
        if (*got) ++opened;
    }
    return opened == count;
  };
  phone.post(phone.session->start());
  if (!receive(1)) {
    state.SkipWithError("no handshake");
    return;
  }
  const Envelope hello(Uuid::random(), std::nullopt,
                       Message::make<MessageKind::hello>(Hello{"Phone", "1.0"}));
  for (auto _ : state) {
    phone.post(*phone.session->send(hello));
    if (!receive(4)) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  bridge.disconnect();
}
BENCHMARK(BM_HelloRoundTrip)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
