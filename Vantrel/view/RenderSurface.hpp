// The GPU surface a terminal view can draw on instead of its own CPU painting. The view knows
// only this interface; the renderer's library provides the surfaces and is installed by a host
// that wants GPU drawing (the view library cannot depend on the renderer, which uses the view).
#pragma once

#include <QImage>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

class QWidget;

namespace vantrel {

class TerminalView;

namespace view {

// What a GPU surface counts for the view's diagnostics since the last reset: its render
// thread's passes and the renderer's frames and work (the work only while profiling
// statistics are on). The high-water marks are maxima, the rest counts.
struct SurfaceCounters {
  std::int64_t renders = 0; // frames the renderer completed
  std::int64_t renderLoopFrames = 0;
  std::int64_t renderLoopCoalesced = 0;
  std::int64_t metricsCacheLookups = 0;
  std::int64_t metricsCacheHits = 0;
  std::int64_t metricsCacheMisses = 0;
  std::int64_t glyphAtlasLookups = 0;
  std::int64_t glyphAtlasHits = 0;
  std::int64_t glyphAtlasMisses = 0;
  std::int64_t permanentEmptyGlyphHits = 0;
  std::int64_t fullGlyphCacheMisses = 0;
  std::int64_t glyphRasterizations = 0;
  std::int64_t bitmapRasterizationResults = 0;
  std::int64_t emptyRasterizationResults = 0;
  std::int64_t transientRasterizationFailures = 0;
  std::int64_t glyphBoundsQueries = 0;
  std::int64_t glyphDrawCalls = 0;
  std::int64_t negativeGlyphCacheEvictions = 0;
  std::int64_t negativeGlyphCacheHighWater = 0;
  std::int64_t rasterFontRegistryLookups = 0;
  std::int64_t rasterFontRegistryHits = 0;
  std::int64_t rasterFontRegistryMisses = 0;
  std::int64_t rasterFontRegistryHighWater = 0;
  std::int64_t rasterFontRegistryTeardowns = 0;
  std::int64_t drawableHitsAvoidedMetricsLookup = 0;
  std::int64_t drawableHitsRequiredMetricsLookup = 0;
  std::int64_t metricsReusedFromDrawableMiss = 0;
  std::int64_t metricsFontRegistryHighWater = 0;
  std::int64_t fullIdentityTokensAliasingRasterIdentity = 0;
  std::int64_t fullCacheKeysAliasingRasterGlyphKey = 0;
  std::int64_t grayscaleAtlasGrows = 0;
  std::int64_t colorAtlasGrows = 0;
  std::int64_t grayscaleAtlasResets = 0;
  std::int64_t colorAtlasResets = 0;
  std::int64_t metricsEntryLimitResets = 0;
  std::int64_t metricsFontLimitResets = 0;
  std::int64_t metalRowsRebuilt = 0;
  std::int64_t atlasInvalidationBuildAttempts = 0;
  bool operator==(const SurfaceCounters&) const = default;
};

// How a GPU renderer keeps its rows' draw data: each row in a buffer of its own, uploaded once,
// or every row joined into the frame's buffers.
enum class MetalBufferingMode : std::uint8_t { perRowPersistent, perFrameAggregated };

class RenderSurface {
public:
  virtual ~RenderSurface() = default;
  // The child widget the frames appear in; the view owns its place and size.
  virtual QWidget* widget() = 0;
  virtual void requestDisplay() = 0;
  // Draws the current state at once; false when no frame came out.
  virtual bool drawNow() = 0;
  // Takes the renderer from the view's render owner; false while its frame stays in flight.
  virtual bool unbind() = 0;
  // A surface with a running render thread takes the view's frames: the view puts its state in
  // the render mailbox and calls renderOnThread instead of preparing the frame itself.
  virtual bool isUsingRenderThread() const { return false; }
  virtual void renderOnThread() {}
  // The scale the render thread's frames are drawn at instead of the view's own.
  virtual void setScaleOverride(std::optional<double> scale) { (void)scale; }
  virtual SurfaceCounters counters() const { return {}; }
  virtual void resetCounters() {}
};

enum class SurfaceError { deviceUnavailable, rendererBusy, setUpFailed };

struct SurfaceComparison {
  std::int64_t differingPixels = 0;
  std::int64_t totalPixels = 0;
  std::int64_t nonUniformPixels = 0;
  std::optional<std::string> unavailableReason;
  bool matches() const {
    return !unavailableReason && differingPixels == 0 && nonUniformPixels > 0;
  }
};

class RenderSurfaceProvider {
public:
  virtual ~RenderSurfaceProvider() = default;
  virtual std::variant<std::unique_ptr<RenderSurface>, SurfaceError>
  makeSurface(TerminalView& view) = 0;
  virtual SurfaceComparison compareSurfaces(int width, int height) = 0;
};

} // namespace view
} // namespace vantrel
