// 64 KiB msg frames between two relay connections through the test relay over loopback TLS:
// throughput one way (aim: at least 50 MB/s) and the median round trip (there and back); and the
// cost of writing and reading one such frame.
#include "Ossel/transport/RelayConnection.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace ossel;
using namespace std::chrono_literals;

constexpr std::size_t frameSize = 64 * 1024;

// Members are built in this order: the relay first, then the pair and device it issues, then the
// connections that use their tokens. Destruction runs in reverse, so both connections are gone
// before the relay.
struct Link {
  pellmoor::test::TestRelay relay;
  pellmoor::test::TestRelayPair pair = relay.addPair();
  pellmoor::test::TestRelayDevice device = relay.addDevice(pair.pairId);
  RelayConnection desktop{relay.baseUrl(), pair.desktopToken, Backoff{}, options()};
  RelayConnection phone{relay.baseUrl(), device.deviceToken, Backoff{}, options()};

  RelayConnectionOptions options() {
    RelayConnectionOptions o;
    // The relay's own certificate authority is passed in, since the TLS client has to verify a
    // certificate made for the test.
    o.tls = TlsClientContext::make({relay.authorityPem()});
    return o;
  }

  Link() {
    desktop.start();
    phone.start();
    // Without this wait the first frames could be sent before the other end is online, and
    // connection setup would fall into the timing.
    if (!relay.waitOnline(pair.desktopPeerId, true) || !relay.waitOnline(device.deviceId, true)) {
      std::fputs("relay link did not open\n", stderr);
      std::abort();
    }
  }

  // Waits for the next msg frame, skipping states and presence news.
  static void receive(RelayConnection& c) {
    for (;;) {
      // The 30 s limit applies to one event, not to the whole wait: a state or presence event
      // starts it again.
      auto e = c.events().waitPop(30s);
      if (!e) {
        std::fputs("no frame within 30 s\n", stderr);
        std::abort();
      }
      if (e->frame() && e->frame()->get<RelayInbound::Msg>()) return;
    }
  }
};

void BM_RelayThroughput(benchmark::State& state) {
  Link link;
  const int burst = static_cast<int>(state.range(0));
  const Bytes payload(frameSize, 0x5a);
  for (auto _ : state) {
    // The whole burst is sent before the first receive, so frames overlap on the way and the
    // figure is not bound by the round trip. With 64 frames an iteration moves 4 MiB.
    for (int i = 0; i < burst; ++i)
      link.desktop.send(RelayOutbound::Msg{link.device.deviceId, payload});
    for (int i = 0; i < burst; ++i) Link::receive(link.phone);
  }
  state.SetBytesProcessed(state.iterations() * burst * static_cast<std::int64_t>(frameSize));
}
// The receiving thread sleeps while it waits, so CPU time would make the rate look far too high.
BENCHMARK(BM_RelayThroughput)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayRoundTrip(benchmark::State& state) {
  Link link;
  const Bytes payload(frameSize, 0x5a);
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Each side sends after the previous frame has arrived, so one frame is under way at a time
    // and the sample holds two full trips through the relay.
    link.desktop.send(RelayOutbound::Msg{link.device.deviceId, payload});
    Link::receive(link.phone);
    link.phone.send(RelayOutbound::Msg{link.pair.desktopPeerId, payload});
    Link::receive(link.desktop);
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(samples.begin(), samples.end());
  // An empty list gives 0; an even count gives the upper of the two middle samples.
  state.counters["median_us"] = samples.empty() ? 0 : samples[samples.size() / 2];
}
BENCHMARK(BM_RelayRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One 64 KiB msg frame written and read on the compact road the link takes, and on the general
// JSON road for comparison.
void BM_RelayMsgEncode(benchmark::State& state) {
  const RelayOutbound frame(RelayOutbound::Msg{"dev-1", Bytes(frameSize, 0x5a)});
  // Arg(0) measures the compact road and Arg(1) the general one; the label carries the choice into
  // the report.
  const bool general = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(general ? relay_frames_detail::encodeGeneral(frame) : frame.encode());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameSize));
  state.SetLabel(general ? "general" : "compact");
}
BENCHMARK(BM_RelayMsgEncode)->Arg(0)->Arg(1);

void BM_RelayMsgDecode(benchmark::State& state) {
  // 65,536 bytes become 87,384 base64 characters (21,846 groups of four). Base64 needs no JSON
  // escapes, so the text can be joined by hand.
  const std::string text =
      R"({"d":")" + base64Encode(Bytes(frameSize, 0x5a)) + R"(","from":"mac-1","t":"msg"})";
  const bool general = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(general ? relay_frames_detail::decodeGeneral(text)
                                     : RelayInbound::decode(std::string_view(text)));
  // Counts the payload, not the longer base64 text, so the rate compares directly with the encode
  // benchmark.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frameSize));
  state.SetLabel(general ? "general" : "compact");
}
BENCHMARK(BM_RelayMsgDecode)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
