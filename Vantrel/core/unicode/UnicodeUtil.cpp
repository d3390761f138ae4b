// Emoji presentation helpers used by the text-run layout and the renderers.
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include "Vantrel/core/unicode/Utf8.hpp"

#include <cstdlib>
#include <map>
#include <utility>

namespace vantrel::UnicodeUtil {

const BatchClasses& BatchClasses::instance() {
  static const BatchClasses classes;
  return classes;
}

const PictographicBits& PictographicBits::instance() {
  static const PictographicBits bits;
  return bits;
}

PictographicBits::PictographicBits() {
  std::size_t used = 0;
  for (const LH& range : extendedPictographic) {
    for (std::uint32_t s = range.lo; s <= range.hi && s < scalarLimit; ++s) {
      std::uint8_t& slot = _blockSlot[s >> 8];
      if (slot == 0) slot = used < maxBlocks ? static_cast<std::uint8_t>(++used) : overflowSlot;
      if (slot != overflowSlot) _bits[slot - 1][(s & 0xFF) >> 6] |= std::uint64_t{1} << (s & 63);
    }
  }
}

BatchClasses::BatchClasses() {
  auto classOf = [](char32_t s) -> std::uint8_t {
    const std::uint8_t property = graphemeProperty(s);
    const bool alone = property == 0 || property == propertyTypeLV || property == propertyTypeLVT;
    if (!alone || isRegionalIndicator(s) || isEmojiModifier(s)) return 0;
    const std::uint8_t cls = widthClass(s);
    return cls >= widthClassNarrow ? cls : 0;
  };
  // A block's classes follow from its width and property blocks, except where the regional
  // indicators and emoji modifiers lie; so each pair is computed once.
  auto special = [](std::size_t block) {
    return block == (0x1F1E6 >> 8) || block == (0x1F3FB >> 8);
  };
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> seen;
  std::size_t blocks = 0;
  for (std::size_t block = 0; block < stage1Size; ++block) {
    const std::pair key{detail::widthStage1[block], detail::propertyStage1[block]};
    if (!special(block)) {
      if (auto it = seen.find(key); it != seen.end()) {
        _blockStart[block] = static_cast<std::uint16_t>(it->second * 256u);
        continue;
      }
    }
    // The tables have far fewer distinct pairs; more would mean a broken generator.
    if (blocks == maxBlocks) std::abort();
    const auto index = static_cast<std::uint8_t>(blocks++);
    for (std::uint32_t low = 0; low < 256; ++low) {
      const auto s = static_cast<char32_t>(block << 8 | low);
      _stage2[index * 256u + low] = classOf(s);
    }
    _blockStart[block] = static_cast<std::uint16_t>(index * 256u);
    if (!special(block)) seen.emplace(key, index);
  }
}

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
