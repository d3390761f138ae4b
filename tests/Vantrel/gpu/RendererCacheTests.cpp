// The renderer's bounded caches, its buffer recycling and its signpost switch, without GL.
#include "Vantrel/gpu/GlBufferPool.hpp"
#include "Vantrel/gpu/GlyphCaches.hpp"
#include "Vantrel/gpu/GpuSignpost.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace vantrel::gpu {
namespace {

// Zero stays zero, and any other length rounds up to a power of two, at least 4096. A length that
// is already a power keeps its size, so 16384 stays while 16385 becomes 32768; 200 * 48 = 9600
// becomes 16384.
TEST(BufferSizeClass, PowersOfTwoFromFourKilobytes) {
  struct Case {
    std::size_t length;
    std::size_t size;
  };
  const Case cases[] = {
      {0, 0},           {1, 4096},
      {100 * 32, 4096}, {128 * 32, 4096},
      {4097, 8192},     {200 * 48, 16384},
      {16384, 16384},   {16385, 32768},
      {65536, 65536},   {1'000'000, 1 << 20},
  };
  for (const Case& c : cases) EXPECT_EQ(bufferSizeClass(c.length), c.size) << c.length;
}

TEST(BufferRecycler, KeepsFourFreeBuffersPerSizeOnceTheirBatchCompletes) {
  BufferRecycler recycler;
  EXPECT_FALSE(recycler.take(4096));
  // An empty batch gets no id, so there would be nothing to complete later.
  EXPECT_FALSE(recycler.registerBatch({}));

  std::vector<PooledBuffer> frame;
  // Six buffers of one size are two more than the recycler keeps; the single 8192 buffer shows
  // that the limit counts each size separately.
  for (unsigned name = 1; name <= 6; ++name) frame.push_back({name, 4096});
  frame.push_back({7, 8192});
  const auto batch = recycler.registerBatch(frame);
  ASSERT_TRUE(batch);
  // In flight: nothing is free yet.
  EXPECT_FALSE(recycler.take(4096));
  EXPECT_EQ(recycler.pendingBatchCount(), 1u);

  recycler.completeBatch(*batch + 100); // unknown: nothing happens
  EXPECT_EQ(recycler.pendingBatchCount(), 1u);
  recycler.completeBatch(*batch);
  EXPECT_EQ(recycler.pendingBatchCount(), 0u);
  EXPECT_EQ(recycler.availableCount(4096), BufferRecycler::maxBuffersPerSize);
  EXPECT_EQ(recycler.availableCount(8192), 1u);
  // Buffers 1 to 4 fill the free list, so 5 and 6 are handed back by name for the caller to
  // dispose of. Taking that list also empties it.
  EXPECT_EQ(recycler.takeReleased(), (std::vector<unsigned>{5, 6}));
  EXPECT_TRUE(recycler.takeReleased().empty());
  // A repeated completion must not list the same buffers as free twice, or two users could be
  // given one buffer.
  recycler.completeBatch(*batch); // twice: nothing happens
  EXPECT_EQ(recycler.availableCount(4096), BufferRecycler::maxBuffersPerSize);

  // The last one freed is the first one taken, and ids keep counting.
  EXPECT_EQ(recycler.take(4096), (PooledBuffer{4, 4096}));
  const auto next = recycler.registerBatch({{4, 4096}});
  ASSERT_TRUE(next);
  EXPECT_GT(*next, *batch);
  // Takes free and in-flight buffers alike: 1, 2, 3 and 7 are free, and 4 is still in the
  // uncompleted batch. 5 and 6 left earlier through takeReleased. The sort keeps the check
  // independent of order.
  std::vector<unsigned> all = recycler.takeAll();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<unsigned>{1, 2, 3, 4, 7}));
}

TEST(PermanentEmptyGlyphCache, EmptiesWholeWhenFullAndCountsRounds) {
  PermanentEmptyGlyphCache<std::uint64_t> cache;
  cache.removeAll(); // already empty: no round
  EXPECT_EQ(cache.evictionCount(), 0);
  for (std::uint64_t key = 0; key < 4096; ++key) cache.insert(key);
  cache.insert(17); // known: nothing changes
  EXPECT_EQ(cache.size(), 4096u);
  EXPECT_EQ(cache.evictionCount(), 0);

  // The 4097th distinct key clears the 4096 held and is then stored alone, while the high-water
  // mark keeps the old peak.
  cache.insert(4096);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(4096));
  EXPECT_FALSE(cache.contains(17));
  EXPECT_EQ(cache.evictionCount(), 1);
  EXPECT_EQ(cache.highWaterCount(), 4096);

  cache.removeAll();
  EXPECT_EQ(cache.evictionCount(), 2);
  EXPECT_FALSE(cache.contains(4096));
}

TEST(GlyphMetricsCache, MeasuresOnceAndResolvesStaleFontsAfterADrop) {
  // Room for three measured values and two fonts.
  GlyphMetricsCache cache(3, 2);
  int measured = 0;
  const auto measure = [&] {
    ++measured;
    return GlyphMetrics{1, -2, 5, 7, 8};
  };
  GlyphMetricsFont a = cache.fontToken(10);
  EXPECT_EQ(cache.fontToken(10).token, a.token);
  auto [first, hit] = cache.metrics(a, 65, measure);
  EXPECT_FALSE(hit);
  EXPECT_EQ(first, (GlyphMetrics{1, -2, 5, 7, 8}));
  EXPECT_TRUE(cache.metrics(a, 65, measure).second);
  EXPECT_EQ(measured, 1);

  // A third font drops everything: the old holder gets a new token on its next lookup.
  cache.fontToken(11);
  // Read after font 11, which still fits, so the single step up comes from font 12 alone.
  const std::uint64_t generation = cache.generation();
  cache.fontToken(12);
  EXPECT_EQ(cache.lastDiscardReason(), GlyphMetricsDiscardReason::fontLimit);
  EXPECT_EQ(cache.generation(), generation + 1);
  const std::uint32_t oldToken = a.token;
  // The lookup sees that the generation in `a` is stale, registers font 10 again, updates `a` in
  // place and measures anew.
  EXPECT_FALSE(cache.metrics(a, 65, measure).second);
  EXPECT_GT(a.token, oldToken);
  EXPECT_EQ(a.generation, cache.generation());
  EXPECT_EQ(measured, 2);
  EXPECT_EQ(cache.fontRegistryHighWater(), 2);

  // A full value map drops everything too; the glyph is still stored, under the new token.
  cache.metrics(a, 66, measure);
  cache.metrics(a, 67, measure);
  // Glyphs 65, 66 and 67 fill the three places, so 68 forces the drop and is left as the only
  // entry.
  cache.metrics(a, 68, measure);
  EXPECT_EQ(cache.lastDiscardReason(), GlyphMetricsDiscardReason::entryLimit);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.metrics(a, 68, measure).second);
}

// The whole string must match: "01" and " 1" stay off although a number parser would read both as
// one, and a null value is off too.
TEST(GpuSignpost, OnlyExactlyOneTurnsThemOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true}, {"true", false}, {"01", false},
                        {"", false}, {" 1", false},   {nullptr, false}};
  for (const Case& c : cases)
    EXPECT_EQ(GpuSignpost::switchEnables(c.value), c.on) << (c.value ? c.value : "(unset)");
}

} // namespace
} // namespace vantrel::gpu
