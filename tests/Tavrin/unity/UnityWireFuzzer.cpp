// Fuzz target: bytes split at input-chosen points into the packet decoder, JSON packets into the
// message parser. Only wire errors may come out, and the pending buffer stays within one packet
// plus what arrived.
#include "Tavrin/unity/UnityWire.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the read size, like a socket delivering uneven pieces.
  const std::size_t chunk = std::size_t{data[0]} % 64 + 1;
  tavrin::UnityWire::Decoder decoder;
  for (std::size_t at = 1; at < size; at += chunk) {
    const std::size_t length = std::min(chunk, size - at);
    auto packets = decoder.decode({data + at, length});
    if (!packets) {
      return 0;
    }
    for (const auto& packet : *packets) {
      if (const auto* json = std::get_if<tavrin::UnityWire::JsonPacket>(&packet)) {
        (void)tavrin::UnityInbound::parse(json->payload);
      }
    }
    if (decoder.pendingSize() > size) {
      std::abort();
    }
  }
  return 0;
}
