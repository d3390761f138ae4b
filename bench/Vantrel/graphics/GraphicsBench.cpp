// Kitty graphics throughput: a 1920 × 1080 RGBA image sent in 4096-byte chunks, PNG and zlib
// payloads against libpng and zlib alone on the same input, and the render snapshot.
#include "Vantrel/graphics/KittyDecoding.hpp"
#include "tests/Vantrel/graphics/GraphicsTestSupport.hpp"

#include <benchmark/benchmark.h>
#include <png.h>
#include <random>
#include <zlib.h>

namespace {

using namespace vantrel;

// Measures how fast KittyGraphics takes in one large image and how long its render snapshot takes.
// Synthetic pixels go through an optional PNG or zlib encoder, then base64, then a split into
// commands, which runCommands feeds to one KittyGraphics and checks by its reply. The inputs are
// function-local statics, so repeated calls of a benchmark reuse them and the loops time only the
// receiving side. Width and height are repeated as literals in the s= and v= keys, so they must
// change together.
constexpr int width = 1920;
constexpr int height = 1080;

std::vector<std::uint8_t> photoLikePixels() {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  // The fixed seed gives the same noise, and so the same payload sizes, on every run.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x / 8);
      p[1] = static_cast<std::uint8_t>(y / 5);
      // The noise fills the low three bits so that the gradient does not compress to almost
      // nothing. The largest sum is 2998 / 12 + 7 = 256, which the cast wraps to 0.
      p[2] = static_cast<std::uint8_t>((x + y) / 12 + (random() & 7));
      p[3] = 255;
    }
  return rgba;
}

const std::vector<std::uint8_t>& pixels() {
  static const std::vector<std::uint8_t> value = photoLikePixels();
  return value;
}

// The commands a program sends for one image: 4096 bytes of base64 per chunk.
std::vector<std::string> chunkedCommands(const std::string& keys, const std::string& encoded) {
  std::vector<std::string> commands;
  for (std::size_t offset = 0; offset < encoded.size(); offset += 4096) {
    // Using >= makes an exact multiple end on a full chunk: 8192 characters give offsets 0 and
    // 4096, and the second is already the last. An empty payload gives no command at all.
    const bool last = offset + 4096 >= encoded.size();
    // Only the first command carries the image keys; later ones hold just the m flag and their
    // data. The raw image is 8,294,400 bytes, or 11,059,200 in base64, which makes exactly 2700
    // commands.
    std::string command = offset == 0 ? keys + "," : std::string();
    command += last ? "m=0;" : "m=1;";
    command += encoded.substr(offset, 4096);
    commands.push_back(std::move(command));
  }
  return commands;
}

void runCommands(benchmark::State& state, const std::vector<std::string>& commands) {
  testing::FakeGraphicsHost host;
  // The decoded image takes 8,294,400 bytes, well below this limit.
  host.configuration.storageLimitBytesPerScreen = 100'000'000;
  KittyGraphics graphics(host);
  std::size_t bytes = 0;
  // Counts the command text, keys and base64 included, so the reported rate is that of the input
  // and not of the decoded pixels.
  for (const auto& command : commands) bytes += command.size();
  for (auto _ : state) {
    for (const auto& command : commands) graphics.handleKittyGraphicsApc(command);
    // The whole chunked transfer must produce exactly one reply. The list is cleared after every
    // pass, or the size test would fail on the second.
    if (host.replies.size() != 1 || host.replies.front().find(";OK") == std::string::npos)
      state.SkipWithError("transmission failed");
    host.replies.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void BM_DirectRgbaChunks(benchmark::State& state) {
  static const auto commands =
      chunkedCommands("a=t,i=1,f=32,s=1920,v=1080", testing::base64(pixels()));
  runCommands(state, commands);
}
BENCHMARK(BM_DirectRgbaChunks)->Unit(benchmark::kMillisecond);

const std::vector<std::uint8_t>& pngBytes() {
  static const std::vector<std::uint8_t> value = testing::rgbaPng(width, height, pixels());
  return value;
}

void BM_PngTransmission(benchmark::State& state) {
  // No s or v keys here, because a PNG carries its own dimensions; the raw and zlib forms have to
  // state them.
  static const auto commands = chunkedCommands("a=t,i=1,f=100", testing::base64(pngBytes()));
  runCommands(state, commands);
}
BENCHMARK(BM_PngTransmission)->Unit(benchmark::kMillisecond);

// Base64 decoding plus libpng's own simplified reader on the same bytes: the floor.
void BM_PngLibpngAlone(benchmark::State& state) {
  static const std::string encoded = testing::base64(pngBytes());
  for (auto _ : state) {
    std::optional<std::vector<std::uint8_t>> data = decodeKittyBase64(encoded);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, data->data(), data->size());
    // The format is set between the two calls: the first fills in the dimensions from the header,
    // and PNG_IMAGE_SIZE needs both them and the format. The decoded input must stay alive until
    // the second call has read it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PngLibpngAlone)->Unit(benchmark::kMillisecond);

const std::vector<std::uint8_t>& zlibBytes() {
  static const std::vector<std::uint8_t> value = testing::zlibCompress(pixels());
  return value;
}

void BM_ZlibTransmission(benchmark::State& state) {
  static const auto commands =
      chunkedCommands("a=t,i=1,f=32,s=1920,v=1080,o=z", testing::base64(zlibBytes()));
  runCommands(state, commands);
}
BENCHMARK(BM_ZlibTransmission)->Unit(benchmark::kMillisecond);

// Base64 decoding plus zlib's uncompress into a buffer of the known size: the floor.
void BM_ZlibAlone(benchmark::State& state) {
  static const std::string encoded = testing::base64(zlibBytes());
  for (auto _ : state) {
    std::optional<std::vector<std::uint8_t>> data = decodeKittyBase64(encoded);
    std::vector<std::uint8_t> out(pixels().size());
    // uncompress reads this as the capacity and overwrites it with the length written, so it is
    // set afresh in each pass.
    uLongf size = static_cast<uLongf>(out.size());
    uncompress(out.data(), &size, data->data(), static_cast<uLong>(data->size()));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ZlibAlone)->Unit(benchmark::kMillisecond);

void BM_SnapshotEmpty(benchmark::State& state) {
  testing::FakeGraphicsHost host;
  KittyGraphics graphics(host);
  for (auto _ : state) benchmark::DoNotOptimize(graphics.kittyGraphicsRenderSnapshot());
}
BENCHMARK(BM_SnapshotEmpty);

void BM_Snapshot200Placements(benchmark::State& state) {
  testing::FakeGraphicsHost host;
  KittyGraphics graphics(host);
  graphics.selectActiveKittyScreen();
  // Twenty images of 16,384 bytes each are inserted directly, without going through base64 or the
  // command parser.
  for (std::uint32_t id = 1; id <= 20; ++id)
    graphics.insertKittyImage(std::make_shared<const std::vector<std::uint8_t>>(64 * 64 * 4, 1), 64,
                              64, id, std::nullopt, false);
  // Image id and row both follow i % 20, so each image gets ten puts, all on its own row. C=1
  // leaves the cursor alone and q=2 suppresses replies.
  for (int i = 0; i < 200; ++i) {
    host.geometry.cursorX = i % 70;
    host.geometry.cursorY = i % 20;
    graphics.handleKittyGraphicsApc("a=p,C=1,q=2,z=" + std::to_string(i % 7) +
                                    ",i=" + std::to_string(1 + i % 20));
  }
  for (auto _ : state) benchmark::DoNotOptimize(graphics.kittyGraphicsRenderSnapshot());
  // Reports the number actually held, so that the timing can be read against the 200 puts.
  state.counters["placements"] =
      static_cast<double>(graphics.kittyGraphicsRenderSnapshot().placements.size());
}
BENCHMARK(BM_Snapshot200Placements);

} // namespace

BENCHMARK_MAIN();
