/*
 * Decides whether a font draws printable ASCII as one fixed glyph per character, and if so records
 * the glyphs and advances. PlainTextFont::analyze first rejects fonts by their tables, then has
 * affectsGlyphs walk the GSUB table from scripts to features to lookups to subtables, and last
 * shapes real text to confirm the result. Any doubt counts against the font: a malformed table
 * gives undetermined, which analyze treats just like affected.
 */
#include "Vantrel/gpu/PlainTextFont.hpp"

#include "Vantrel/glyphs/TextShaper.hpp"

#include <QFont>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vantrel::gpu {

namespace OpenTypeSubstitutionCheck {

namespace {

// Thrown by the readers on bad data and caught in affectsGlyphs, so the parsing code in between
// needs no error returns.
struct Malformed {};

class Table {
public:
  explicit Table(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}
  std::size_t size() const { return _bytes.size(); }
  std::uint16_t u16(std::size_t offset) const {
    // Subtracting instead of adding keeps a huge offset from wrapping round: in 10 bytes, offset 8
    // passes and 9 throws.
    if (offset > _bytes.size() || _bytes.size() - offset < 2) throw Malformed{};
    return static_cast<std::uint16_t>((_bytes[offset] << 8) | _bytes[offset + 1]);
  }
  std::uint32_t u32(std::size_t offset) const {
    return (static_cast<std::uint32_t>(u16(offset)) << 16) | u16(offset + 2);
  }
  std::string tag(std::size_t offset) const {
    const std::uint32_t value = u32(offset);
    return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
            static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
  }

private:
  std::span<const std::uint8_t> _bytes;
};

// Tells whether a coverage table lists any of the glyphs. Format 1 is a list of glyph ids, format
// 2 a list of 6-byte ranges with both ends included.
bool coverageIntersects(const Table& t, std::size_t at,
                        const std::unordered_set<std::uint16_t>& glyphs) {
  const std::uint16_t format = t.u16(at);
  const std::uint16_t count = t.u16(at + 2);
  if (format == 1) {
    for (std::size_t i = 0; i < count; ++i)
      if (glyphs.contains(t.u16(at + 4 + 2 * i))) return true;
    return false;
  }
  if (format != 2) throw Malformed{};
  bool hit = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t start = t.u16(at + 4 + 6 * i);
    const std::uint16_t end = t.u16(at + 6 + 6 * i);
    if (end < start) throw Malformed{};
    // Goes on after a hit so that later ranges are still checked for a reversed start and end.
    for (std::uint16_t glyph : glyphs) hit = hit || (glyph >= start && glyph <= end);
  }
  return hit;
}

// Answers whether a subtable could act on text made only of these glyphs. It leans towards true:
// an unknown type counts as affecting, and coverage alone decides without reading the rules behind
// it.
bool subtableAffects(const Table& t, std::uint16_t type, std::size_t at,
                     const std::unordered_set<std::uint16_t>& glyphs, bool inExtension = false) {
  const auto coverageAt = [&](std::size_t field) {
    // Coverage offsets are counted from the start of the subtable, not from the field that holds
    // them.
    return coverageIntersects(t, at + t.u16(field), glyphs);
  };
  switch (type) {
  case 1:
  case 2:
  case 3:
  case 4:
  case 8:
    return coverageAt(at + 2);
  case 5: {
    if (t.u16(at) != 3) return coverageAt(at + 2);
    const std::uint16_t count = t.u16(at + 2);
    // Each position of the sequence needs a glyph from the set; one position that none can fill
    // means the rule cannot match.
    for (std::size_t i = 0; i < count; ++i)
      if (!coverageAt(at + 6 + 2 * i)) return false;
    return true;
  }
  case 6: {
    if (t.u16(at) != 3) return coverageAt(at + 2);
    // Backtrack, input and lookahead coverages, each a count and its offsets in turn.
    std::size_t cursor = at + 2;
    for (int list = 0; list < 3; ++list) {
      const std::uint16_t count = t.u16(cursor);
      for (std::size_t i = 0; i < count; ++i)
        if (!coverageAt(cursor + 2 + 2 * i)) return false;
      // Steps over the count and its 2-byte offsets to the next list: a count of 2 moves 6 bytes.
      cursor += 2 + 2 * static_cast<std::size_t>(count);
    }
    return true;
  }
  case 7: {
    if (t.u16(at) != 1) return true;
    const std::uint16_t inner = t.u16(at + 2);
    // An extension may not wrap another, which also bounds the recursion to one level.
    if (inner == 7 || inExtension) throw Malformed{};
    const std::size_t target = at + t.u32(at + 4);
    if (target >= t.size()) throw Malformed{};
    return subtableAffects(t, inner, target, glyphs, true);
  }
  default:
    return true;
  }
}

} // namespace

// Names features taken as off unless asked for; affectsGlyphs skips their lookups, so a tag added
// here loosens the check.
bool isOptionalFeature(std::string_view tag) {
  static const std::set<std::string_view> optional = {
      "aalt", "afrc", "c2pc", "c2sc", "case", "cpsp", "dlig", "dnom", "expt", "frac",
      "fwid", "halt", "hist", "hkna", "hlig", "hngl", "hojo", "hwid", "ital", "jp04",
      "jp78", "jp83", "jp90", "lnum", "mgrk", "nalt", "nlck", "numr", "onum", "ordn",
      "ornm", "palt", "pcap", "pkna", "pnum", "pwid", "qwid", "ruby", "salt", "sinf",
      "smcp", "smpl", "subs", "sups", "swsh", "titl", "tnam", "tnum", "trad", "twid",
      "unic", "valt", "vert", "vhal", "vkna", "vkrn", "vpal", "vrt2", "vrtr", "zero"};
  if (optional.contains(tag)) return true;
  // Stylistic sets and character variants: ss01...ss20, cv01...cv99.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return tag.size() == 4 && (tag.substr(0, 2) == "ss" || tag.substr(0, 2) == "cv") &&
         digit(tag[2]) && digit(tag[3]);
}

// Collects feature indexes over all scripts and languages, so the verdict does not depend on which
// one the text is shaped with. Sets drop the duplicates that language systems share.
Verdict affectsGlyphs(const std::unordered_set<std::uint16_t>& glyphs,
                      std::span<const std::uint8_t> bytes) {
  try {
    const Table t(bytes);
    if (t.size() < 4) return Verdict::undetermined;
    if (t.u16(2) == 0) {
      if (t.size() <= 9) return Verdict::undetermined;
    } else {
      if (t.size() <= 13) return Verdict::undetermined;
      // Minor versions above 0 have a further 32-bit offset here, to feature variations. These can
      // swap in other lookups, so their presence alone settles the verdict.
      if (t.u32(10) != 0) return Verdict::affected;
    }
    const std::size_t scripts = t.u16(4);
    const std::size_t features = t.u16(6);
    const std::size_t lookups = t.u16(8);

    std::set<std::uint16_t> featureIndexes;
    const auto addLanguageSystem = [&](std::size_t at) {
      const std::uint16_t required = t.u16(at + 2);
      // 0xFFFF marks a language system without a required feature.
      if (required != 0xFFFF) featureIndexes.insert(required);
      const std::uint16_t count = t.u16(at + 4);
      for (std::size_t i = 0; i < count; ++i) featureIndexes.insert(t.u16(at + 6 + 2 * i));
    };
    const std::uint16_t scriptCount = t.u16(scripts);
    for (std::size_t s = 0; s < scriptCount; ++s) {
      // Records are 6 bytes, a 4-byte tag and a 2-byte offset, after a 2-byte count: for s = 1 the
      // offset sits at byte 12 of the list.
      const std::size_t script = scripts + t.u16(scripts + 2 + 6 * s + 4);
      if (const std::uint16_t defaultOffset = t.u16(script); defaultOffset != 0)
        addLanguageSystem(script + defaultOffset);
      const std::uint16_t systems = t.u16(script + 2);
      for (std::size_t l = 0; l < systems; ++l)
        addLanguageSystem(script + t.u16(script + 4 + 6 * l + 4));
    }

    const std::uint16_t featureCount = t.u16(features);
    std::set<std::uint16_t> lookupIndexes;
    for (std::uint16_t index : featureIndexes) {
      if (index >= featureCount) return Verdict::undetermined;
      const std::size_t record = features + 2 + 6 * static_cast<std::size_t>(index);
      if (isOptionalFeature(t.tag(record))) continue;
      const std::size_t feature = features + t.u16(record + 4);
      const std::uint16_t count = t.u16(feature + 2);
      for (std::size_t i = 0; i < count; ++i) lookupIndexes.insert(t.u16(feature + 4 + 2 * i));
    }

    const std::uint16_t lookupCount = t.u16(lookups);
    for (std::uint16_t index : lookupIndexes) {
      // An index past the list means the table contradicts itself, so no verdict is drawn from it.
      if (index >= lookupCount) return Verdict::undetermined;
      const std::size_t lookup = lookups + t.u16(lookups + 2 + 2 * static_cast<std::size_t>(index));
      const std::uint16_t type = t.u16(lookup);
      const std::uint16_t subtables = t.u16(lookup + 4);
      for (std::size_t i = 0; i < subtables; ++i) {
        if (subtableAffects(t, type, lookup + t.u16(lookup + 6 + 2 * i), glyphs))
          return Verdict::affected;
      }
    }
    return Verdict::unaffected;
  } catch (const Malformed&) {
    return Verdict::undetermined;
  }
}

} // namespace OpenTypeSubstitutionCheck

namespace {

// The font and glyphs the shaper gives for a text, when they are the expected ones in order
// on one baseline.
std::optional<QRawFont> shapesOneToOne(const QString& text, const QFont& font,
                                       const std::vector<std::uint32_t>& expected) {
  const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()),
                                 static_cast<std::size_t>(text.size()));
  std::optional<QRawFont> shaped;
  std::size_t k = 0;
  std::optional<double> baseline;
  for (const glyphs::ShapedRun& run : glyphs::shapeText(font, view)) {
    if (run.glyphs.empty()) continue;
    // A second font among the runs means fallback took part, so the text is not drawn by one font.
    if (shaped && !(*shaped == run.font)) return std::nullopt;
    shaped = run.font;
    for (std::size_t i = 0; i < run.glyphs.size(); ++i, ++k) {
      // k counts across runs, so a split into several runs is fine as long as the glyphs line up;
      // a surplus glyph fails here, a missing one at the final count.
      if (k >= expected.size() || run.glyphs[i] != expected[k]) return std::nullopt;
      if (!baseline) baseline = run.positions[i].y();
      if (run.positions[i].y() != *baseline) return std::nullopt;
    }
  }
  if (k != expected.size()) return std::nullopt;
  return shaped;
}

} // namespace

std::optional<PlainTextFont> PlainTextFont::analyze(const QFont& font) {
  const QRawFont raw = QRawFont::fromFont(font);
  if (!raw.isValid()) return std::nullopt;
  // Kerning or positioning tables could make an advance depend on its neighbours, so having any of
  // them is enough to refuse.
  for (const char* table : {"morx", "mort", "kern", "GPOS"})
    if (!raw.fontTable(table).isEmpty()) return std::nullopt;
  QString printable;
  for (char16_t c = 0x20; c <= 0x7E; ++c) printable.append(QChar(c));
  const QList<quint32> glyphs = raw.glyphIndexesForString(printable);
  // 0x20 to 0x7E is 95 characters, and glyph 0 is the one a font shows for a character it lacks.
  if (glyphs.size() != 95 || std::find(glyphs.begin(), glyphs.end(), 0u) != glyphs.end())
    return std::nullopt;
  const QByteArray gsub = raw.fontTable("GSUB");
  if (!gsub.isEmpty()) {
    std::unordered_set<std::uint16_t> set;
    for (quint32 glyph : glyphs) set.insert(static_cast<std::uint16_t>(glyph));
    const auto verdict = OpenTypeSubstitutionCheck::affectsGlyphs(
        set, std::span(reinterpret_cast<const std::uint8_t*>(gsub.constData()),
                       static_cast<std::size_t>(gsub.size())));
    if (verdict != OpenTypeSubstitutionCheck::Verdict::unaffected) return std::nullopt;
  }
  std::optional<QRawFont> first;
  // Every text must shape to the same font as the first one, which is the font whose advances are
  // stored below.
  const auto check = [&](const QString& text, std::vector<std::uint32_t> expected) {
    auto shaped = shapesOneToOne(text, font, expected);
    if (!shaped) return false;
    if (!first) first = shaped;
    return *first == *shaped;
  };
  for (int i = 0; i < 95; ++i)
    if (!check(printable.mid(i, 1), {glyphs[i]})) return std::nullopt;
  std::vector<std::uint32_t> all(glyphs.begin(), glyphs.end());
  if (!check(printable, all)) return std::nullopt;
  // The ascending text holds neighbours such as "AB"; reversing it tries "BA" and the like as
  // well.
  QString reversed = printable;
  std::reverse(reversed.begin(), reversed.end());
  std::reverse(all.begin(), all.end());
  if (!check(reversed, all)) return std::nullopt;

  PlainTextFont plain;
  // Keeps the font the shaper returned, not raw, so the glyph indexes belong to the font that was
  // checked.
  plain._font = *first;
  const auto advances = first->advancesForGlyphIndexes(glyphs);
  for (int i = 0; i < 95; ++i) {
    // Slot i stands for character 0x20 + i, so "A" (0x41) is at index 33.
    plain._glyphs[static_cast<std::size_t>(i)] = glyphs[i];
    plain._advances[static_cast<std::size_t>(i)] = advances[i].x();
  }
  return plain;
}

} // namespace vantrel::gpu
