// Cutting JSON values to a size limit.
#include "Common/JsonCut.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace pellmoor {

namespace {

std::size_t compactSize(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

// Bytes the compact writer spends on one byte of a string.
std::size_t writtenWidth(unsigned char byte) {
  switch (byte) {
  case '"':
  case '\\':
  case '\b':
  case '\f':
  case '\n':
  case '\r':
  case '\t':
    return 2;
  default:
    return byte < 0x20 ? 6 : 1;
  }
}

std::size_t writtenSize(const std::string& text) {
  std::size_t size = 0;
  for (unsigned char byte : text) size += writtenWidth(byte);
  return size;
}

// Cuts `text` so that it, with the mark, takes at most `budget` bytes as written; cuts only
// between characters.
void cutString(std::string& text, std::size_t budget) {
  const std::size_t room = budget > kCutMark.size() ? budget - kCutMark.size() : 0;
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t width = writtenWidth(static_cast<unsigned char>(text[end]));
    if (used + width > room) break;
    used += width;
    ++end;
  }
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  text.resize(end);
  text += kCutMark;
}

void collectStrings(nlohmann::json& value, std::vector<nlohmann::json*>& out) {
  if (value.is_string()) {
    out.push_back(&value);
  } else if (value.is_structured()) {
    for (auto& item : value) collectStrings(item, out);
  }
}

// Cuts every string longer than the smallest threshold (not below kShortestCut) that takes
// away `excess` bytes, or to kShortestCut when none does.
void cutLongestStrings(nlohmann::json& value, std::size_t excess) {
  std::vector<nlohmann::json*> strings;
  collectStrings(value, strings);
  std::vector<std::pair<std::size_t, nlohmann::json*>> sized;
  for (auto* item : strings) {
    const std::size_t size = writtenSize(item->get_ref<const std::string&>());
    if (size > kShortestCut) sized.emplace_back(size, item);
  }
  if (sized.empty()) return;
  std::sort(sized.begin(), sized.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  auto saved = [&](std::size_t threshold) {
    std::size_t total = 0;
    for (const auto& [size, item] : sized)
      if (size > threshold) total += size - threshold;
    return total;
  };
  std::size_t low = kShortestCut;
  std::size_t high = sized.front().first;
  // The largest threshold that still saves enough.
  if (saved(low) <= excess) {
    high = low;
  } else {
    while (low < high) {
      const std::size_t middle = low + (high - low + 1) / 2;
      if (saved(middle) > excess)
        low = middle;
      else
        high = middle - 1;
    }
    high = low;
  }
  for (auto& [size, item] : sized)
    if (size > high) cutString(item->get_ref<std::string&>(), high);
}

} // namespace

bool fitJson(nlohmann::json& value, std::size_t limit) {
  std::size_t size = compactSize(value);
  // A few rounds: the writer's replacement of broken text can make a cut string larger than
  // reckoned.
  for (int round = 0; round < 4 && size > limit; ++round) {
    cutLongestStrings(value, size - limit);
    const std::size_t after = compactSize(value);
    if (after >= size) break;
    size = after;
  }
  while (size > limit && value.is_object()) {
    auto largest = value.end();
    std::size_t largestSize = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!it->is_structured()) continue;
      const std::size_t member = compactSize(*it);
      if (member > largestSize) {
        largestSize = member;
        largest = it;
      }
    }
    if (largest == value.end()) break;
    value.erase(largest);
    size = compactSize(value);
  }
  return size <= limit;
}

} // namespace pellmoor
