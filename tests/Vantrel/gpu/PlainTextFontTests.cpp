/*
 * Builds small GSUB tables byte by byte and checks the verdict the substitution check gives on
 * them for a set of glyph ids, then checks the analysis of two real fonts. The small writers
 * append 16-bit values and tags, the subtable builders use them, and gsub wraps the subtables into
 * a whole table. Offsets count from the start of the structure that holds them and are worked out
 * before their targets are written, so the order and size of the writes must match the sums.
 */
#include "GpuTestSupport.hpp"
#include "Vantrel/gpu/PlainTextFont.hpp"

#include <QFontDatabase>
#include <gtest/gtest.h>

namespace vantrel::gpu {
namespace {

using Verdict = OpenTypeSubstitutionCheck::Verdict;
using Bytes = std::vector<std::uint8_t>;

// OpenType data is big-endian, so the high byte goes first. Bits above the low 16 are dropped.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void putTag(Bytes& b, const char* tag) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(tag[i]));
}

// Coverage format 1: the format, the count, then the glyph ids, which the format wants in
// ascending order. Glyphs 70 and 71 give the values 1, 2, 70, 71, or 8 bytes.
Bytes coverage(std::initializer_list<std::uint16_t> glyphs) {
  Bytes b;
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(glyphs.size()));
  for (auto g : glyphs) put16(b, g);
  return b;
}

// Single substitution over a coverage.
Bytes single(std::initializer_list<std::uint16_t> glyphs) {
  // The coverage follows three 16-bit fields, hence its offset of 6. The tests also use these
  // bytes for ligature lookups, where the coverage offset has the same place and the last field is
  // a ligature set count of 0.
  Bytes b;
  put16(b, 1);
  put16(b, 6);
  put16(b, 0);
  const Bytes c = coverage(glyphs);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// Chaining context, format 3: one input coverage and one lookahead coverage.
Bytes chain(std::initializer_list<std::uint16_t> input,
            std::initializer_list<std::uint16_t> ahead) {
  Bytes b;
  const Bytes in = coverage(input);
  // Seven 16-bit fields come before the coverages, so the input coverage starts at 14. With one
  // input glyph it takes 6 bytes, which puts the lookahead coverage at 20.
  put16(b, 3);
  put16(b, 0); // backtrack
  put16(b, 1);
  put16(b, 14);
  put16(b, 1);
  put16(b, static_cast<std::uint32_t>(14 + in.size()));
  put16(b, 0); // lookup records
  b.insert(b.end(), in.begin(), in.end());
  const Bytes next = coverage(ahead);
  b.insert(b.end(), next.begin(), next.end());
  return b;
}

// An extension whose target is another extension.
Bytes nestedExtension() {
  // The outer extension names lookup type 7, itself an extension, which the format forbids. Its
  // 32-bit offset, written as 0 and 8, leads to the second half, whose own offset points just past
  // the last byte.
  Bytes b;
  put16(b, 1);
  put16(b, 7);
  put16(b, 0);
  put16(b, 8);
  put16(b, 1);
  put16(b, 1);
  put16(b, 0);
  put16(b, 8);
  return b;
}

struct Feature {
  const char* tag;
  std::uint16_t lookupType;
  Bytes subtable;
};

// A GSUB table with one default script whose language system lists every feature; feature i
// uses lookup i.
Bytes gsub(const std::vector<Feature>& features, bool variations = false) {
  const std::size_t n = features.size();
  const std::size_t header = variations ? 14 : 10;
  const std::size_t scripts = header;
  // The script list takes 8 bytes, the script 4 and the language system 6 plus 2 for each feature.
  // One feature without variations gives a feature list at 10 + 18 + 2 = 30 and a lookup list at
  // 30 + 2 + 12 = 44.
  const std::size_t featureList = scripts + 8 + 4 + 6 + 2 * n;
  const std::size_t lookupList = featureList + 2 + 12 * n;
  Bytes b;
  put16(b, 1);
  put16(b, variations ? 1 : 0);
  put16(b, static_cast<std::uint32_t>(scripts));
  put16(b, static_cast<std::uint32_t>(featureList));
  put16(b, static_cast<std::uint32_t>(lookupList));
  if (variations) {
    put16(b, 0);
    // With no features the table ends at byte 36, so nothing can be read at 40. The test still
    // expects such a table to be called affected.
    put16(b, 40);
  }
  put16(b, 1);
  putTag(b, "DFLT");
  put16(b, 8);
  put16(b, 4); // default language system right after the script's header
  put16(b, 0);
  put16(b, 0);
  // 0xFFFF means that the language system has no required feature.
  put16(b, 0xFFFF);
  put16(b, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) put16(b, static_cast<std::uint32_t>(i));
  put16(b, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    putTag(b, features[i].tag);
    // Feature tables follow the records, 6 bytes each. With two features, the second starts at 2 +
    // 12 + 6 = 20 from the start of the list.
    put16(b, static_cast<std::uint32_t>(2 + 6 * n + 6 * i));
  }
  for (std::size_t i = 0; i < n; ++i) {
    put16(b, 0);
    put16(b, 1);
    put16(b, static_cast<std::uint32_t>(i));
  }
  put16(b, static_cast<std::uint32_t>(n));
  // Lookups follow the count and one offset each, and take 8 bytes plus their subtable. With two
  // features and a 12-byte first subtable, the lookups start at 6 and 26.
  std::size_t offset = 2 + 2 * n;
  for (std::size_t i = 0; i < n; ++i) {
    put16(b, static_cast<std::uint32_t>(offset));
    offset += 8 + features[i].subtable.size();
  }
  for (const Feature& f : features) {
    put16(b, f.lookupType);
    put16(b, 0);
    put16(b, 1);
    put16(b, 8);
    b.insert(b.end(), f.subtable.begin(), f.subtable.end());
  }
  return b;
}

TEST(OpenTypeSubstitutionCheck, DefaultFeaturesThatTouchAsciiGlyphs) {
  const std::unordered_set<std::uint16_t> ascii = {70, 71, 72}; // f among them
  struct Case {
    const char* name;
    Bytes table;
    Verdict verdict;
  };
  // A chain counts only if each of its coverages holds a glyph of the set: with 900 as the
  // lookahead, text made of these glyphs cannot match. Tables that cannot be followed must come
  // out as undetermined, not as unaffected.
  const Case cases[] = {
      {"optional features only",
       gsub({{"ss01", 1, single({70})},
             {"cv11", 1, single({71})},
             {"zero", 1, single({72})},
             {"frac", 1, single({70})}}),
       Verdict::unaffected},
      {"liga over f", gsub({{"liga", 4, single({70})}}), Verdict::affected},
      {"liga over other glyphs", gsub({{"liga", 4, single({500, 501})}}), Verdict::unaffected},
      {"ss and two letters is on by default", gsub({{"ssab", 1, single({71})}}), Verdict::affected},
      {"chain with a non-ASCII lookahead", gsub({{"calt", 6, chain({70}, {900})}}),
       Verdict::unaffected},
      {"chain over ASCII only", gsub({{"calt", 6, chain({70}, {71})}}), Verdict::affected},
      {"extension of an extension", gsub({{"ccmp", 7, nestedExtension()}}), Verdict::undetermined},
      {"feature variations", gsub({}, true), Verdict::affected},
      {"unknown lookup type", gsub({{"rlig", 9, single({900})}}), Verdict::affected},
      {"too short", Bytes{0, 1, 0}, Verdict::undetermined},
      {"header only", Bytes{0, 1, 0, 0, 0, 10, 0, 10, 0, 10}, Verdict::undetermined},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpenTypeSubstitutionCheck::affectsGlyphs(ascii, c.table), c.verdict) << c.name;

  // Every truncation of a valid table answers without reading past it.
  const Bytes whole = gsub({{"liga", 4, single({70})}, {"calt", 6, chain({70}, {900})}});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<long>(size));
    // The whole table has a default ligature over glyph 70, so a cut one may be called affected or
    // undetermined, but unaffected would be a false all-clear.
    EXPECT_NE(OpenTypeSubstitutionCheck::affectsGlyphs(ascii, part), Verdict::unaffected) << size;
  }
}

TEST(PlainTextFont, OnlyFontsWithoutLayoutThatTouchesAsciiArePlain) {
  testing::viewTestApplication();
  const int id = QFontDatabase::addApplicationFont(PELLMOOR_TEST_DATA_DIR "/gpu/PlainTest.ttf");
  // A failed load returns -1, which has no families, so taking the first one below would be
  // invalid.
  ASSERT_GE(id, 0);
  QFont plain(QFontDatabase::applicationFontFamilies(id).first());
  plain.setPixelSize(13);
  const auto verdict = PlainTextFont::analyze(plain);
  ASSERT_TRUE(verdict);
  EXPECT_NE(verdict->glyph(u'A'), verdict->glyph(u'B'));
  EXPECT_GT(verdict->advance(u'W'), 0);
  // GPOS (and for DejaVu a default ccmp over i and j): shaping is the common road.
  EXPECT_FALSE(PlainTextFont::analyze(testing::testFont()));
}

} // namespace
} // namespace vantrel::gpu
