// Fuzzes envelope decoding with whatever bytes an opened box may hold: any input gives a
// message, `unknown`, or a clean failure. Whatever reads must write and read back to an equal
// envelope with the same text.
#include "Ossel/protocol/Envelope.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void quiet(std::string_view) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ossel::setWireLogSink(quiet);
  auto first =
      ossel::EnvelopeCodec::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  (void)first->isSupportedVersion();
  (void)first->message().type();
  auto written = ossel::EnvelopeCodec::encode(*first);
  if (!written) {
    // Only a date the reader took but whose year the writer cannot hold may fail here;
    // anything else the reader accepts must be writable.
    if (written.error().code != ossel::WireErrorCode::unwritableValue) std::abort();
    return 0;
  }
  auto second = ossel::EnvelopeCodec::decode(*written);
  if (!second || !(*second == *first)) std::abort();
  auto again = ossel::EnvelopeCodec::encode(*second);
  if (!again || *again != *written) std::abort();
  return 0;
}
