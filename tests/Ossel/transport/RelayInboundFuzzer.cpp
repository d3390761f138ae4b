// Fuzzes the decoder of what the relay sends: any bytes must decode or fail cleanly, and a msg
// payload must be the exact bytes its base64 text names.
#include "Ossel/transport/RelayFrames.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = ossel::RelayInbound::decode(std::span<const std::uint8_t>(data, size));
  if (!frame) return 0;
  if (const auto* msg = frame->get<ossel::RelayInbound::Msg>()) {
    auto again = ossel::base64Decode(ossel::base64Encode(msg->payload));
    if (!again || *again != msg->payload) std::abort();
  }
  return 0;
}
