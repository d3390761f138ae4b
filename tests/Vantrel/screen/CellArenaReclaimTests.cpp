// Reclaiming attribute and cluster ids: ids no cell refers to are handed out again when a
// table fills, live ids keep their meaning, and a table whose every id is live is not
// rescanned for every refused request.
#include "Vantrel/screen/CellArena.hpp"

#include <gtest/gtest.h>
#include <random>
#include <unordered_map>
#include <vector>

namespace vantrel {
namespace {

using Kind = PackedCell::Kind;
using AColor = Attribute::Color;

Attribute foreground(uint32_t rgb) {
  Attribute attribute;
  attribute.fg = AColor::trueColor(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb));
  return attribute;
}

// A styled rendition of default or palette colours: n picks one of twelve styles (more than
// get a table of their own), then the two colours.
Attribute styledPalette(uint32_t n) {
  static constexpr uint8_t styles[] = {1, 2, 3, 5, 9, 0x11, 0x21, 0x41, 0x81, 6, 0x0C, 0xFF};
  constexpr uint32_t styleCount = std::size(styles);
  const auto colour = [](uint32_t index) {
    return index == 0 ? AColor::defaultColor() : AColor::ansi256(static_cast<uint8_t>(index - 1));
  };
  Attribute attribute;
  attribute.style = CharacterStyle(styles[n % styleCount]);
  attribute.underlineStyle = static_cast<UnderlineStyle>(n % styleCount % 6);
  attribute.fg = colour(n / styleCount % 257);
  attribute.bg = colour(n / styleCount / 257 % 257);
  return attribute;
}

// An arena whose only users are the cells of a fixed-size "screen"; counts its scans.
struct ScreenFixture {
  std::shared_ptr<CellArena> arena;
  std::vector<PackedCell> screen;
  int scans = 0;

  ScreenFixture(int64_t cells, int64_t attributeCapacity = CellArena::standardCapacity,
                int64_t graphemeCapacity = CellArena::standardCapacity)
      : arena(CellArena::make(attributeCapacity, graphemeCapacity)),
        screen(static_cast<size_t>(cells)) {
    arena->setLiveIdentifierMarker([this](CellArena::LiveIdentifiers& live) {
      ++scans;
      live.markCells(screen);
    });
  }
};

// A new true colour in every cell, a million times over a 80x24 screen: every cell shows its
// own colour, the tables stay within their capacity, and scans stay rare.
TEST(CellArenaReclaimTests, MillionDistinctColoursKeepTheirColour) {
  ScreenFixture f(80 * 24);
  constexpr uint32_t total = 1'000'000;
  for (uint32_t n = 0; n < total; ++n) {
    const auto id = f.arena->internAttribute(foreground(n + 1));
    ASSERT_TRUE(id.has_value()) << n;
    f.screen[n % f.screen.size()] = PackedCell::make({.payload = 'x', .attributeId = *id});
  }
  // The cell written last at each position holds that write's colour.
  for (uint32_t n = total - static_cast<uint32_t>(f.screen.size()); n < total; ++n) {
    EXPECT_EQ(f.arena->cellAttribute(f.screen[n % f.screen.size()]), foreground(n + 1)) << n;
  }
  EXPECT_EQ(f.arena->attributeExhaustionCount(), 0u);
  EXPECT_LE(f.arena->attributeCount(), 65536);
  EXPECT_GE(f.scans, 14);
  EXPECT_LE(f.scans, 20); // one per ~63,000 new colours
}

TEST(CellArenaReclaimTests, MillionDistinctClustersKeepTheirText) {
  ScreenFixture f(80 * 24);
  constexpr uint32_t total = 1'000'000;
  auto cluster = [](uint32_t n) {
    // A person, a zero-width joiner and one of many symbols, plus a number tag: all distinct.
    return ScalarList{0x1F9D1, 0x200D, 0x1F300 + n % 0x300, 0xE0030 + n / 0x300 % 10,
                      0xE0030 + n / 0x1E00};
  };
  for (uint32_t n = 0; n < total; ++n) {
    const ScalarList scalars = cluster(n);
    const auto id = f.arena->internGrapheme(scalars);
    ASSERT_TRUE(id.has_value()) << n;
    f.screen[n % f.screen.size()] =
        PackedCell::make({.kind = Kind::cluster, .payload = *id, .width = CellWidth::leadHalf});
  }
  for (uint32_t n = total - static_cast<uint32_t>(f.screen.size()); n < total; ++n) {
    EXPECT_EQ(f.arena->scalars(f.screen[n % f.screen.size()]), cluster(n)) << n;
  }
  EXPECT_EQ(f.arena->graphemeExhaustionCount(), 0u);
  EXPECT_LE(f.arena->graphemeCount(), 65535u);
  EXPECT_LE(f.arena->allocatedGraphemeBlockCount(), 256);
  EXPECT_LE(f.scans, 20);
}

// Every id live: requests are refused as before, and the scan is not repeated for each one.
TEST(CellArenaReclaimTests, FullOfLiveIdsRefusesWithoutRescanningEachTime) {
  ScreenFixture f(70'000);
  for (uint32_t n = 0; n < 65535; ++n) {
    const auto id = f.arena->internAttribute(foreground(n + 1));
    ASSERT_TRUE(id.has_value());
    f.screen[n] = PackedCell::make({.payload = 'x', .attributeId = *id});
  }
  for (uint32_t n = 0; n < 100'000; ++n)
    EXPECT_FALSE(f.arena->internAttribute(foreground(0x800000 + n)));
  EXPECT_EQ(f.arena->attributeExhaustionCount(), 100'000u);
  EXPECT_LE(f.scans, 10);
  // Every live cell still has its colour.
  for (uint32_t n = 0; n < 65535; n += 997)
    EXPECT_EQ(f.arena->cellAttribute(f.screen[n]), foreground(n + 1));

  // Once the cells are gone, the ids come back after enough requests to pay for a scan.
  std::fill(f.screen.begin(), f.screen.end(), PackedCell());
  int refused = 0;
  for (uint32_t n = 0; n < 50'000 && !f.arena->internAttribute(foreground(0x900000 + n)); ++n)
    ++refused;
  EXPECT_LT(refused, 50'000);
  EXPECT_TRUE(f.arena->internAttribute(foreground(0xA00000)));
}

// Cases where a reclamation must keep or must not touch ids that are in no marked cell.
TEST(CellArenaReclaimTests, IdsInFlightSurviveAndBlockersPreventReclaiming) {
  // A cluster packed with a new attribute: the attribute is interned first and in no cell
  // while the full cluster table reclaims.
  {
    ScreenFixture f(4, 8, 1);
    ASSERT_TRUE(f.arena->internGrapheme(ScalarList{'e', 0x301})); // unreferenced: reclaimable
    const auto packed = f.arena->packCharacter(foreground(0x123456), "a\xcc\x88", 0, 0, 0, false);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed->kind(), Kind::cluster);
    f.screen[0] = *packed;
    ASSERT_TRUE(f.arena->internAttribute(foreground(0x654321)));
    EXPECT_EQ(f.arena->cellAttribute(f.screen[0]), foreground(0x123456));
    EXPECT_EQ(f.arena->text(f.screen[0]), "a\xcc\x88");
  }
  // Under a blocker a full table refuses instead of reclaiming.
  {
    ScreenFixture f(4, 2, 1);
    ASSERT_TRUE(f.arena->internAttribute(foreground(1)));
    ASSERT_TRUE(f.arena->internAttribute(foreground(2)));
    {
      CellArena::ReclaimBlocker blocker(*f.arena);
      EXPECT_FALSE(f.arena->internAttribute(foreground(3)));
      EXPECT_EQ(f.scans, 0);
    }
    EXPECT_TRUE(f.arena->internAttribute(foreground(3)));
    EXPECT_EQ(f.scans, 1);
  }
  // Without a marker nothing is reclaimed: the table's behaviour is as before.
  {
    CellArena arena(1, 1);
    ASSERT_TRUE(arena.internAttribute(foreground(1)));
    EXPECT_FALSE(arena.internAttribute(foreground(2)));
    EXPECT_FALSE(arena.reclaim());
  }
}

// Colours named again in the order they came find their ids (enough of them that the table
// outgrows the cache); after a reclamation hands the ids of dropped colours to new ones,
// naming a dropped colour again never finds its old id.
TEST(CellArenaReclaimTests, RepeatedColoursFindTheirIdsAndDroppedOnesDoNot) {
  constexpr uint32_t count = 40'000;
  ScreenFixture f(count);
  std::vector<AttributeId> ids;
  for (uint32_t n = 0; n < count; ++n) {
    ids.push_back(*f.arena->internAttribute(foreground(n + 1)));
    f.screen[n] = PackedCell::make({.payload = 'x', .attributeId = ids.back()});
  }
  for (uint32_t n = 0; n < count; ++n)
    ASSERT_EQ(f.arena->internAttribute(foreground(n + 1)), ids[n]) << n;
  f.screen[1] = f.screen[2] = PackedCell();
  ASSERT_TRUE(f.arena->reclaim());
  for (uint32_t rgb : {0xF00001u, 0xF00002u}) {
    const auto id = f.arena->internAttribute(foreground(rgb));
    ASSERT_TRUE(id);
    EXPECT_TRUE(*id == ids[1] || *id == ids[2]) << rgb; // the freed ids, handed out again
  }
  for (uint32_t rgb : {1u, 2u, 3u, 4u, 0xF00001u, 0xF00002u}) {
    const auto id = f.arena->internAttribute(foreground(rgb));
    ASSERT_TRUE(id) << rgb;
    EXPECT_EQ(f.arena->attribute(*id), foreground(rgb)) << rgb;
  }
  EXPECT_EQ(f.arena->liveAttributeCount(), count + 3); // the default, two new, two again
}

void randomRewritesKeepEveryColourAndItsId(Attribute (*rendition)(uint32_t)) {
  constexpr size_t cells = 60'000;
  ScreenFixture f(cells);
  std::vector<uint32_t> shown(cells, 0); // the colour in each cell, 0 for none
  std::unordered_map<uint32_t, std::pair<AttributeId, int>> onScreen; // id and cell count
  std::mt19937 random(12);
  for (int step = 0; step < 400'000; ++step) {
    const uint32_t rgb = 1 + static_cast<uint32_t>(random() % 150'000);
    const auto id = f.arena->internAttribute(rendition(rgb));
    ASSERT_TRUE(id.has_value()) << step;
    ASSERT_EQ(f.arena->attribute(*id), rendition(rgb)) << step;
    if (const auto found = onScreen.find(rgb); found != onScreen.end()) {
      ASSERT_EQ(*id, found->second.first) << step;
    }
    const size_t cell = random() % cells;
    if (const uint32_t old = shown[cell]; old != 0 && --onScreen[old].second == 0)
      onScreen.erase(old);
    shown[cell] = rgb;
    onScreen.try_emplace(rgb, *id, 0).first->second.second++;
    f.screen[cell] = PackedCell::make({.payload = 'x', .attributeId = *id});
    if (step % 30'011 == 0) {
      ASSERT_TRUE(f.arena->reclaim());
    }
  }
  EXPECT_GT(f.arena->reclaimCount(), 10u);
  for (size_t cell = 0; cell < cells; ++cell) {
    const Attribute expected = shown[cell] == 0 ? Attribute{} : rendition(shown[cell]);
    ASSERT_EQ(f.arena->cellAttribute(f.screen[cell]), expected) << cell;
  }
  for (const auto& [rgb, entry] : onScreen)
    ASSERT_EQ(f.arena->internAttribute(rendition(rgb)), entry.first) << rgb;
}

// Colours drawn at random from a pool larger than the screen, written over random cells of a
// screen big enough that the table outgrows the cache, with reclamations at arbitrary points:
// every id names the colour asked for, and a colour still on the screen keeps its id.
TEST(CellArenaReclaimTests, RandomRewritesKeepEveryColourAndItsId) {
  for (const auto& rendition : {foreground, styledPalette}) {
    SCOPED_TRACE(rendition == foreground ? "true colours" : "styled palette colours");
    randomRewritesKeepEveryColourAndItsId(rendition);
  }
}

// A styled rendition of palette colours is found by its colours alone; once its id is
// reclaimed and handed to another rendition, naming it again gets an id of its own.
TEST(CellArenaReclaimTests, StyledPaletteRenditionsLoseReclaimedIds) {
  Attribute trueColourStyled = foreground(0x102030);
  trueColourStyled.style = CharacterStyle(CharacterStyle::bold);
  const struct {
    const char* name;
    Attribute next; // takes the reclaimed id
    bool asRendition;
  } cases[] = {
      {"the same style", styledPalette(12 * 300), false},
      {"another style", styledPalette(12 * 300 + 1), false},
      {"true colour", trueColourStyled, false},
      {"a colour pair", foreground(0x405060), true},
  };
  const Attribute dropped = styledPalette(12 * 5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f(1);
    const auto intern = [&](const Attribute& attribute, bool asRendition) {
      const InternedAttributeKey key = InternedAttributeKey::make(attribute);
      return asRendition ? f.arena->internRendition(key) : f.arena->internAttributeKey(key);
    };
    const auto old = intern(dropped, false);
    ASSERT_TRUE(old);
    ASSERT_EQ(intern(dropped, false), old);
    ASSERT_TRUE(f.arena->reclaim());
    const auto next = intern(c.next, c.asRendition);
    ASSERT_EQ(next, old); // the only freed id
    f.screen[0] = PackedCell::make({.payload = 'x', .attributeId = *next});
    const auto again = intern(dropped, false);
    ASSERT_TRUE(again);
    EXPECT_NE(again, next);
    EXPECT_EQ(f.arena->attribute(*again), dropped);
    EXPECT_EQ(intern(dropped, false), again);
    EXPECT_EQ(f.arena->cellAttribute(f.screen[0]), c.next);
  }
}

TEST(CellArenaReclaimTests, SnapshotCopiesMadeBeforeAReclamationAreStale) {
  ScreenFixture f(1, 2, 2);
  const auto first = f.arena->internAttribute(foreground(1));
  ASSERT_TRUE(first);
  auto copy = CellArena::makeSnapshotCopy(*f.arena);
  EXPECT_TRUE(CellArena::isCurrentSnapshot(*f.arena, *copy));
  ASSERT_TRUE(f.arena->reclaim());
  ASSERT_TRUE(f.arena->internAttribute(foreground(2)));
  EXPECT_FALSE(CellArena::isCurrentSnapshot(*f.arena, *copy));
  EXPECT_FALSE(CellArena::syncSnapshot(*f.arena, *copy));
  auto fresh = CellArena::makeSnapshotCopy(*f.arena);
  EXPECT_TRUE(CellArena::isCurrentSnapshot(*f.arena, *fresh));

  // A copy made after a reclamation follows an id handed out again since.
  ASSERT_TRUE(f.arena->reclaim());
  auto afterReclaim = CellArena::makeSnapshotCopy(*f.arena);
  const auto reused = f.arena->internAttribute(foreground(3));
  ASSERT_TRUE(reused);
  EXPECT_FALSE(CellArena::isCurrentSnapshot(*f.arena, *afterReclaim));
  ASSERT_TRUE(CellArena::syncSnapshot(*f.arena, *afterReclaim));
  EXPECT_TRUE(CellArena::isCurrentSnapshot(*f.arena, *afterReclaim));
  EXPECT_EQ(afterReclaim->attribute(*reused), foreground(3));
}

// A renderer's copy brought up to date now and then decodes the screen's colour pair, while the
// pairs' own sweep frees ids and hands them out again (no reclamation that would make the copy
// stale).
TEST(CellArenaReclaimTests, SnapshotCopiesFollowColourPairIdsHandedOutAgain) {
  ScreenFixture f(1);
  f.arena->setColourPairMarker(
      [&f](CellArena::ColourPairMarks& marks) { marks.markCells(f.screen); });
  auto copy = CellArena::makeSnapshotCopy(*f.arena);
  int synced = 0;
  for (uint32_t n = 1; n <= 20'000; ++n) {
    Attribute attribute = foreground(n);
    attribute.bg = AColor::trueColor(1, 2, 3);
    const auto id = f.arena->internRendition(InternedAttributeKey::make(attribute));
    ASSERT_TRUE(id) << n;
    f.screen[0] = PackedCell::make({.payload = 'x', .attributeId = *id});
    if (n % 1000 == 0) {
      // As the renderer does: a copy whose log of reused ids was dropped is made again.
      if (CellArena::syncSnapshot(*f.arena, *copy))
        ++synced;
      else
        copy = CellArena::makeSnapshotCopy(*f.arena);
      ASSERT_EQ(copy->cellAttribute(f.screen[0]), attribute) << n;
    }
  }
  EXPECT_GE(synced, 15);
  EXPECT_LT(f.arena->attributeCount(), 20'000); // ids were handed out again
  EXPECT_EQ(f.arena->reclaimCount(), 0u);
}

// Renditions of colours alone get ids outside the table of keys; an arena without the owner's
// marker for them frees those no cell holds when it reclaims, as it does its other ids.
TEST(CellArenaReclaimTests, ColourPairsWithoutTheirMarkerAreFreedByAReclamation) {
  ScreenFixture f(1);
  const auto held = f.arena->internRendition(InternedAttributeKey::make(foreground(1)));
  const auto dropped = f.arena->internRendition(InternedAttributeKey::make(foreground(2)));
  ASSERT_TRUE(held && dropped);
  EXPECT_EQ(f.arena->internRendition(InternedAttributeKey::make(foreground(1))), held);
  f.screen[0] = PackedCell::make({.payload = 'x', .attributeId = *held});
  ASSERT_TRUE(f.arena->reclaim());
  EXPECT_EQ(f.arena->colourPairIdCount(), 1u);
  EXPECT_EQ(f.arena->internRendition(InternedAttributeKey::make(foreground(3))), dropped);
  EXPECT_EQ(f.arena->cellAttribute(f.screen[0]), foreground(1));
  EXPECT_EQ(f.arena->attribute(*dropped), foreground(3));
}

// A pair waiting for a sweep when its marker goes is freed by a reclamation instead; handed out
// again once a marker is back, it waits for a sweep once, so that sweep frees it once and no
// two later pairs share its id.
TEST(CellArenaReclaimTests, ColourPairsFreedWhileTheirMarkerWasGoneAreFreedOnce) {
  ScreenFixture f(2);
  const auto markScreen = [&f](CellArena::ColourPairMarks& marks) { marks.markCells(f.screen); };
  const auto pair = [](uint32_t n) {
    Attribute attribute = foreground(n);
    attribute.bg = AColor::trueColor(9, 8, 7);
    return attribute;
  };
  f.arena->setColourPairMarker(markScreen);
  const auto first = f.arena->internRendition(InternedAttributeKey::make(pair(1)));
  ASSERT_TRUE(first);
  f.arena->setColourPairMarker(nullptr);
  ASSERT_TRUE(f.arena->reclaim());
  EXPECT_EQ(f.arena->colourPairIdCount(), 0u);
  f.arena->setColourPairMarker(markScreen);
  EXPECT_EQ(f.arena->internRendition(InternedAttributeKey::make(pair(2))), first);
  f.screen[0] = PackedCell::make({.payload = 'x', .attributeId = *first});
  // Enough new pairs for sweeps to free and hand out every id many times; the screen holds the
  // last two.
  for (uint32_t n = 3; n <= 20'000; ++n) {
    const auto id = f.arena->internRendition(InternedAttributeKey::make(pair(n)));
    ASSERT_TRUE(id) << n;
    f.screen[1] = f.screen[0];
    f.screen[0] = PackedCell::make({.payload = 'x', .attributeId = *id});
    ASSERT_EQ(f.arena->cellAttribute(f.screen[1]), pair(n - 1)) << n;
  }
  EXPECT_LE(f.arena->colourPairIdCount(), 20'000u);
  EXPECT_EQ(f.scans, 1);
}

// A program that paints with a hundred colour pairs, or a dashboard with a thousand, over and
// over, finds each pair's id again on every pass, even where pairs share a hash: no pass takes a
// new id.
TEST(CellArenaReclaimTests, ColourPairsUsedInTurnKeepTheirIds) {
  const auto scattered = [](uint32_t x) {
    for (int round = 0; round < 2; ++round) {
      x ^= x >> 16;
      x *= 0x45d9f3bu;
    }
    return (x ^ (x >> 16)) & 0xffffff;
  };
  for (const uint32_t palette : {100u, 1000u}) {
    SCOPED_TRACE(palette);
    ScreenFixture f(1);
    std::vector<InternedAttributeKey> pairs;
    for (uint32_t n = 1; n <= palette; ++n) {
      Attribute attribute = foreground(scattered(n));
      const uint32_t bg = scattered(n + 1'000'000);
      attribute.bg = AColor::trueColor(uint8_t(bg >> 16), uint8_t(bg >> 8), uint8_t(bg));
      pairs.push_back(InternedAttributeKey::make(attribute));
    }
    std::vector<std::optional<AttributeId>> first;
    for (const auto& key : pairs) first.push_back(f.arena->internRendition(key));
    for (int pass = 0; pass < 3; ++pass)
      for (size_t k = 0; k < pairs.size(); ++k)
        ASSERT_EQ(f.arena->internRendition(pairs[k]), first[k]) << "pair " << k;
    EXPECT_EQ(f.arena->colourPairIdCount(), pairs.size());
  }
}

// Pairs from a pool larger than the cache, written over a screen at random while sweeps free
// those no cell holds any more: a pair on the screen always gets back the id its cells hold (the
// index keeps every live pair findable as freed ones leave it), and every cell keeps its pair.
TEST(CellArenaReclaimTests, ColourPairsOnTheScreenKeepOneIdWhileOthersAreFreed) {
  constexpr size_t cells = 5'000;
  constexpr uint32_t pool = 60'000;
  ScreenFixture f(cells);
  f.arena->setColourPairMarker(
      [&f](CellArena::ColourPairMarks& marks) { marks.markCells(f.screen); });
  const auto pair = [](uint32_t n) {
    Attribute attribute = foreground(n * 2654435761u & 0xffffff);
    attribute.bg = AColor::ansi256(static_cast<uint8_t>(n));
    return attribute;
  };
  std::vector<uint32_t> shown(cells, 0);
  std::vector<uint32_t> cellsOf(pool + 1, 0); // cells on the screen per pair
  std::vector<AttributeId> idOf(pool + 1, 0); // their id while there are any
  std::mt19937 random(5);
  for (int step = 0; step < 400'000; ++step) {
    const size_t cell = random() % cells;
    const uint32_t n = 1 + random() % pool;
    const auto id = f.arena->internRendition(InternedAttributeKey::make(pair(n)));
    ASSERT_TRUE(id) << step;
    if (cellsOf[n] > 0) {
      ASSERT_EQ(*id, idOf[n]) << "pair " << n << " at step " << step;
    }
    if (shown[cell] != 0) --cellsOf[shown[cell]];
    f.screen[cell] = PackedCell::make({.payload = 'x', .attributeId = *id});
    shown[cell] = n;
    ++cellsOf[n];
    idOf[n] = *id;
  }
  for (size_t k = 0; k < cells; ++k) {
    if (shown[k] != 0) {
      ASSERT_EQ(f.arena->cellAttribute(f.screen[k]), pair(shown[k])) << k;
    }
  }
  // The screen's pairs and those dropped since the last sweep, which waits for four times the
  // cells its marker looks at: far fewer than the pool, so freed pairs left the index.
  EXPECT_LE(f.arena->colourPairIdCount(), 5 * cells + CellArena::reclaimHeadroom);
  EXPECT_EQ(f.arena->reclaimCount(), 0u);
}

// Reclaiming ahead of need: only when few ids are left and a scan is due.
TEST(CellArenaReclaimTests, ReclaimIfLowKeepsHeadroom) {
  ScreenFixture f(1);
  for (uint32_t n = 0; n < 65535 - 100; ++n)
    ASSERT_TRUE(f.arena->internAttribute(foreground(n + 1)));
  EXPECT_EQ(f.scans, 0);
  f.arena->reclaimIfLow();
  EXPECT_EQ(f.scans, 1);
  EXPECT_EQ(f.arena->liveAttributeCount(), 1);
  f.arena->reclaimIfLow(); // plenty free now
  EXPECT_EQ(f.scans, 1);
}

} // namespace
} // namespace vantrel
