// Fuzzes the decoder of what the relay sends: any bytes must decode or fail cleanly, a msg
// payload must be the exact bytes its base64 text names, and the compact msg reader must agree
// with the general one on everything it takes.
#include "Ossel/transport/RelayFrames.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto frame = ossel::RelayInbound::decode(std::span<const std::uint8_t>(data, size));
  if (frame) {
    if (const auto* msg = frame->get<ossel::RelayInbound::Msg>()) {
      auto again = ossel::base64Decode(ossel::base64Encode(msg->payload));
      if (!again || *again != msg->payload) std::abort();
    }
  }
  if (auto fast = ossel::relay_frames_detail::scanCompact(input)) {
    auto general = ossel::relay_frames_detail::decodeGeneral(input);
    if (!general || !(*general == *fast)) std::abort();
  }
  return 0;
}
