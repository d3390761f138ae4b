// Fuzzes the wire reader with phone-side input: the first byte picks a payload record, the rest
// is the JSON text. Whatever reads must write and read back to an equal value.
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void quiet(std::string_view) {}

template <class T> void roundTrip(std::string_view text) {
  auto first = ossel::wire::decode<T>(text);
  if (!first) return;
  auto written = ossel::wire::encode(*first);
  if (!written) std::abort();
  auto second = ossel::wire::decode<T>(*written);
  if (!second || !(*second == *first)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ossel::setWireLogSink(quiet);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
  case 0:
    roundTrip<ossel::SessionsPayload>(text);
    break;
  case 1:
    roundTrip<ossel::SessionCreate>(text);
    break;
  case 2:
    roundTrip<ossel::PermissionRequest>(text);
    break;
  case 3:
    roundTrip<ossel::PermissionResponse>(text);
    break;
  case 4:
    roundTrip<ossel::DataPayload>(text);
    break;
  case 5:
    roundTrip<ossel::TermSize>(text);
    break;
  case 6:
    roundTrip<ossel::AccountsPayload>(text);
    break;
  case 7:
    roundTrip<ossel::Hello>(text);
    break;
  }
  return 0;
}
