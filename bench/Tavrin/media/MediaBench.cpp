// Media for the agent: a 12-megapixel photo prepared by the decoding helper (the target is a
// median of at most 300 ms), and a 20 MiB upload received, hashed and stored (at least 50 MB/s).
#include "Tavrin/media/UploadStore.hpp"

#include <QImage>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <openssl/sha.h>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace ossel;

// The static makes the folder once per process, on first use, and both benchmarks share it. The
// process aborts if the folder cannot be made.
fs::path scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-media-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

void prepareTwelveMegapixels(benchmark::State& state) {
  const fs::path photo = scratch() / "photo.jpg";
  // The photo is made once and reused if the library calls this function again.
  if (!fs::exists(photo)) {
    QImage image(4000, 3000, QImage::Format_RGB32);
    // The noise of 0 to 63 in the blue channel gives the JPEG detail to encode beyond the smooth
    // ramps, and the fixed seed repeats the same picture.
    std::mt19937 random(1);
    for (int y = 0; y < image.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x)
        row[x] = qRgb((x / 7) & 255, (y / 5) & 255, static_cast<int>(random() & 63));
    }
    image.save(QString::fromStdString(photo.string()), "JPEG", 92);
  }
  const MediaDigest digest(MediaDigest::installedHelper());
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path source = scratch() / "source.jpg";
    // Each round works on its own copy, so whatever happens to the source, the photo stays intact.
    // The copying is not timed.
    fs::copy_file(photo, source, fs::copy_options::overwrite_existing);
    const fs::path out = scratch() / ("out" + std::to_string(n++));
    state.ResumeTiming();
    // Timed by hand as well, because the median needs every single sample.
    const auto start = std::chrono::steady_clock::now();
    auto prepared = digest.prepareImage(source, "jpg", out);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!prepared) state.SkipWithError("the helper failed");
    state.PauseTiming();
    fs::remove(out.string() + ".jpg");
    state.ResumeTiming();
  }
  std::sort(times.begin(), times.end());
  // With 15 samples this is index 7, the true middle.
  if (!times.empty()) state.counters["median_ms"] = times[times.size() / 2];
}
BENCHMARK(prepareTwelveMegapixels)->Unit(benchmark::kMillisecond)->Iterations(15);

void receiveTwentyMebibytes(benchmark::State& state) {
  // 20 * 1024 * 1024 bytes.
  constexpr std::size_t size = 20'971'520;
  Bytes data(size);
  std::mt19937 random(2);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // The data opens like a PNG to agree with the declared image/png. It has to be written before
  // the hash is taken, or the digest would not match what is sent.
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  std::copy(std::begin(png), std::end(png), data.begin());
  std::array<std::uint8_t, 32> digest{};
  SHA256(data.data(), data.size(), digest.data());
  const std::string sha = UploadPolicy::digestText(digest);
  const Uuid session = Uuid::random();
  for (auto _ : state) {
    state.PauseTiming();
    UploadStore store(scratch() / "uploads", [] { return std::chrono::system_clock::now(); });
    // A new upload id for each round, with the size and digest of the same data.
    const UploadBegin begin{Uuid::random(), MediaKind::image, "image/png",
                            static_cast<std::int64_t>(size), sha};
    if (store.begin(begin, session, "phone").status != UploadStatus::accepted)
      state.SkipWithError("refused");
    std::vector<UploadChunk> chunks;
    // 143 chunks: 142 full ones cover 20,938,752 bytes and the last carries the remaining 32,768,
    // cut short by the min. They are built untimed, so copying the data does not count.
    for (std::size_t at = 0, i = 0; at < size; at += 147'456, ++i)
      chunks.push_back(UploadChunk{
          begin.uploadId, static_cast<std::int64_t>(i),
          Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                data.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + 147'456)))});
    state.ResumeTiming();
    UploadStore::ChunkOutcome outcome;
    // Only the last outcome is kept, since the upload can be complete only after the final chunk.
    for (const auto& chunk : chunks) outcome = store.receive(chunk, session, "phone");
    if (outcome.kind != UploadStore::ChunkOutcome::Kind::complete)
      state.SkipWithError("incomplete");
    state.PauseTiming();
    store.forgetSession(session);
    state.ResumeTiming();
  }
  // The library divides this total by the elapsed time to report bytes per second: 10 rounds make
  // 209,715,200 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// Wall-clock time, so that waiting for the disk counts towards the rate and not just processor
// time.
BENCHMARK(receiveTwentyMebibytes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
