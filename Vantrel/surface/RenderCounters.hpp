// What a renderer counts for diagnostics: its frame builds' work, and what a view's GPU surface
// adds about its render thread. One struct for both, so the view's diagnostics show the
// renderer's own names.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::surface {

// What the frame builds did, summed over builds. Statistics are kept only while
// VANTREL_PROFILE_STATS is "1"; otherwise every count stays 0.
struct RendererCounters {
  std::int64_t metricsCacheLookups = 0;
  std::int64_t metricsCacheHits = 0;
  std::int64_t metricsCacheMisses = 0;
  std::int64_t glyphAtlasLookups = 0;
  std::int64_t glyphAtlasHits = 0;
  std::int64_t glyphAtlasMisses = 0;
  std::int64_t permanentEmptyHits = 0;
  std::int64_t fullGlyphCacheMisses = 0;
  std::int64_t rasterizations = 0;
  std::int64_t bitmapRasterizationResults = 0;
  std::int64_t emptyRasterizationResults = 0;
  std::int64_t transientRasterizationFailures = 0;
  std::int64_t glyphBoundsQueries = 0;
  std::int64_t glyphDrawCalls = 0;
  std::int64_t negativeCacheEvictions = 0;
  std::int64_t negativeCacheHighWater = 0;
  std::int64_t rasterFontRegistryLookups = 0;
  std::int64_t rasterFontRegistryHits = 0;
  std::int64_t rasterFontRegistryMisses = 0;
  std::int64_t rasterFontRegistryHighWater = 0;
  std::int64_t rasterFontRegistryTeardowns = 0;
  std::int64_t drawableHitsAvoidedMetricsLookup = 0;
  std::int64_t drawableHitsRequiredMetricsLookup = 0;
  std::int64_t metricsReusedFromDrawableMiss = 0;
  std::int64_t metricsFontRegistryHighWater = 0;
  // Always 0 here: a glyph key holds the font and both scales, so no two identities share one.
  std::int64_t fullIdentityTokensAliasingRasterIdentity = 0;
  std::int64_t fullCacheKeysAliasingRasterGlyphKey = 0;
  std::int64_t grayscaleAtlasGrows = 0;
  std::int64_t colorAtlasGrows = 0;
  std::int64_t grayscaleAtlasResets = 0;
  std::int64_t colorAtlasResets = 0;
  std::int64_t metricsEntryLimitResets = 0;
  std::int64_t metricsFontLimitResets = 0;
  std::int64_t rowsRebuilt = 0;
  std::int64_t atlasInvalidationBuildAttempts = 0; // rebuild passes
  std::int64_t skippedGlyphs = 0;                  // no room in the atlas this frame
  std::int64_t atlasPagesReused = 0;               // a full atlas's least recently used page
  std::int64_t framesSkipped = 0;                  // the previous frame still in flight

  // Sums, except the high-water marks, which keep the larger.
  void add(const RendererCounters& other);
  // Every count by name, in order, for diagnostics.
  std::vector<std::pair<std::string_view, std::int64_t>> fields() const;
  bool operator==(const RendererCounters&) const = default;
};

// What a GPU surface counts for the view's diagnostics since the last reset: its render
// thread's passes and the renderer's frames and work (the work only while profiling
// statistics are on).
struct SurfaceCounters {
  std::int64_t renders = 0; // frames the renderer completed
  std::int64_t renderLoopFrames = 0;
  std::int64_t renderLoopCoalesced = 0;
  RendererCounters renderer;
  bool operator==(const SurfaceCounters&) const = default;
};

} // namespace vantrel::surface
