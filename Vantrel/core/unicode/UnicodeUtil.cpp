// Emoji presentation helpers used by the text-run layout and the renderers.
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include "Vantrel/core/unicode/Utf8.hpp"

namespace vantrel::UnicodeUtil {

bool needsEmojiVariationSelector(char32_t s) noexcept {
  // Text-default emoji up to U+00FF (digits, #, *, (c), (R)) stay text.
  return s > 0xFF && bisearch(s, emojiTextPresentation);
}

bool needsEmojiVariationSelector(std::string_view text) noexcept {
  if (text.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const int length = utf8SequenceLength(bytes[0]);
  if (length == 0 || static_cast<std::size_t>(length) != text.size()) return false;
  const auto scalar = decodeUtf8Sequence(bytes, length);
  return scalar && needsEmojiVariationSelector(*scalar);
}

std::string withEmojiPresentation(std::string_view text) {
  std::string out(text);
  if (needsEmojiVariationSelector(text)) appendUtf8(out, emojiPresentationSelector);
  return out;
}

} // namespace vantrel::UnicodeUtil
