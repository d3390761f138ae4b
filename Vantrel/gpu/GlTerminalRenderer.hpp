// Draws prepared terminal snapshots with OpenGL 3.3 core: cell backgrounds, glyphs from a
// grayscale and a colour atlas, the procedurally drawn cells, decorations and the cursor, one
// frame in flight. Rows are prepared once (text shaped and fitted exactly as the CPU path does)
// and reused from the row cache until their content, selection or links change; every
// procedural shape is drawn once per size into the grayscale atlas.
//
// A renderer draws on one thread at a time (the render thread, or the main thread for
// immediate draws), each with its own context in the share group of the context it was made
// with, current while it draws. Completion is waited for on a thread of its own.
#pragma once

#include "Vantrel/frame/FrameServices.hpp"
#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "Vantrel/glyphs/CellBackgrounds.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/glyphs/CellText.hpp"
#include "Vantrel/glyphs/DecorationGeometry.hpp"
#include "Vantrel/glyphs/LruCache.hpp"
#include "Vantrel/gpu/CursorBlink.hpp"
#include "Vantrel/gpu/GlBufferPool.hpp"
#include "Vantrel/gpu/GlImageLayers.hpp"
#include "Vantrel/gpu/GlShaderSources.hpp"
#include "Vantrel/gpu/GlyphAtlas.hpp"
#include "Vantrel/gpu/GlyphCaches.hpp"
#include "Vantrel/gpu/GlyphRasterizer.hpp"
#include "Vantrel/gpu/GpuError.hpp"
#include "Vantrel/gpu/PlainTextFont.hpp"
#include "Vantrel/surface/RenderCounters.hpp"
#include "Vantrel/text/SnapshotTextBuilder.hpp"

#include <QFont>
#include <QImage>
#include <QRawFont>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

class QOpenGLContext;
class QOpenGLExtraFunctions;

namespace vantrel::glyphs {
class QtFontService;
}

namespace vantrel::gpu {

using surface::RendererCounters;

// A textured cell: position and size in pixels (y up), texture origin and size in atlas
// pixels, tint (premultiplied for the text fragments).
struct TexturedCell {
  float position[2];
  float size[2];
  float texOrigin[2];
  float texSize[2];
  float color[4];
};
static_assert(sizeof(TexturedCell) == 48);

// Text blended in gamma space needs the background it is drawn over.
struct GammaTexturedCell {
  TexturedCell cell;
  float background[4];
};
static_assert(sizeof(GammaTexturedCell) == 64);

struct ColorCell {
  float position[2];
  float size[2];
  float color[4];
};
static_assert(sizeof(ColorCell) == 32);

struct ColorVertex {
  float position[2];
  float texPixel[2];
  float color[4];
};

// perRowPersistent: each cached row keeps its records in a buffer of its own, uploaded once
// and drawn at the row's place; perFrameAggregated: every row's records are joined and
// uploaded each frame.
enum class BufferingMode : std::uint8_t { perFrameAggregated, perRowPersistent };

// One row drawn from its own buffer: its layers one after the other (backgrounds, gray, gamma,
// colour), with the row's top edge at originY (y up).
struct RowDraw {
  unsigned buffer = 0;
  float originY = 0;
  std::array<int, 4> counts{};
  std::array<std::size_t, 4> offsets{};
  bool transient = false; // a row the cache does not keep: its buffer goes after the frame
};

// What one frame draws, by layer.
struct DrawData {
  std::vector<RowDraw> rows; // perRowPersistent
  std::vector<ColorCell> backgrounds;
  std::vector<TexturedCell> grayGlyphs; // procedural cells, text and decorations, in row order
  std::vector<GammaTexturedCell> gammaGlyphs; // text of unhinted fonts, after the gray layer
  std::vector<TexturedCell> colorGlyphs;
  std::vector<ColorVertex> cursorColorVertices;
  std::vector<ColorVertex> cursorGlyphVerticesGray;
  std::vector<ColorVertex> cursorGlyphVerticesColor;
  bool replaceBackgrounds = false; // translucent views: the cell colour replaces the fill
  ImageDraws images;
};

// The frame's geometry and the settings that are the view's rather than the snapshot's.
struct RenderFrame {
  double scale = 1;
  glyphs::CellSize cell;
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool antiAliasBlocks = false;
  bool fontSmoothing = true;
  SrgbColor defaultDecorationColor{1, 1, 1, 1};
  bool cursorHasFocus = true;
};

// Where frames bound to a render owner go: the surface hands out the framebuffer of its next
// frame with the frame's geometry, its context current on the calling thread.
struct GlDrawable {
  unsigned framebuffer = 0;
  RenderFrame frame;
  std::function<void()> present; // after the frame is committed; may be empty
};

class GlRenderSurface {
public:
  virtual ~GlRenderSurface() = default;
  // Nothing while the surface has nowhere to draw; it then calls the renderer's redraw
  // callback once it has (a skipped frame with none in flight has no completion to wait for).
  virtual std::optional<GlDrawable> nextDrawable() = 0;
};

class GlFrameCompletion;

class GlTerminalRenderer final : public FrameRenderer {
public:
  static constexpr std::size_t rowCacheLimit = 4096;
  static constexpr std::size_t glyphCacheLimit = 65536;
  static constexpr std::size_t customGlyphCacheLimit = 4096;
  static constexpr std::size_t shapeCacheLimit = 2048;
  static constexpr std::size_t fontCacheLimit = 256;
  static constexpr int maxRebuildPasses = 5;
  static constexpr std::size_t plainFontCacheLimit = 32;
  static constexpr std::size_t rasterFontLimit = 4096;

  // The context must be current on the calling thread and stay current while drawing.
  // sources: other GLSL than the embedded files (tests of the set-up's errors).
  static std::variant<std::unique_ptr<GlTerminalRenderer>, GpuError>
  create(QOpenGLContext& context, const std::vector<ShaderSource>* sources = nullptr);
  ~GlTerminalRenderer() override;
  GlTerminalRenderer(const GlTerminalRenderer&) = delete;
  GlTerminalRenderer& operator=(const GlTerminalRenderer&) = delete;

  // Draws one frame into the framebuffer (0 for the surface's own). Skipped, with a redraw
  // pending, while the previous frame is still on the GPU.
  void draw(const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
            const RenderFrame& frame, unsigned framebuffer);
  // Waits for the frame in flight; true when none is left.
  bool waitForCompletion();

  // A render owner's renderer: draws the prepared snapshot to the surface's next drawable.
  void setSurface(std::shared_ptr<GlRenderSurface> surface);
  void draw() override;
  bool waitForFrameInFlight(std::chrono::nanoseconds timeout) override;
  std::int64_t completedRenderCount() const override;
  // Called once for every completed frame, on the completion thread.
  void setFramePresentedHook(std::function<void()> hook);
  // Diagnostics: completions wait while paused. False without a completion thread.
  bool pauseCompletions(bool paused);
  bool hasCompletionThread() const { return _completion != nullptr; }

  // Diagnostics switches, set before frames are drawn (the surface comparison, tests).
  // Waiting: draw returns only once the GPU has finished the frame it committed.
  void setWaitForCompletionAfterCommit(bool on) { _waitAfterCommit = on; }
  // Capturing: the last committed frame's pixels (premultiplied RGBA, top row first) and a
  // copy of its draw data are kept.
  void setCapturesRenderedImage(bool on) { _capturesImage = on; }
  void setCapturesDrawData(bool on) { _capturesDrawData = on; }
  QImage lastRenderedImage() const;
  std::optional<DrawData> lastDrawData() const;
  // Called with the geometry of every frame that is drawn, on the drawing thread (tests).
  void setFrameHook(std::function<void(const RenderFrame&)> hook);

  // The draw data of a frame without drawing it (tests and diagnostics).
  DrawData buildDrawData(const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
                         const RenderFrame& frame);

  RedrawState& redrawState() { return *_redraw; }
  // Main thread: the caret's blink timer.
  CursorBlinkController& cursorBlinkController() { return *_blink; }
  // Every frame, from the drawing thread: whether its cursor blinks. A change reaches the
  // blink controller through a task on the main thread.
  void updateCursorBlinkWanted(bool wanted);
  // The totals of every build since the last reset.
  RendererCounters counters() const;
  // Zeroes the totals and the completed-frame count; a build running meanwhile adds nothing.
  void resetProfileCounters();
  const GlImageLayers& imageLayers() const { return _imageLayers; }
  const GlyphAtlas& grayscaleAtlas() const { return _gray; }
  const GlyphAtlas& colorAtlas() const { return _color; }
  double textGamma() const { return _textGamma; }
  std::size_t rowCacheCount() const { return _rowCache.size(); }
  std::size_t scaledFontCount() const { return _scaledFonts.size(); }
  const BufferPool& bufferPool() const { return _pool; }
  void setBufferingMode(BufferingMode mode);
  BufferingMode bufferingMode() const { return _bufferingMode; }
  // The token a rasterized font's glyphs are cached under. Tokens are never reused: when the
  // registry is full it is emptied and counting goes on.
  std::uint32_t rasterFontToken(const QRawFont& font);
  std::size_t rasterFontCount() const { return _rasterFontCount; }
  // Plain cells skip the shaper when their font passes the analysis.
  void setPlainTextEnabled(bool on) {
    if (_plainTextEnabled != on) _shapes.clear();
    _plainTextEnabled = on;
  }
  std::int64_t plainCellsShaped() const { return _plainCellsShaped; }

private:
  struct Gl;
  struct GlyphEntry {
    enum class Where : std::uint8_t { none, gray, color };
    Where where = Where::none;
    AtlasRegion region;
    int left = 0;
    int top = 0;
    bool gamma = false;
  };
  struct GlyphKey {
    std::uint32_t font = 0;
    std::uint32_t glyph = 0;
    double sx = 1;
    double sy = 1;
    bool operator==(const GlyphKey&) const = default;
  };
  struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& key) const;
  };
  struct ShapedRun : glyphs::ShapedRun {
    std::uint32_t token = 0;
    mutable std::optional<GlyphMetricsFont> metrics; // filled on first need
  };
  struct Shaped {
    std::vector<ShapedRun> runs;
    double advance = 0;        // how far the runs move the pen
    bool loneFallback = false; // one glyph, from a fallback font
  };
  // Rows in device pixels, y down from the row's top edge; texture rows as stored.
  struct RowQuad {
    float x, y, w, h;
    float tu, tv, tw, th; // texture at the top-left corner, and its extent along x and y
    SrgbColor color;
    SrgbColor background; // gamma-blended text only
  };
  struct RowRect {
    float x, y, w, h;
    SrgbColor color;
  };
  struct PreparedRow {
    std::vector<RowRect> backgrounds;
    std::vector<RowQuad> gray;
    std::vector<RowQuad> gammaGray;
    std::vector<RowQuad> color;
    std::vector<ImagePlaceholderCell> placeholders;
    RowDraw upload;              // perRowPersistent, once uploaded
    std::uint32_t grayPages = 0; // the atlas pages its glyphs come from
    std::uint32_t colorPages = 0;
  };
  struct RowKey {
    std::uint64_t identity = 0;
    std::uint64_t revision = 0;
    std::int64_t absoluteRow = 0;
    std::int64_t selectionStart = -1;
    std::int64_t selectionEnd = -1;
    std::uint64_t links = 0;
    bool operator==(const RowKey&) const = default;
  };
  struct RowKeyHash {
    std::size_t operator()(const RowKey& key) const;
  };
  struct RowTransform; // logical row-local pixels to device pixels

  explicit GlTerminalRenderer(int maxTextureSize);
  std::optional<GpuError> setUp();

  DrawData buildPass(const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
                     const RenderFrame& frame);
  void checkSignature(const SnapshotRenderContext& context, const RenderFrame& frame);
  PreparedRow* preparedRow(const TerminalSnapshot::Row& row, std::int64_t absoluteRow,
                           const SnapshotRenderContext& context, const RenderFrame& frame);
  PreparedRow prepareRow(const TerminalSnapshot::Row& row, std::int64_t absoluteRow,
                         const SnapshotRenderContext& context, const RenderFrame& frame);
  void prepareText(PreparedRow& out, const ViewLineSegment& segment, const RowTransform& t,
                   const SnapshotRenderContext& context, const RenderFrame& frame);
  // The decorations of a range's cells [firstCell, lastCell].
  void prepareDecorations(PreparedRow& out, const RunAttributes& attributes, FontId font,
                          const glyphs::SegmentGrid& grid, std::int32_t firstCell,
                          std::int32_t lastCell, const RowTransform& t,
                          const SnapshotRenderContext& context, const RenderFrame& frame);
  void prepareCustomGlyph(PreparedRow& out, int kind, std::uint32_t codePoint, std::int32_t column,
                          std::int32_t columnWidth, SrgbColor color, const RowTransform& t,
                          const RenderFrame& frame);
  void buildCursor(DrawData& data, const TerminalSnapshot& snapshot,
                   const SnapshotRenderContext& context, const RenderFrame& frame);

  const glyphs::NormalFontMetrics& normalMetrics(const SnapshotRenderContext& context);
  glyphs::QtFontService* fontService(const SnapshotRenderContext& context) const;
  QFont scaledFont(FontId font, const SnapshotRenderContext& context);
  const PlainTextFont* plainFont(FontId font, const SnapshotRenderContext& context);
  const Shaped& shape(FontId font, std::u16string_view text, const SnapshotRenderContext& context);
  Shaped shapeUncached(FontId font, std::u16string_view text, const SnapshotRenderContext& context);
  // cached: whether the entry was already there.
  const GlyphEntry& glyphEntry(const QRawFont& font, std::uint32_t token, std::uint32_t glyph,
                               double sx, double sy, bool* cached = nullptr);
  void recordPermanentEmpty(const GlyphKey& key);
  // A quad showing an atlas entry with its bitmap's origin at the device pixel (x, y).
  static RowQuad atlasQuad(const GlyphEntry& entry, double x, double y);
  // Ink box and advance of a shaped glyph; `slot` holds the run's metrics font.
  GlyphMetrics glyphMetrics(const QRawFont& font, std::uint32_t token, std::uint32_t glyph,
                            std::optional<GlyphMetricsFont>& slot);
  void syncMetricsGeneration();
  void beginBuildProfile();
  void endBuildProfile();
  void count(std::int64_t RendererCounters::*field, std::int64_t by = 1) {
    if (_statistics) _active.*field += by;
  }
  void highWater(std::int64_t RendererCounters::*field, std::int64_t value) {
    if (_statistics) _active.*field = std::max(_active.*field, value);
  }
  // Places a rasterized bitmap; nothing when the atlas has no room this frame.
  GlyphEntry store(const GlyphRasterizationResult& result);
  const GlyphEntry& customEntry(const std::string& key,
                                const std::function<GlyphRasterizationResult()>& draw);
  void handleAtlasChange(const GlyphAtlas& atlas, int sizeBefore);
  void clearRowCache();
  void retire(PreparedRow& row); // its row buffer goes with the next context
  void markUsed(const GlyphEntry& entry);
  void notePages(PreparedRow& row) const;
  void uploadRow(PreparedRow& row, bool replaceBackgrounds);
  void uploadAtlases();
  void encode(const DrawData& data, const RenderFrame& frame, const SnapshotRenderContext& context,
              unsigned framebuffer);
  void drawFrame(const TerminalSnapshot& snapshot, const SnapshotRenderContext& context,
                 const RenderFrame& frame, unsigned framebuffer);
  bool beginFrame();
  void endFrameWithoutCommit();
  void commit();
  void frameCompleted();

  std::unique_ptr<Gl> _gl;
  GlyphAtlas _gray;
  GlyphAtlas _color;
  std::shared_ptr<RedrawState> _redraw = std::make_shared<RedrawState>();
  std::unique_ptr<CursorBlinkController> _blink;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true); // for main-thread tasks
  // The build's own counts, on the drawing thread; added to the totals when it ends.
  RendererCounters _active;
  bool _statistics = false;
  std::uint64_t _buildResetGeneration = 0;
  mutable std::mutex _countersLock; // the totals, the reset generation, completed frames
  RendererCounters _counters;
  std::uint64_t _profileResetGeneration = 0;
  std::int64_t _completedRenderCount = 0;
  bool _atlasInvalidatedDuringBuild = false;
  std::mutex _frameLock; // one frame in flight
  std::condition_variable _frameIdle;
  bool _inFlight = false;
  BufferPool _pool;                           // per-frame layers and the cursor
  std::optional<std::uint64_t> _pendingBatch; // the frame in flight's buffers (_frameLock)
  std::unique_ptr<GlFrameCompletion> _completion;
  std::shared_ptr<GlRenderSurface> _surface;
  std::function<void()> _framePresented;
  std::atomic<bool> _waitAfterCommit = false;
  std::atomic<bool> _capturesImage = false;
  std::atomic<bool> _capturesDrawData = false;
  mutable std::mutex _diagnosticsLock; // what is captured, and the frame hook
  QImage _lastImage;
  std::optional<DrawData> _lastDrawData;
  std::function<void(const RenderFrame&)> _frameHook;
  double _textGamma = 1.7; // replaced by the first measurement
  bool _textGammaMeasured = false;

  SnapshotTextBuilder _textBuilder{4096};
  std::vector<glyphs::BackgroundSpan> _backgroundSpans; // reused from row to row
  glyphs::LruCache<GlyphKey, GlyphEntry, GlyphKeyHash> _glyphs{glyphCacheLimit};
  PermanentEmptyGlyphCache<GlyphKey, GlyphKeyHash> _emptyGlyphs;
  GlyphMetricsCache _metricsCache;
  std::uint64_t _metricsGeneration = 1;
  glyphs::LruCache<std::string, GlyphEntry> _customGlyphs{customGlyphCacheLimit};
  glyphs::ClusterCache<Shaped> _shapes{shapeCacheLimit};
  std::unordered_map<QString, std::vector<std::pair<QRawFont, std::uint32_t>>> _fontTokens;
  std::uint32_t _nextFontToken = 1;
  std::size_t _rasterFontCount = 0;
  glyphs::LruCache<GlyphKey, GlyphTraits, GlyphKeyHash> _fontTraits{rasterFontLimit}; // glyph 0
  glyphs::LruCache<std::uint64_t, QFont> _scaledFonts{fontCacheLimit};
  glyphs::LruCache<std::uint64_t, std::optional<PlainTextFont>> _plainFonts{plainFontCacheLimit};
  bool _plainTextEnabled = true;
  std::int64_t _plainCellsShaped = 0;
  glyphs::LruCache<RowKey, PreparedRow, RowKeyHash> _rowCache{rowCacheLimit};
  PreparedRow _scratchRow; // a row that cannot be cached (no source identity, or voided)
  BufferingMode _bufferingMode = BufferingMode::perFrameAggregated;
  std::vector<unsigned> _retiredBuffers; // row buffers to delete with a context current
  std::optional<std::string> _signature;
  const void* _fontServiceSeen = nullptr;
  bool _fontSmoothing = true;
  glyphs::CellFonts _cellFonts;
  glyphs::DecorationMetricsCache _strikeMetrics;
  GlImageLayers _imageLayers;
};

} // namespace vantrel::gpu
