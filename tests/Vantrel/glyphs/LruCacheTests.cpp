#include "Vantrel/glyphs/LruCache.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vantrel::glyphs {
namespace {

// Each step finds one key in a cache of three; `made` says whether it had to be made, and the
// keys held afterwards, from the most recently used.
TEST(LruCache, EvictsTheLeastRecentlyUsedEntry) {
  struct Step {
    int key;
    bool made;
    std::vector<int> held;
  };
  const Step steps[] = {
      {1, true, {1}},        {2, true, {2, 1}},    {3, true, {3, 2, 1}},
      {1, false, {1, 3, 2}}, // a hit moves to the front
      {4, true, {4, 1, 3}},  // 2, used least recently, goes
      {3, false, {3, 4, 1}}, {5, true, {5, 3, 4}}, {1, true, {1, 5, 3}},
  };
  LruCache<int, std::string> cache(3);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    bool made = false;
    const std::string& value = cache.find(step.key, [&] {
      made = true;
      return std::to_string(step.key);
    });
    EXPECT_EQ(value, std::to_string(step.key));
    EXPECT_EQ(made, step.made);
    std::vector<int> held;
    for (int key = 1; key <= 5; ++key)
      if (cache.contains(key)) held.push_back(key);
    std::vector<int> expected = step.held;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(held, expected);
  }
  EXPECT_EQ(cache.evictions(), 3u);
}

TEST(LruCache, AReferenceOutlivesLaterFindsUntilItsEntryGoes) {
  LruCache<int, std::string> cache(2);
  const std::string& first = cache.find(1, [] { return std::string(100, 'a'); });
  cache.find(2, [] { return std::string("b"); });
  cache.find(1, [] { return std::string(); }); // used again: 2 goes next
  cache.find(3, [] { return std::string("c"); });
  EXPECT_EQ(first, std::string(100, 'a'));
  cache.eraseIf([](int key) { return key == 3; });
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(1));
}

// An owner that must release what an entry holds (a GPU buffer) learns of each eviction, and
// can drop entries by their value.
TEST(LruCache, HandsEvictedEntriesToTheirOwnerAndErasesByValue) {
  LruCache<int, int> cache(2);
  std::vector<std::pair<int, int>> released;
  const auto release = [&](const int& key, int& value) { released.emplace_back(key, value); };
  cache.put(1, 10, release);
  cache.put(2, 20, release);
  EXPECT_EQ(cache.put(1, 11, release), 11); // replaced in place, now the most recent
  cache.put(3, 30, release);
  EXPECT_EQ(released, (std::vector<std::pair<int, int>>{{2, 20}}));
  ASSERT_NE(cache.get(1), nullptr);
  EXPECT_EQ(*cache.get(1), 11);
  EXPECT_EQ(cache.get(2), nullptr);
  cache.eraseIf([](const int&, int& value) { return value == 30; });
  EXPECT_FALSE(cache.contains(3));
  EXPECT_EQ(cache.size(), 1u);
}

} // namespace
} // namespace vantrel::glyphs
