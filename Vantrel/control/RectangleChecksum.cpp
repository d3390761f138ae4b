// Checksum arithmetic of DECRQCRA. The sum wraps as an unsigned 32-bit number, so a large
// rectangle of high code points cannot overflow into undefined behaviour.
#include "Vantrel/control/RectangleChecksum.hpp"

#include <cstdio>

namespace vantrel::control {

namespace {

constexpr std::uint32_t space = 0x20;

// Sums the scalars of UTF-8 text; nullopt when it does not decode.
std::optional<std::uint32_t> scalarSum(const std::string& text) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    std::uint32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    sum += scalar;
    i += length;
  }
  return sum;
}

} // namespace

std::uint32_t cellChecksumValue(PackedCell cell,
                                const std::function<std::string(PackedCell)>& clusterText) {
  if (cell.widthCode() == 2) return space;
  switch (cell.kind()) {
  case PackedCell::Kind::scalar: {
    const std::uint32_t code = cell.payload();
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return space;
    return code;
  }
  case PackedCell::Kind::cluster: {
    const std::optional<std::uint32_t> sum =
        clusterText ? scalarSum(clusterText(cell)) : std::nullopt;
    return sum && *sum != 0 ? *sum : space;
  }
  default:
    return space;
  }
}

std::string formatChecksum(std::uint32_t sum) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(sum));
  return text;
}

} // namespace vantrel::control
