// A pane's output reaching watching phones through the bridge, the TLS test relay on loopback
// and each phone's own link, with one and with four phones subscribed.
// - Echo: one byte typed into `cat` after a quiet moment, to the byte opened at every phone.
//   Target: median at most 20 ms.
// - Cat: 10 MiB written by the child, to the last byte opened at every phone, over wall-clock
//   time. Target: at least 20 MB/s to each phone.
#include "Ossel/transport/DeviceSession.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace ossel;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

// A phone reads and opens what reaches it on a thread of its own, as a separate device would.
struct Phone {
  std::unique_ptr<RelayConnection> link;
  std::optional<DeviceSession> session;
  std::atomic<std::size_t> termBytes = 0;
  std::atomic<bool> ready = false;
  std::atomic<bool> running = true;
  std::mutex mutex; // the session's counters, shared by the reader and the sender
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      while (running) {
        auto event = link->events().tryPop();
        if (!event) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        const auto* frame = event->frame();
        const auto* msg = frame ? frame->get<RelayInbound::Msg>() : nullptr;
        if (!msg) continue;
        std::lock_guard lock(mutex);
        auto got = session->receive(std::string_view(
            reinterpret_cast<const char*>(msg->payload.data()), msg->payload.size()));
        if (!got) continue;
        if (std::holds_alternative<DeviceSession::Ready>(*got)) {
          ready = true;
        } else if (const auto* data =
                       std::get<Envelope>(*got).message().get<MessageKind::termData>()) {
          termBytes += data->size();
        }
      }
    });
  }
  ~Phone() {
    running = false;
    if (reader.joinable()) reader.join();
  }
};

class Stage {
public:
  explicit Stage(int phones) : manager(loop, paths()) {
    RelayBridge::Options options;
    options.tls = *TlsClientContext::make({relay.authorityPem()});
    bridge = std::make_shared<RelayBridge>(
        manager, RemoteIdentityStore{KeychainStore("org.pellmoor.relay.bench"), "x"}, defaults,
        loop, options);
    manager.addObserver(bridge);
    auto pair = relay.addPair();
    macPeer = pair.macPeerId;
    const PrivateKey mac = PrivateKey::generate();
    std::map<std::string, Bytes> pinned;
    std::vector<std::pair<pellmoor::test::TestRelayDevice, PrivateKey>> devices;
    for (int i = 0; i < phones; ++i) {
      auto device = relay.addDevice(pair.pairId, "Phone " + std::to_string(i));
      auto key = PrivateKey::generate();
      pinned[device.deviceId] = key.publicKey();
      devices.emplace_back(device, std::move(key));
    }
    bridge->connect(RemoteIdentity{*Url::parse(relay.baseUrl()),
                                   pair.pairId,
                                   pair.macToken,
                                   mac.raw(),
                                   std::nullopt,
                                   pinned,
                                   {}});
    RelayConnectionOptions linkOptions;
    linkOptions.tls = options.tls;
    for (auto& [device, key] : devices) {
      auto& phone = this->phones.emplace_back(std::make_unique<Phone>());
      phone->link = std::make_unique<RelayConnection>(relay.baseUrl(), device.deviceToken,
                                                      Backoff{}, linkOptions);
      phone->link->start();
      phone->session.emplace(key, mac.publicKey(), pair.pairId, PairingSecret::generate());
      while (!relay.isOnline(device.deviceId) || !relay.isOnline(macPeer)) run();
      const std::string hello = phone->session->start(); // before the reader runs
      phone->start();
      post(*phone, hello);
    }
    ok = until([&] {
      for (auto& p : this->phones)
        if (!p->ready) return false;
      return true;
    });
  }
  ~Stage() { bridge->disconnect(); }

  static AppPaths paths() {
    const auto folder = std::filesystem::temp_directory_path() / "pellmoor-stream-bench";
    std::filesystem::create_directories(folder);
    AppPaths::Locations l;
    l.supportDirectory = folder;
    l.cachesDirectory = folder / "caches";
    l.uploadsDirectory = folder / "uploads";
    l.worktreesDirectory = folder / "worktrees";
    l.loginShell = "/bin/sh";
    return AppPaths(l);
  }

  void post(Phone& phone, const std::string& payload) {
    phone.link->send(RelayOutbound::Msg{macPeer, Bytes(payload.begin(), payload.end())});
  }
  void say(Phone& phone, const Message& message, const Uuid& session) {
    std::string frame;
    {
      std::lock_guard lock(phone.mutex);
      frame = *phone.session->send(Envelope(Uuid::random(), session, message));
    }
    post(phone, frame);
  }
  // One turn of the main thread, its manual clock following real time.
  void run() {
    const auto now = Clock::now();
    loop.advance(now - last);
    last = now;
    loop.runUntilIdle();
  }
  template <class F> bool until(F done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      run();
    }
    return true;
  }
  bool everyPhoneHas(std::size_t bytes) {
    for (auto& p : phones)
      if (p->termBytes < bytes) return false;
    return true;
  }

  Uuid watchedPane(const std::string& script) {
    const Uuid id = Uuid::random();
    manager.startPane(AgentSession(id, "pane", "/tmp", AgentKind::shell, AgentStatus::idle,
                                   std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                                   std::nullopt, std::nullopt),
                      PaneCommand{"/bin/sh", {"-c", "stty raw -echo; " + script}, std::nullopt});
    until([&] { return manager.pty(id)->hasProcess(); });
    const auto settle = Clock::now() + std::chrono::milliseconds(100);
    until([&] { return Clock::now() > settle; });
    for (auto& phone : phones) say(*phone, Message::make<MessageKind::termSubscribe>(), id);
    const auto subscribed = Clock::now() + std::chrono::milliseconds(100);
    until([&] { return Clock::now() > subscribed; });
    for (auto& phone : phones) phone->termBytes = 0;
    return id;
  }

  vantrel::ManualRunLoop loop;
  pellmoor::test::TestRelay relay;
  SessionManager manager;
  MemoryUserDefaults defaults;
  std::shared_ptr<RelayBridge> bridge;
  std::vector<std::unique_ptr<Phone>> phones;
  std::string macPeer;
  Clock::time_point last = Clock::now();
  bool ok = false;
};

void BM_EchoToPhones(benchmark::State& state) {
  Stage stage(static_cast<int>(state.range(0)));
  if (!stage.ok) return state.SkipWithError("no handshake");
  const Uuid id = stage.watchedPane("exec cat");
  static constexpr std::uint8_t key[] = {'x'};
  std::size_t expected = 0;
  for (auto _ : state) {
    // A keystroke after a quiet moment, as typing is.
    const auto quiet = Clock::now() + std::chrono::milliseconds(40);
    stage.until([&] { return Clock::now() > quiet; });
    const auto start = Clock::now();
    stage.manager.pty(id)->send(key);
    ++expected;
    if (!stage.until([&] { return stage.everyPhoneHas(expected); }))
      return state.SkipWithError("echo missing");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_EchoToPhones)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CatToPhones(benchmark::State& state) {
  Stage stage(static_cast<int>(state.range(0)));
  if (!stage.ok) return state.SkipWithError("no handshake");
  constexpr std::size_t size = 10 * 1024 * 1024;
  const auto file = std::filesystem::temp_directory_path() / "pellmoor-stream-bench" / "10m";
  {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; i += 80) text[i] = '\n';
    std::ofstream(file, std::ios::binary) << text;
  }
  static constexpr std::uint8_t go[] = {'\n'};
  for (auto _ : state) {
    state.PauseTiming();
    const Uuid id = stage.watchedPane("read go; cat '" + file.string() + "'; exec sleep 600");
    state.ResumeTiming();
    stage.manager.pty(id)->send(go);
    if (!stage.until([&] { return stage.everyPhoneHas(size); }, std::chrono::seconds(120)))
      return state.SkipWithError("output missing");
    state.PauseTiming();
    stage.manager.closeSession(id);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Real time: the main thread hands the sealing to workers, so its own CPU time says little.
BENCHMARK(BM_CatToPhones)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
