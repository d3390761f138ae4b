// Transport costs on the paths every phone message takes: sealing and opening a box on the
// channel, the same through the frame's JSON, and a whole handshake from the phone's start to
// both ends ready. Compare the channel with `openssl speed -evp chacha20-poly1305` on the same
// machine. The frame path (sealed and written into memory reused from message to message, read
// and opened the same way, as the bridge and a phone take it) aims at 500 MB/s or more for
// 64 KiB messages; the same in fresh memory per message is kept for comparison.
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/SealedFrame.hpp"
#include "Ossel/transport/SecureChannel.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>

namespace {

using namespace ossel;

struct Ends {
  PrivateKey desktopKey = PrivateKey::generate();
  PrivateKey deviceKey = PrivateKey::generate();
  Bytes transcript =
      SecureChannel::transcript(SecureChannel::makeNonce(), SecureChannel::makeNonce());
  SecureChannel desktop = *SecureChannel::derive(desktopKey, deviceKey.publicKey(), "pair",
                                                 transcript, ChannelRole::desktop);
  SecureChannel device = *SecureChannel::derive(deviceKey, desktopKey.publicKey(), "pair",
                                                transcript, ChannelRole::device);
};

void BM_ChannelSealOpen(benchmark::State& state) {
  Ends ends;
  Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto box = ends.desktop.seal(message);
    auto plain = ends.device.open(*box);
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelSealOpen)->Arg(1024)->Arg(65536);

void BM_FrameSealOpen(benchmark::State& state) {
  Ends ends;
  Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes sealed, received, plain;
  for (auto _ : state) {
    auto counter = ends.desktop.sealInto(message, sealed);
    const std::string_view json = SealedFrame::encodeBox(*counter, sealed);
    auto read = SealedFrame::scanBox(json, received);
    if (!read || ends.device.openInto(*read, received, plain)) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  if (state.range(0) == 65536) state.SetLabel("aim >= 500 MB/s");
}
BENCHMARK(BM_FrameSealOpen)->Arg(1024)->Arg(65536);

void BM_FrameSealOpenFresh(benchmark::State& state) {
  Ends ends;
  Bytes message(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    std::string json = SealedFrame(*ends.desktop.seal(message)).encode();
    auto frame = SealedFrame::decode(json);
    auto plain = ends.device.open(*frame->box());
    if (!plain) std::abort();
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameSealOpenFresh)->Arg(65536);

// The phone's start, the computer's tag check, nonce, derivation and acknowledgement, and the
// phone's derivation on it.
void BM_Handshake(benchmark::State& state) {
  PrivateKey desktopKey = PrivateKey::generate();
  SecretBytes secret = PairingSecret::generate();
  DeviceSession session(PrivateKey::generate(), desktopKey.publicKey(), "pair", secret);
  for (auto _ : state) {
    auto frame = SealedFrame::decode(session.start());
    const Handshake& h = *frame->handshake();
    if (!h.verify(secret.view())) std::abort();
    Bytes nonce = SecureChannel::makeNonce();
    auto desktop =
        SecureChannel::derive(desktopKey, h.publicKey, "pair",
                              SecureChannel::transcript(h.nonce, nonce), ChannelRole::desktop);
    auto ready = session.receive(SealedFrame(HandshakeAck{nonce}).encode());
    if (!desktop || !ready) std::abort();
    benchmark::DoNotOptimize(session.isReady());
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
