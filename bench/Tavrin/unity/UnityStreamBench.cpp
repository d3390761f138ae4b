// A Unity Remote session's picture path: the editor stand-in writes numbered 1280 x 720 frames
// at 30 a second (above the capture's cap of 15) to the real socket; the Unity and session
// controllers encode them and the bridge sends them through the TLS test relay on loopback to a
// phone that decodes each picture on its own thread and acknowledges it. Measured: from the
// frame's write to its picture decoded by the phone. Aim: median at most 50 ms. Also reported:
// the 99th percentile, the frames dropped on the way and the share of key frames.
#include "Ossel/transport/H264Codec.hpp"
#include "Tavrin/unity/DesktopController.hpp"
#include "bench/Tavrin/relay/PhoneStage.hpp"
#include "tests/support/unity/PictureChecks.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <QSettings>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

using namespace ossel;
using namespace tavrin;
using namespace std::chrono_literals;
using pellmoor::bench::Clock;
using pellmoor::bench::Phone;
using pellmoor::bench::PhoneStage;
using tavrin::testing::UnityEditorPeer;

constexpr std::uint32_t width = 1280;
constexpr std::uint32_t height = 720;

// What the phone decoded, kept under its mutex by its reader.
struct Viewer {
  bool active = false;
  std::unique_ptr<H264Decoder> decoder;
  std::map<std::uint32_t, Clock::time_point> decodedAt;
  std::size_t frames = 0;
  std::size_t keyframes = 0;
};

class Stage {
public:
  Stage()
      : folder(makeFolder()),
        phones(1, folder, [this](Phone& phone, const Message& message) { see(phone, message); }),
        settings(QString::fromStdString((folder / "settings.ini").string()), QSettings::IniFormat),
        phone(*phones.phones.front()) {
    if (!phones.ok) return;
    settings.setValue("unityRemote.enabled", true);
    unity = UnityController::create(phones.loop, 10s);
    unity->start((folder / "unity.sock").string());
    desktop = remote::DesktopController::create(phones.loop, settings, std::nullopt, [this] {
      return PolicyTime(phones.loop.now().time_since_epoch());
    });
    phones.bridge->attachDesktop(desktop);
    desktop->attachUnity(unity);

    editor = std::make_unique<UnityEditorPeer>((folder / "unity.sock").string());
    if (!editor->sendHello("Bench") || !phones.until([&] { return unity->editorAttached(); }, 30s))
      return;
    phones.say(phone, Message::make<MessageKind::desktopStreamStart>(
                          StreamRequest{StreamTarget::unity(), 15, 1600}));
    ok = phones.until(
        [&] {
          std::lock_guard lock(phone.mutex);
          return viewer.active;
        },
        30s);
  }
  ~Stage() {
    unity->stopServer();
    std::filesystem::remove_all(folder);
  }

  static std::filesystem::path makeFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pellmoor-unity-stream-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }

  // On the phone's reader, its mutex held: decode each picture and acknowledge it.
  void see(Phone& from, const Message& message) {
    if (const auto* info = message.get<MessageKind::desktopSession>()) {
      viewer.active = info->active;
    } else if (const auto* config = message.get<MessageKind::desktopStreamConfig>()) {
      auto format = H264Format::formatDescription(config->sps, config->pps);
      if (!format) return;
      auto made = H264Decoder::create(*format);
      if (made) viewer.decoder = std::move(*made);
    } else if (const auto* picture = message.get<MessageKind::desktopStreamFrame>()) {
      if (!viewer.decoder) return;
      auto image = viewer.decoder->decode({picture->nal, picture->pts});
      if (!image) return;
      const auto number = tavrin::testing::approximateFrameNumber(
          {image->width, image->height, image->stride, image->pixels});
      if (number) viewer.decodedAt.emplace(*number, Clock::now());
      ++viewer.frames;
      viewer.keyframes += picture->keyframe ? 1 : 0;
      const auto ack =
          Message::make<MessageKind::desktopStreamAck>(StreamAck{picture->streamId, picture->pts});
      phones.post(from, *from.session->send(Envelope(Uuid::random(), {}, ack)));
    }
  }

  std::filesystem::path folder;
  Viewer viewer; // before the stage: the phone's reader writes it from the start
  PhoneStage phones;
  QSettings settings;
  Phone& phone;
  std::shared_ptr<UnityController> unity;
  std::shared_ptr<remote::DesktopController> desktop;
  std::unique_ptr<UnityEditorPeer> editor;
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
      stage.phones.until([&] { return Clock::now() >= due; });
      // Numbers repeat every 30 frames; a picture is matched to the latest write of its number.
      writtenAt[n % 30] = Clock::now();
      if (!stage.editor->sendRaw(packets[n % 30])) return state.SkipWithError("editor gone");
      ++sent;
      stage.phones.run();
      std::lock_guard lock(stage.phone.mutex);
      for (const auto& [number, at] : stage.viewer.decodedAt) {
        const auto written = writtenAt.find(number);
        if (written != writtenAt.end() && at >= written->second)
          millis.push_back(std::chrono::duration<double, std::milli>(at - written->second).count());
      }
      stage.viewer.decodedAt.clear();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  std::sort(millis.begin(), millis.end());
  if (millis.empty()) return state.SkipWithError("no picture decoded");
  std::lock_guard lock(stage.phone.mutex);
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  state.counters["frames_written"] = double(sent);
  state.counters["pictures_decoded"] = double(stage.viewer.frames);
  state.counters["dropped"] = double(sent - std::min(sent, stage.viewer.frames));
  state.counters["keyframe_share"] =
      stage.viewer.frames ? double(stage.viewer.keyframes) / double(stage.viewer.frames) : 0;
}
BENCHMARK(BM_UnityFrameToPhonePicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
