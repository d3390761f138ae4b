// Bounded caches of the glyph path: glyphs known to draw nothing, and measured glyph metrics.
// Each is dropped whole when full, never entry by entry, so every operation stays a hash
// lookup with no bookkeeping.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vantrel::gpu {

// Glyphs whose ink or bitmap is empty: remembered so they are never rasterized again, and
// kept across atlas resets (they own no atlas room).
template <typename Key, typename Hash = std::hash<Key>> class PermanentEmptyGlyphCache {
public:
  static constexpr std::size_t maxEntries = 4096;

  PermanentEmptyGlyphCache() { _values.reserve(1024); }

  bool contains(const Key& key) const { return _values.contains(key); }
  void insert(const Key& key) {
    if (_values.contains(key)) return;
    if (_values.size() >= maxEntries) {
      _values.clear();
      ++_evictionCount;
    }
    _values.insert(key);
    _highWaterCount = std::max<std::int64_t>(_highWaterCount, std::ssize(_values));
  }
  void removeAll() {
    if (_values.empty()) return;
    _values.clear();
    ++_evictionCount;
  }
  std::size_t size() const { return _values.size(); }
  // Times the set was emptied (full, or dropped with the glyph caches).
  std::int64_t evictionCount() const { return _evictionCount; }
  std::int64_t highWaterCount() const { return _highWaterCount; }

private:
  std::unordered_set<Key, Hash> _values;
  std::int64_t _evictionCount = 0;
  std::int64_t _highWaterCount = 0;
};

// A glyph's ink box in font pixels (x, y of its lower-left corner, y up) and its advance.
struct GlyphMetrics {
  double inkX = 0;
  double inkY = 0;
  double inkWidth = 0;
  double inkHeight = 0;
  double horizontalAdvance = 0;
  bool operator==(const GlyphMetrics&) const = default;
};

enum class GlyphMetricsDiscardReason : std::uint8_t { entryLimit, fontLimit };

// A font as the metrics cache knows it. A holder keeps it between lookups; when the cache was
// dropped since (its generation moved on), the next lookup gives the font a new token.
struct GlyphMetricsFont {
  std::uint32_t token = 0;
  std::uint32_t font = 0; // the caller's identity of the font (its raster token)
  std::uint64_t generation = 0;
};

// Metrics by (font token, glyph). Font tokens are never given twice, so a holder of a stale
// token can never read another font's metrics.
class GlyphMetricsCache {
public:
  explicit GlyphMetricsCache(std::size_t maxEntries = 65536, std::size_t maxFonts = 1024)
      : _maxEntries(std::max<std::size_t>(maxEntries, 1)),
        _maxFonts(std::max<std::size_t>(maxFonts, 1)) {
    _values.reserve(std::min<std::size_t>(_maxEntries, 4096));
    _tokens.reserve(std::min<std::size_t>(_maxFonts, 64));
  }

  GlyphMetricsFont fontToken(std::uint32_t font) {
    if (auto it = _tokens.find(font); it != _tokens.end()) return {it->second, font, _generation};
    if (_tokens.size() >= _maxFonts) discardAll(GlyphMetricsDiscardReason::fontLimit);
    const std::uint32_t token = _nextToken++;
    _tokens.emplace(font, token);
    _fontRegistryHighWater = std::max<std::int64_t>(_fontRegistryHighWater, std::ssize(_tokens));
    return {token, font, _generation};
  }

  // The glyph's metrics and whether they were known; `measure` runs on a miss.
  template <typename Measure>
  std::pair<GlyphMetrics, bool> metrics(GlyphMetricsFont& font, std::uint32_t glyph,
                                        Measure&& measure) {
    if (font.generation != _generation) font = fontToken(font.font);
    if (auto it = _values.find(key(font.token, glyph)); it != _values.end())
      return {it->second, true};
    const GlyphMetrics measured = measure();
    if (_values.size() >= _maxEntries) {
      discardAll(GlyphMetricsDiscardReason::entryLimit);
      font = fontToken(font.font);
    }
    _values.emplace(key(font.token, glyph), measured);
    return {measured, false};
  }

  void discardAll(GlyphMetricsDiscardReason reason) {
    _values.clear();
    _tokens.clear();
    ++_generation;
    _lastDiscardReason = reason;
  }

  std::uint64_t generation() const { return _generation; }
  std::optional<GlyphMetricsDiscardReason> lastDiscardReason() const { return _lastDiscardReason; }
  std::int64_t fontRegistryHighWater() const { return _fontRegistryHighWater; }
  std::size_t size() const { return _values.size(); }
  std::size_t fontCount() const { return _tokens.size(); }

private:
  static std::uint64_t key(std::uint32_t token, std::uint32_t glyph) {
    return static_cast<std::uint64_t>(token) | static_cast<std::uint64_t>(glyph) << 32;
  }

  std::size_t _maxEntries;
  std::size_t _maxFonts;
  std::unordered_map<std::uint64_t, GlyphMetrics> _values;
  std::unordered_map<std::uint32_t, std::uint32_t> _tokens;
  std::uint32_t _nextToken = 1;
  std::uint64_t _generation = 1;
  std::int64_t _fontRegistryHighWater = 0;
  std::optional<GlyphMetricsDiscardReason> _lastDiscardReason;
};

} // namespace vantrel::gpu
