// A 100 MiB video named in the agent's conversation, sent to a phone in media chunks through
// the bridge, the TLS test relay on loopback and the phone's own link, from its media.request
// to the last chunk opened at the phone. Target: at least 20 MB/s.
#include "PhoneStage.hpp"

#include <benchmark/benchmark.h>
#include <fstream>

namespace {

using namespace ossel;
using namespace tavrin;
using pellmoor::bench::Phone;

// A phone counting the media bytes it opens and keeping the first media its chat names.
class Stage : public pellmoor::bench::PhoneStage {
public:
  Stage()
      : PhoneStage(
            1, std::filesystem::temp_directory_path() / "pellmoor-media-transfer-bench",
            [this](Phone& phone, const Message& message) {
              if (const auto* chunk = message.get<MessageKind::mediaChunk>()) {
                phone.bytes += chunk->data.size();
              } else if (const auto* chat = message.get<MessageKind::chatItems>()) {
                for (const auto& item : chat->items)
                  if (const auto* media = std::get_if<ChatBlock::Media>(&item.block.value()))
                    if (mediaId.empty()) mediaId = media->ref.id;
              }
            },
            true) {}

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

  std::string mediaId; // under the phone's mutex
};

void BM_VideoToPhone(benchmark::State& state) {
  Stage stage;
  if (!stage.ok) return state.SkipWithError("no handshake");
  constexpr std::size_t size = 100 * 1024 * 1024;
  const auto file = stage.folder() / "clip.mp4";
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
        mediaId = stage.mediaId;
        return !mediaId.empty();
      }))
    return state.SkipWithError("no media in the chat");
  for (auto _ : state) {
    phone.bytes = 0;
    stage.say(phone, Message::make<MessageKind::mediaRequest>(MediaRequest{mediaId}), id);
    if (!stage.until([&] { return phone.bytes >= size; }, std::chrono::seconds(300)))
      return state.SkipWithError("media missing");
    state.PauseTiming();
    stage.until([&] { return stage.bridge->chat().mediaTransferCount() == 0; });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::filesystem::remove(file);
}
BENCHMARK(BM_VideoToPhone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
