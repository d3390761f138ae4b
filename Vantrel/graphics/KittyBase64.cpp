#include <array>

#include "Vantrel/graphics/KittyDecoding.hpp"

namespace vantrel {

namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> base64Values = makeTable();

}  // namespace

bool isKittyBase64Text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (base64Values[static_cast<unsigned char>(c)] < 0 && c != '=') return false;
  return true;
}

std::optional<std::vector<std::uint8_t>> decodeKittyBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* write = out.data();
  // Every group but the last is four alphabet characters.
  const std::size_t fullGroups = text.empty() ? 0 : text.size() / 4 - 1;
  for (std::size_t group = 0; group < fullGroups; ++group, in += 4, write += 3) {
    const std::int32_t a = base64Values[in[0]], b = base64Values[in[1]], c = base64Values[in[2]],
                       d = base64Values[in[3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t value = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) |
                                std::uint32_t(d);
    write[0] = static_cast<std::uint8_t>(value >> 16);
    write[1] = static_cast<std::uint8_t>(value >> 8);
    write[2] = static_cast<std::uint8_t>(value);
  }
  if (text.empty()) return out;
  std::uint32_t value = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    std::int8_t digit = base64Values[in[j]];
    if (digit < 0) {
      if (!(in[j] == '=' && j >= 4 - padding)) return std::nullopt;
      digit = 0;
    }
    value = (value << 6) | static_cast<std::uint32_t>(digit);
  }
  write[0] = static_cast<std::uint8_t>(value >> 16);
  if (padding < 2) write[1] = static_cast<std::uint8_t>(value >> 8);
  if (padding < 1) write[2] = static_cast<std::uint8_t>(value);
  return out;
}

}  // namespace vantrel
