// Fuzzes what a phone's session receives: any input, read as a frame, must decode or fail cleanly
// and write back to an equal frame; fed to a ready session it must be refused without changing the
// channel unless it opened. The same bytes are also sealed as a box's plaintext on the session's
// channel, so the envelope reader behind a genuine box is fuzzed too.
#include "DesktopEnd.hpp"
#include "Ossel/transport/DeviceSession.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void quiet(std::string_view) {}

struct Fixture {
  ossel::testing::DesktopEnd desktop;
  ossel::DeviceSession session{ossel::PrivateKey::generate(), desktop.desktopKey.publicKey(),
                               desktop.pairId, desktop.secret};
  Fixture() {
    auto ack = desktop.accept(session.start());
    if (!ack || !session.receive(*ack)) std::abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ossel::setWireLogSink(quiet);
  static Fixture fixture;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto frame = ossel::SealedFrame::decode(input)) {
    auto again = ossel::SealedFrame::decode(frame->encode());
    if (!again || !(*again == *frame)) std::abort();
    if (frame->encode() != ossel::sealed_frame_detail::encodeGeneral(*frame)) std::abort();
  }
  // The compact reader takes a subset of what the general one does, with the same meaning.
  if (auto fast = ossel::sealed_frame_detail::scanCompact(input)) {
    auto general = ossel::sealed_frame_detail::decodeGeneral(input);
    if (!general || !(*general == *fast)) std::abort();
  }

  const auto before = fixture.session.channel()->lastReceived();
  auto event = fixture.session.receive(input);
  if (!fixture.session.isReady()) std::abort();
  if (!event && fixture.session.channel()->lastReceived() != before) {
    // Only a box that opened but held no envelope may move the channel.
    auto frame = ossel::SealedFrame::decode(input);
    if (!frame || !frame->box()) std::abort();
  }

  auto box = fixture.desktop.channel->seal(ossel::ByteView(data, size));
  if (!box) std::abort();
  const std::string sealed = ossel::SealedFrame(*box).encode();
  auto opened = fixture.session.receive(sealed);
  if (fixture.session.channel()->lastReceived() != box->counter) std::abort();
  if (opened && !std::holds_alternative<ossel::Envelope>(*opened)) std::abort();
  return 0;
}
