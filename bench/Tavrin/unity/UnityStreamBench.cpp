// A Unity Remote session's picture path: the editor stand-in writes numbered 1280 x 720 frames
// at 30 a second (above the capture's cap of 15) to the real socket; the Unity and session
// controllers encode them and the bridge sends them through the TLS test relay on loopback to a
// phone that decodes each picture on its own thread and acknowledges it. Measured: from the
// frame's write to its picture decoded by the phone. Aim: median at most 50 ms. Also reported:
// the 99th percentile, the frames dropped on the way and the share of key frames.
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/H264Codec.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/unity/DesktopController.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/relay/TestRelay.hpp"
#include "tests/support/unity/PictureChecks.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <QSettings>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace ossel;
using namespace tavrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrin::testing::UnityEditorPeer;

constexpr std::uint32_t width = 1280;
constexpr std::uint32_t height = 720;

// The phone reads, opens, decodes and acknowledges on a thread of its own.
struct Phone {
  std::unique_ptr<RelayConnection> link;
  std::optional<DeviceSession> session;
  std::string macPeer;
  std::atomic<bool> ready = false;
  std::atomic<bool> active = false;
  std::atomic<bool> running = true;
  std::mutex mutex; // the session, the decoder and what was decoded
  std::unique_ptr<H264Decoder> decoder;
  std::map<std::uint32_t, Clock::time_point> decodedAt;
  std::size_t frames = 0;
  std::size_t keyframes = 0;
  std::thread reader;

  void post(const std::string& payload) {
    link->send(RelayOutbound::Msg{macPeer, Bytes(payload.begin(), payload.end())});
  }
  void say(const Message& message) { post(*session->send(Envelope(Uuid::random(), {}, message))); }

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
          continue;
        }
        const auto& message = std::get<Envelope>(*got).message();
        if (const auto* info = message.get<MessageKind::desktopSession>()) {
          active = info->active;
        } else if (const auto* config = message.get<MessageKind::desktopStreamConfig>()) {
          auto format = H264Format::formatDescription(config->sps, config->pps);
          if (!format) continue;
          auto made = H264Decoder::create(*format);
          if (made) decoder = std::move(*made);
        } else if (const auto* picture = message.get<MessageKind::desktopStreamFrame>()) {
          if (!decoder) continue;
          auto image = decoder->decode({picture->nal, picture->pts});
          if (!image) continue;
          const auto number = tavrin::testing::approximateFrameNumber(
              {image->width, image->height, image->stride, image->pixels});
          if (number) decodedAt.emplace(*number, Clock::now());
          ++frames;
          keyframes += picture->keyframe ? 1 : 0;
          say(Message::make<MessageKind::desktopStreamAck>(
              StreamAck{picture->streamId, picture->pts}));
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
  Stage()
      : folder(makeFolder()), manager(loop, paths(folder)),
        settings(QString::fromStdString((folder / "settings.ini").string()), QSettings::IniFormat) {
    settings.setValue("unityRemote.enabled", true);
    RelayBridge::Options options;
    options.tls = *TlsClientContext::make({relay.authorityPem()});
    bridge = std::make_shared<RelayBridge>(
        manager, RemoteIdentityStore{KeychainStore("org.pellmoor.relay.bench"), "x"}, defaults,
        loop, options);
    unity = UnityController::create(loop, 10s);
    unity->start((folder / "unity.sock").string());
    desktop = remote::DesktopController::create(
        loop, settings, std::nullopt, [this] { return PolicyTime(loop.now().time_since_epoch()); });
    bridge->attachDesktop(desktop);
    desktop->attachUnity(unity);

    auto pair = relay.addPair();
    const PrivateKey mac = PrivateKey::generate();
    auto device = relay.addDevice(pair.pairId, "Phone");
    auto key = PrivateKey::generate();
    bridge->connect(RemoteIdentity{*Url::parse(relay.baseUrl()),
                                   pair.pairId,
                                   pair.macToken,
                                   mac.raw(),
                                   std::nullopt,
                                   {{device.deviceId, key.publicKey()}},
                                   {}});
    RelayConnectionOptions linkOptions;
    linkOptions.tls = options.tls;
    phone.link = std::make_unique<RelayConnection>(relay.baseUrl(), device.deviceToken, Backoff{},
                                                   linkOptions);
    phone.link->start();
    phone.macPeer = pair.macPeerId;
    phone.session.emplace(key, mac.publicKey(), pair.pairId, PairingSecret::generate());
    if (!until([&] { return relay.isOnline(device.deviceId) && relay.isOnline(pair.macPeerId); }))
      return;
    const std::string hello = phone.session->start(); // before the reader runs
    phone.start();
    phone.post(hello);
    if (!until([&] { return phone.ready.load(); })) return;

    editor = std::make_unique<UnityEditorPeer>((folder / "unity.sock").string());
    if (!editor->sendHello("Bench") || !until([&] { return unity->editorAttached(); })) return;
    {
      std::lock_guard lock(phone.mutex);
      phone.say(Message::make<MessageKind::desktopStreamStart>(
          StreamRequest{StreamTarget::unity(), 15, 1600}));
    }
    ok = until([&] { return phone.active.load(); });
  }
  ~Stage() {
    bridge->disconnect();
    unity->stopServer();
    std::filesystem::remove_all(folder);
  }

  static std::filesystem::path makeFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellmoor-unity-stream-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }
  static AppPaths paths(const std::filesystem::path& folder) {
    AppPaths::Locations l;
    l.supportDirectory = folder;
    l.cachesDirectory = folder / "caches";
    l.uploadsDirectory = folder / "uploads";
    l.worktreesDirectory = folder / "worktrees";
    l.loginShell = "/bin/sh";
    return AppPaths(l);
  }
  // One turn of the main thread, its manual clock following real time.
  void run() {
    const auto now = Clock::now();
    loop.advance(now - last);
    last = now;
    loop.runUntilIdle();
  }
  template <class F> bool until(F done, std::chrono::seconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      run();
    }
    return true;
  }

  std::filesystem::path folder;
  vantrel::ManualRunLoop loop;
  pellmoor::test::TestRelay relay;
  SessionManager manager;
  MemoryUserDefaults defaults;
  QSettings settings;
  std::shared_ptr<RelayBridge> bridge;
  std::shared_ptr<UnityController> unity;
  std::shared_ptr<remote::DesktopController> desktop;
  std::unique_ptr<UnityEditorPeer> editor;
  Phone phone;
  Clock::time_point last = Clock::now();
  bool ok = false;
};

void BM_UnityFrameToPhonePicture(benchmark::State& state) {
  Stage stage;
  if (!stage.ok) return state.SkipWithError("no session");
  // Built before the clock starts; the editor would draw them in its own time.
  constexpr std::uint32_t count = 300;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint32_t n = 0; n < 30; ++n)
    packets.push_back(UnityEditorPeer::framePacket(width, height, n, true));
  std::vector<double> millis;
  std::size_t sent = 0;
  for (auto _ : state) {
    std::map<std::uint32_t, Clock::time_point> writtenAt;
    const auto begin = Clock::now();
    for (std::uint32_t n = 0; n < count; ++n) {
      const auto due = begin + n * std::chrono::microseconds(1'000'000 / 30);
      stage.until([&] { return Clock::now() >= due; });
      // Numbers repeat every 30 frames; a picture is matched to the latest write of its number.
      writtenAt[n % 30] = Clock::now();
      if (!stage.editor->sendRaw(packets[n % 30])) return state.SkipWithError("editor gone");
      ++sent;
      stage.run();
      std::lock_guard lock(stage.phone.mutex);
      for (const auto& [number, at] : stage.phone.decodedAt) {
        const auto written = writtenAt.find(number);
        if (written != writtenAt.end() && at >= written->second)
          millis.push_back(std::chrono::duration<double, std::milli>(at - written->second).count());
      }
      stage.phone.decodedAt.clear();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  std::sort(millis.begin(), millis.end());
  if (millis.empty()) return state.SkipWithError("no picture decoded");
  std::lock_guard lock(stage.phone.mutex);
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  state.counters["frames_written"] = double(sent);
  state.counters["pictures_decoded"] = double(stage.phone.frames);
  state.counters["dropped"] = double(sent - std::min(sent, stage.phone.frames));
  state.counters["keyframe_share"] =
      stage.phone.frames ? double(stage.phone.keyframes) / double(stage.phone.frames) : 0;
}
BENCHMARK(BM_UnityFrameToPhonePicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
