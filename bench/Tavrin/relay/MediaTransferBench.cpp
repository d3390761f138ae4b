// A 100 MiB video named in the agent's conversation, sent to a phone in media chunks through
// the bridge, the TLS test relay on loopback and the phone's own link, from its media.request
// to the last chunk opened at the phone. Target: at least 20 MB/s.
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
  std::atomic<std::size_t> mediaBytes = 0;
  std::string mediaId; // the first media of the chat, under the mutex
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
        } else if (const auto* chunk =
                       std::get<Envelope>(*got).message().get<MessageKind::mediaChunk>()) {
          mediaBytes += chunk->data.size();
        } else if (const auto* chat =
                       std::get<Envelope>(*got).message().get<MessageKind::chatItems>()) {
          for (const auto& item : chat->items)
            if (const auto* media = std::get_if<ChatBlock::Media>(&item.block.value()))
              if (mediaId.empty()) mediaId = media->ref.id;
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
    options.homeFolder = folder().string();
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

  static std::filesystem::path folder() {
    return std::filesystem::temp_directory_path() / "pellmoor-media-transfer-bench";
  }
  static AppPaths paths() {
    const auto folder = Stage::folder();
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

  // A Claude pane whose conversation names `file`.
  Uuid agentPane(const std::filesystem::path& file) {
    const Uuid id = Uuid::random();
    const auto transcript = folder() / "conv.jsonl";
    std::ofstream(transcript, std::ios::trunc)
        << R"({"type":"assistant","uuid":"m1","timestamp":"2025-03-01T09:30:00.250Z",)"
        << R"("message":{"role":"assistant","content":[{"type":"text","text":"Saved )"
        << file.string() << R"("}]}})"
        << "\n";
    manager.startPane(AgentSession(id, "agent", folder().string(), AgentKind::claude,
                                   AgentStatus::idle, std::nullopt, std::nullopt, 80, 24, {},
                                   std::nullopt, std::nullopt, std::nullopt),
                      PaneCommand{"/bin/sh", {"-c", "exec sleep 600"}, std::nullopt});
    manager.setTranscriptPath(id, transcript.string());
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

void BM_VideoToPhone(benchmark::State& state) {
  Stage stage(1);
  if (!stage.ok) return state.SkipWithError("no handshake");
  constexpr std::size_t size = 100 * 1024 * 1024;
  const auto file = Stage::folder() / "clip.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (std::size_t i = 0; i < size; i += block.size()) out << block;
  }
  const Uuid id = stage.agentPane(file);
  Phone& phone = *stage.phones.front();
  stage.say(phone, Message::make<MessageKind::chatSubscribe>(ChatSubscribe{}), id);
  std::string mediaId;
  if (!stage.until([&] {
        std::lock_guard lock(phone.mutex);
        mediaId = phone.mediaId;
        return !mediaId.empty();
      }))
    return state.SkipWithError("no media in the chat");
  for (auto _ : state) {
    phone.mediaBytes = 0;
    stage.say(phone, Message::make<MessageKind::mediaRequest>(MediaRequest{mediaId}), id);
    if (!stage.until([&] { return phone.mediaBytes >= size; }, std::chrono::seconds(300)))
      return state.SkipWithError("media missing");
    state.PauseTiming();
    stage.until([&] { return stage.bridge->mediaTransferCount() == 0; });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::filesystem::remove(file);
}
BENCHMARK(BM_VideoToPhone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
