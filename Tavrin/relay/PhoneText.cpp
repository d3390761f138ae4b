// PhoneText: cleaning of answers and messages that come from a phone.
#include "Tavrin/relay/PhoneText.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>

namespace tavrin::phoneText {

// Repairs the text, then copies it byte by byte without its control characters and cuts the result
// by graphemes; a list of answers goes through the same cleaning one by one.
std::string clean(std::string_view text, std::size_t limit) {
  const std::string valid = ossel::text::repairUtf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte == '\t' || byte == '\n') {
      out += ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      continue;
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // Skips both bytes of the pair: C2 85 goes whole, while C2 A9 fails the range test and is
      // copied.
      ++i; // U+0080...U+009F
    } else {
      out += valid[i];
    }
  }
  return std::string(ossel::text::cutGraphemes(out, limit).kept);
}

std::vector<std::string> answers(const std::vector<std::string>& raw, std::size_t shown) {
  // Six raw answers for two shown questions leave two; missing answers are not padded.
  const std::size_t count = std::min({raw.size(), shown, maxAnswers});
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(clean(raw[i]));
  return out;
}

} // namespace tavrin::phoneText
