// The ordering layer against the Unicode bidi conformance lines (BidiCharacterTest).
#include "Vantrel/text/VisualOrdering.hpp"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace vantrel::TerminalBidi {
namespace {

// Lines (0-based, comments not counted) where ICU's own Unicode version resolves differently:
// explicit embeddings and overrides, a bracket pair followed by a mark or ZWJ, and deeply
// nested brackets. They must keep differing, so an ICU upgrade shows here.
constexpr std::array knownIcuDifferences{12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                                         34, 35, 36, 37, 38, 42, 44, 48, 85};

std::vector<std::uint32_t> hexList(const std::string& text) {
  std::vector<std::uint32_t> out;
  std::stringstream in(text);
  std::string item;
  while (in >> item) out.push_back(item == "x" ? 0xFFFFFFFF : std::stoul(item, nullptr, 16));
  return out;
}

// An "x" stands for a character that the bidi algorithm removes and that therefore has no level.
// It becomes -1, which no real level can be.
std::vector<int> numberList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (in >> item) out.push_back(item == "x" ? -1 : std::stoi(item));
  return out;
}

// Runs each conformance line through orderScalars and collects the indexes of the lines that
// differ. The fields are scalars, direction, paragraph level, levels and visual order, separated
// by semicolons.
TEST(BidiConformanceTests, IcuOrderingMatchesTheConformanceLines) {
  const std::string path =
      std::string(PELLMOOR_TEST_DATA_DIR) + "/unicode/BidiCharacterTest.txt.gz";
  gzFile file = gzopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr) << path;
  std::vector<int> differing;
  // gzgets stops when the buffer is full, so a line must fit in 64 KiB or it would be taken as
  // several lines and shift all later indexes.
  std::vector<char> buffer(1 << 16);
  int index = 0;
  while (gzgets(file, buffer.data(), static_cast<int>(buffer.size()))) {
    std::string line(buffer.data());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Skips before the index is raised, which keeps the indexes independent of comments and blank
    // lines.
    if (line.empty() || line[0] == '#') continue;
    std::array<std::string, 5> fields;
    std::stringstream in(line);
    for (auto& field : fields) std::getline(in, field, ';');
    const auto scalars = hexList(fields[0]);
    const int direction = std::stoi(fields[1]);
    const int paragraphLevel = std::stoi(fields[2]);
    const auto levels = numberList(fields[3]);
    const auto order = numberList(fields[4]);
    const auto result =
        orderScalars(scalars, direction == 0   ? ParagraphDirection::leftToRight
                              : direction == 1 ? ParagraphDirection::rightToLeft
                                               : ParagraphDirection::autoLeftToRight);
    // An empty result counts as a difference. The sizes are compared here because the loops below
    // use the expected levels to index the result and the other way round.
    bool same = result && result->paragraphLevel == paragraphLevel &&
                result->levels.size() == levels.size();
    if (same) {
      for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] >= 0 && levels[i] != result->levels[i]) same = false;
      }
      std::vector<int> visual;
      for (std::int32_t logical : result->visualOrder) {
        // The expected order leaves out removed characters while the result may hold them. With
        // levels "x 1 1", a visual order of 2 1 0 is compared as 2 1.
        if (levels[static_cast<std::size_t>(logical)] >= 0) visual.push_back(logical);
      }
      same = same && visual == order;
    }
    if (!same) differing.push_back(index);
    ++index;
  }
  gzclose(file);
  // Pins the number of lines read, so a truncated or replaced data file cannot pass merely because
  // its lines agree.
  EXPECT_EQ(index, 91707);
  EXPECT_EQ(differing, std::vector<int>(knownIcuDifferences.begin(), knownIcuDifferences.end()));
}

} // namespace
} // namespace vantrel::TerminalBidi
