// Encoding 1280x720 BGRA pictures with moving content at 30 fps and the streamer's bit rate for
// that size, colour conversion included. Reports pictures per second and the median call time.
#include "Ossel/transport/H264Codec.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

std::vector<std::vector<std::uint8_t>> movingPictures(int width, int height, int count) {
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int n = 0; n < count; ++n) {
    // Widening width first makes the product a size_t: 1280 * 720 * 4 is 3,686,400 bytes.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* pixel = &pixels[(std::size_t(y) * width + x) * 4];
        // The first channel moves by 8 per picture and wraps at 256. Over 30 pictures it ends at
        // an offset of 232, so going back to picture 0 is a step of 24 rather than 8.
        pixel[0] = static_cast<std::uint8_t>((x + n * 8) & 0xFF);
        pixel[1] = static_cast<std::uint8_t>((y + n * 3) & 0xFF);
        pixel[2] = static_cast<std::uint8_t>(((x ^ y) + n) & 0xFF);
        pixel[3] = 255;
      }
    }
    pictures.push_back(std::move(pixels));
  }
  return pictures;
}

void EncodeStreamerPictures(benchmark::State& state) {
  constexpr int width = 1280;
  constexpr int height = 720;
  const auto pictures = movingPictures(width, height, 30);
  auto encoder = ossel::H264Encoder::create(width, height, 30, 829'440, "bench");
  if (!encoder) {
    state.SkipWithError(encoder.error().description().c_str());
    return;
  }
  std::vector<double> callMs;
  int number = 0;
  for (auto _ : state) {
    // Pictures repeat while the time passed to encode keeps rising: number 31 takes pictures[1] at
    // about 1.03 s.
    const auto& pixels = pictures[std::size_t(number) % pictures.size()];
    // Each call is timed by hand because the benchmark's own figure is a mean, which a few slow
    // calls can shift.
    const auto started = std::chrono::steady_clock::now();
    auto output =
        (*encoder)->encode({pixels.data(), width * 4, width, height}, number / 30.0, false);
    callMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    benchmark::DoNotOptimize(output);
    ++number;
  }
  // Puts the median in the middle slot without a full sort; for an even count it is the upper of
  // the two middle values.
  std::nth_element(callMs.begin(), callMs.begin() + callMs.size() / 2, callMs.end());
  state.counters["pictures_per_s"] =
      benchmark::Counter(double(number), benchmark::Counter::kIsRate);
  state.counters["median_call_ms"] = callMs[callMs.size() / 2];
}
// Real time makes the picture rate count wall time, including time the calling thread spends
// waiting.
BENCHMARK(EncodeStreamerPictures)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
