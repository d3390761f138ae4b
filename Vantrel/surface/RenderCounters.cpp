/*
 * Merges and lists the counters through one table of names and member pointers, so add and fields
 * cover the same members in the same order. A new counter needs an entry in that table, and one
 * that records a peak must also be named in isHighWater, or add will sum it.
 */
#include "Vantrel/surface/RenderCounters.hpp"

#include <algorithm>
#include <array>

namespace vantrel::surface {

namespace {

using CounterField = std::pair<std::string_view, std::int64_t RendererCounters::*>;

// The name shown in diagnostics is the member's own spelling, so renaming a member renames its
// output.
#define VANTREL_COUNTER(name) CounterField(#name, &RendererCounters::name)
constexpr std::array counterFields{
    VANTREL_COUNTER(metricsCacheLookups),
    VANTREL_COUNTER(metricsCacheHits),
    VANTREL_COUNTER(metricsCacheMisses),
    VANTREL_COUNTER(glyphAtlasLookups),
    VANTREL_COUNTER(glyphAtlasHits),
    VANTREL_COUNTER(glyphAtlasMisses),
    VANTREL_COUNTER(permanentEmptyHits),
    VANTREL_COUNTER(fullGlyphCacheMisses),
    VANTREL_COUNTER(rasterizations),
    VANTREL_COUNTER(bitmapRasterizationResults),
    VANTREL_COUNTER(emptyRasterizationResults),
    VANTREL_COUNTER(transientRasterizationFailures),
    VANTREL_COUNTER(glyphBoundsQueries),
    VANTREL_COUNTER(glyphDrawCalls),
    VANTREL_COUNTER(negativeCacheEvictions),
    VANTREL_COUNTER(negativeCacheHighWater),
    VANTREL_COUNTER(rasterFontRegistryLookups),
    VANTREL_COUNTER(rasterFontRegistryHits),
    VANTREL_COUNTER(rasterFontRegistryMisses),
    VANTREL_COUNTER(rasterFontRegistryHighWater),
    VANTREL_COUNTER(rasterFontRegistryTeardowns),
    VANTREL_COUNTER(drawableHitsAvoidedMetricsLookup),
    VANTREL_COUNTER(drawableHitsRequiredMetricsLookup),
    VANTREL_COUNTER(metricsReusedFromDrawableMiss),
    VANTREL_COUNTER(metricsFontRegistryHighWater),
    VANTREL_COUNTER(fullIdentityTokensAliasingRasterIdentity),
    VANTREL_COUNTER(fullCacheKeysAliasingRasterGlyphKey),
    VANTREL_COUNTER(grayscaleAtlasGrows),
    VANTREL_COUNTER(colorAtlasGrows),
    VANTREL_COUNTER(grayscaleAtlasResets),
    VANTREL_COUNTER(colorAtlasResets),
    VANTREL_COUNTER(metricsEntryLimitResets),
    VANTREL_COUNTER(metricsFontLimitResets),
    VANTREL_COUNTER(rowsRebuilt),
    VANTREL_COUNTER(atlasInvalidationBuildAttempts),
    VANTREL_COUNTER(skippedGlyphs),
    VANTREL_COUNTER(atlasPagesReused),
    VANTREL_COUNTER(framesSkipped),
};
#undef VANTREL_COUNTER
// Each entry stands for one 64-bit member, so a member added without an entry stops the build.
// Only the totals are compared; listing each member exactly once is up to whoever edits the table.
static_assert(counterFields.size() * sizeof(std::int64_t) == sizeof(RendererCounters));

// These hold peaks, for which a sum would be a level that neither side reached.
bool isHighWater(std::int64_t RendererCounters::*field) {
  return field == &RendererCounters::negativeCacheHighWater ||
         field == &RendererCounters::rasterFontRegistryHighWater ||
         field == &RendererCounters::metricsFontRegistryHighWater;
}

} // namespace

void RendererCounters::add(const RendererCounters& other) {
  // With 3 and 4 lookups the result is 7, while high-water marks of 5 and 8 give 8.
  for (const auto& [name, field] : counterFields)
    this->*field =
        isHighWater(field) ? std::max(this->*field, other.*field) : this->*field + other.*field;
}

std::vector<std::pair<std::string_view, std::int64_t>> RendererCounters::fields() const {
  std::vector<std::pair<std::string_view, std::int64_t>> out;
  out.reserve(counterFields.size());
  // The names view string literals and stay valid after this object is gone; the values are copies
  // from the time of the call.
  for (const auto& [name, field] : counterFields) out.emplace_back(name, this->*field);
  return out;
}

} // namespace vantrel::surface
