// Base64 as the wire writes and reads byte strings: standard alphabet, "=" padding, one line.
// Reading is strict: no white space, no URL alphabet, no missing padding, no stray bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) {
  return base64Encode(bytes.data(), bytes.size());
}
// Absent for anything that is not canonical base64.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace ossel
