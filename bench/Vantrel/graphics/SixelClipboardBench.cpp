// Sixel decoding of a generated 1920 × 1080 image in 256 colour registers (MB/s of body and
// Mpixel/s), and a 64 MiB clipboard write sent as OSC 5522 wdata commands of 4096 base64 bytes
// through the parser (MB/s of input).
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyClipboard.hpp"

#include <benchmark/benchmark.h>
#include <map>
#include <random>

namespace {

using namespace vantrel;

// Measures two bulk paths through a complete terminal: decoding a sixel picture and taking in a
// large clipboard write. Each benchmark builds its escape sequence once, feeds it to a terminal
// with the graphics hooks installed, and lets Host record what comes out at the other end. Host
// answers clipboard requests at once, from inside the call, so no user or system clipboard adds to
// the time. The totals in Host are compared after the loop, so a run that delivered nothing is
// reported as an error and not as a fast result.
constexpr int width = 1920;
constexpr int height = 1080;

// A dithered picture over 256 registers, encoded band by band: per colour one row of sixels
// with runs compressed, as encoders write them.
std::string sixelBody() {
  std::mt19937 random(11);
  std::vector<std::uint8_t> colour(static_cast<std::size_t>(width) * height);
  // The cast keeps the register index modulo 256: the bottom right pixel gives 79 + 670 = 749, or
  // 750 with the noise bit, which becomes 237 or 238.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      colour[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(x / 24 + y / 8 * 5 + (random() & 1));
  // Raster attributes: a 1:1 pixel aspect, then the size, which repeats width and height and must
  // change with them.
  std::string body = "\"1;1;1920;1080";
  // Each register is defined as RGB in percent, so every component stays within 0 to 100; register
  // 255 becomes 100;42;0.
  for (int c = 0; c < 256; ++c)
    body += "#" + std::to_string(c) + ";2;" + std::to_string(c * 100 / 255) + ";" +
            std::to_string((c * 37) % 101) + ";" + std::to_string(100 - c * 100 / 255);
  for (int band = 0; band < height; band += 6) {
    // Holds only the colours that occur in this band, so absent registers cost no output.
    std::map<int, std::vector<std::uint8_t>> rows;
    for (int x = 0; x < width; ++x)
      for (int i = 0; i < 6 && band + i < height; ++i) {
        auto& row = rows[colour[static_cast<std::size_t>(band + i) * width + x]];
        row.resize(width, 0);
        // Bit 0 is the top pixel of the band. Every pixel sets its bit in exactly one colour's
        // row, so the rows overlay without overlapping.
        row[x] |= static_cast<std::uint8_t>(1 << i);
      }
    for (const auto& [c, bits] : rows) {
      body += "#" + std::to_string(c);
      for (int x = 0; x < width;) {
        int run = 1;
        while (x + run < width && bits[x + run] == bits[x]) ++run;
        // Six bits give 0 to 63, which maps to the characters from '?' to '~'.
        const char sixel = static_cast<char>('?' + bits[x]);
        // A repeat such as !3? is as long as three plain characters, so the short form only pays
        // from a run of four.
        if (run > 3)
          body += "!" + std::to_string(run) + sixel;
        else
          body.append(static_cast<std::size_t>(run), sixel);
        x += run;
      }
      // Returns to the left edge of the same band for the next colour; the "-" after the loop
      // moves down to the next band.
      body += "$";
    }
    body += "-";
  }
  return body;
}

class Host : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t> data) override {
    replies.append(data.begin(), data.end());
  }
  void createImageFromBitmap(Terminal&, std::vector<std::uint8_t>&, std::int64_t w,
                             std::int64_t h) override {
    // Adds up over all passes, which is why the check multiplies by the iteration count.
    pixels += w * h;
  }
  KittyClipboardCapabilities kittyClipboardCapabilities(Terminal&) override {
    return {KittyClipboardCapabilities::all};
  }
  bool kittyClipboardWrite(Terminal&, KittyClipboardLocation,
                           const KittyClipboardWriteContent& content,
                           std::function<void(KittyClipboardWriteResult)> completion) override {
    // Overwrites the previous value, unlike pixels, so it describes the latest write only.
    written = content.representations.empty() ? 0 : content.representations[0].data.size();
    completion(KittyClipboardWriteResult::success);
    return true;
  }
  bool kittyClipboardRequestPermission(
      Terminal&, const KittyClipboardPermissionRequest&,
      std::function<void(KittyClipboardPermissionResult)> completion) override {
    completion({KittyClipboardPermissionResult::Kind::allow, false});
    return true;
  }
  std::string replies;
  std::int64_t pixels = 0;
  std::size_t written = 0;
};

void BM_SixelDecode1080p(benchmark::State& state) {
  static const std::string body = "\x1bPq" + sixelBody() + "\x1b\\";
  auto host = std::make_shared<Host>();
  TerminalOptions options;
  Terminal terminal(host, options);
  installGraphicsHooks(terminal);
  for (auto _ : state) terminal.terminalLock().with([&] { terminal.feed(body); });
  if (host->pixels != static_cast<std::int64_t>(width) * height * state.iterations())
    state.SkipWithError("image not delivered");
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size() * state.iterations()));
  state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(width) * height *
                                                      static_cast<double>(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_SixelDecode1080p)->Unit(benchmark::kMillisecond);

void BM_ClipboardWrite64MiB(benchmark::State& state) {
  // Whole 4096-byte commands of 3072 decoded bytes, just under the 64 MiB write limit.
  constexpr std::size_t total = (64u << 20) / 3072 * 3072;
  static const std::string input = [] {
    std::string chunk(4096, 'A');
    // Eight characters are two whole base64 groups, so 4096 of them decode to 3072 bytes without
    // padding and each command stands alone.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = "QUJDRGVm"[i % 8];
    const std::string command =
        "\x1b]5522;type=wdata:mime=" + encodeKittyClipboardBase64("text/plain") + ";" + chunk +
        "\x1b\\";
    std::string all = "\x1b]5522;type=write\x1b\\";
    // Adds 21,845 commands, or 67,107,840 decoded bytes. The wdata command without a type or data
    // that follows them ends the transfer.
    for (std::size_t decoded = 0; decoded < total; decoded += 3072) all += command;
    return all + "\x1b]5522;type=wdata\x1b\\";
  }();
  auto host = std::make_shared<Host>();
  TerminalOptions options;
  options.kittyClipboardPolicy.rawValue = KittyClipboardPolicy::all;
  Terminal terminal(host, options);
  installGraphicsHooks(terminal);
  for (auto _ : state) {
    // Reset so that the check after the loop cannot pass on a value left by an earlier pass.
    host->written = 0;
    terminal.terminalLock().with([&] { terminal.feed(input); });
    // Waits inside the loop, after the terminal lock is released, so that work on the queue counts
    // in the time and is done before written is read.
    kittyClipboardQueue().sync([] {});
    kittyClipboardQueue().sync([] {});
  }
  if (host->written != total) state.SkipWithError("write not delivered");
  state.SetBytesProcessed(static_cast<std::int64_t>(input.size() * state.iterations()));
}
BENCHMARK(BM_ClipboardWrite64MiB)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
