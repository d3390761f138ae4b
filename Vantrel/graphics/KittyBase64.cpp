#include "Vantrel/graphics/KittyDecoding.hpp"

#include <array>

namespace vantrel {

namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> base64Values = makeTable();

} // namespace

bool isKittyBase64Text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (base64Values[static_cast<unsigned char>(c)] < 0 && c != '=') return false;
  return true;
}

// Programs that send chunks encode each chunk on its own, so a padded group may end any chunk:
// the text is read as padded groups of four, each "=" group ending one encoded piece.
std::optional<std::vector<std::uint8_t>> decodeKittyBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = in + text.size();
  std::uint8_t* write = out.data();
  for (; in != end; in += 4) {
    const std::int32_t a = base64Values[in[0]], b = base64Values[in[1]], c = base64Values[in[2]],
                       d = base64Values[in[3]];
    if ((a | b | c | d) >= 0) {
      const std::uint32_t value = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                                  (std::uint32_t(c) << 6) | std::uint32_t(d);
      write[0] = static_cast<std::uint8_t>(value >> 16);
      write[1] = static_cast<std::uint8_t>(value >> 8);
      write[2] = static_cast<std::uint8_t>(value);
      write += 3;
      continue;
    }
    // "xx==" carries one byte, "xxx=" two; any other place for "=" is malformed.
    if (a < 0 || b < 0 || in[3] != '=') return std::nullopt;
    if (c < 0) {
      if (in[2] != '=') return std::nullopt;
      *write++ = static_cast<std::uint8_t>((std::uint32_t(a) << 2) | (std::uint32_t(b) >> 4));
    } else {
      const std::uint32_t value =
          (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
      *write++ = static_cast<std::uint8_t>(value >> 16);
      *write++ = static_cast<std::uint8_t>(value >> 8);
    }
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
  return out;
}

} // namespace vantrel
