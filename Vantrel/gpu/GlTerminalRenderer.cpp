#include "Vantrel/gpu/GlTerminalRenderer.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/sync/Profiling.hpp"
#include "Vantrel/glyphs/QtFontService.hpp"
#include "Vantrel/glyphs/TextShaper.hpp"
#include "Vantrel/gpu/GlFrameCompletion.hpp"
#include "Vantrel/gpu/GlShaderSources.hpp"
#include "Vantrel/gpu/GpuSignpost.hpp"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace vantrel::gpu {

// ----- GL objects --------------------------------------------------------------------------

namespace {

enum Program : std::size_t {
  textProgram,
  textGrayProgram,
  colorProgram,
  cellTextProgram,
  cellTextGrayProgram,
  cellColorProgram,
  cellBackgroundReplaceProgram,
  cellTextGammaProgram,
  imageProgram,
  programCount
};

struct PipelineRow {
  const char* vertex;
  const char* fragment;
  bool blending;
  bool premultiplied; // source RGB factor one, else source alpha
};

constexpr PipelineRow pipelines[programCount] = {
    {"terminal_text_vertex", "terminal_text_fragment", true, true},
    {"terminal_text_vertex", "terminal_text_fragment_gray", true, true},
    {"terminal_color_vertex", "terminal_color_fragment", true, false},
    {"terminal_cell_text_vertex", "terminal_text_fragment", true, true},
    {"terminal_cell_text_vertex", "terminal_text_fragment_gray", true, true},
    {"terminal_cell_color_vertex", "terminal_color_fragment", true, false},
    {"terminal_cell_color_vertex", "terminal_color_fragment", false, false},
    {"terminal_cell_text_gamma_vertex", "terminal_text_fragment_gamma", true, true},
    {"terminal_text_vertex", "terminal_image_fragment", true, true},
};

constexpr const char* requiredFunctions =
    "terminal_text_vertex, terminal_cell_text_vertex, terminal_text_fragment, "
    "terminal_text_fragment_gray, terminal_color_vertex, terminal_cell_color_vertex, "
    "terminal_color_fragment";

std::optional<std::string_view> shaderText(const std::vector<ShaderSource>& sources,
                                           std::string_view name) {
  for (const ShaderSource& source : sources)
    if (source.name == name) return source.text;
  return std::nullopt;
}

} // namespace

struct GlTerminalRenderer::Gl {
  QOpenGLExtraFunctions* f = nullptr;
  const std::vector<ShaderSource>* sources = nullptr;
  std::array<GLuint, programCount> programs{};
  std::array<GLint, programCount> viewportUniform{};
  std::array<GLint, programCount> atlasSizeUniform{};
  GLint gammaUniform = -1;
  GLint sourceRectUniform = -1;
  std::array<GLint, programCount> originUniform{};
  GLuint grayTexture = 0;
  GLuint colorTexture = 0;
  int grayTextureSize = 0;
  int colorTextureSize = 0;
  std::unordered_map<const QOpenGLContext*, GLuint> vaos; // vertex arrays are not shared
  GLsync fence = nullptr; // without a completion thread, checked before the next frame
  std::vector<QMetaObject::Connection> connections;

  // The functions of the context current on this thread.
  QOpenGLExtraFunctions* current() {
    f = QOpenGLContext::currentContext()->extraFunctions();
    return f;
  }
  GLuint vao() {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    auto it = vaos.find(context);
    if (it != vaos.end()) return it->second;
    GLuint made = 0;
    f->glGenVertexArrays(1, &made);
    // A context that goes away takes its vertex array with it.
    connections.push_back(QObject::connect(context, &QOpenGLContext::aboutToBeDestroyed,
                                           [this, context] { vaos.erase(context); }));
    return vaos.emplace(context, made).first->second;
  }

  ~Gl() {
    for (const auto& connection : connections) QObject::disconnect(connection);
    // The functions of the context current now: the last one drawn with may be gone (a render
    // thread's).
    if (f == nullptr || QOpenGLContext::currentContext() == nullptr) return;
    current();
    for (GLuint program : programs)
      if (program != 0) f->glDeleteProgram(program);
    if (grayTexture != 0) f->glDeleteTextures(1, &grayTexture);
    if (colorTexture != 0) f->glDeleteTextures(1, &colorTexture);
    if (auto it = vaos.find(QOpenGLContext::currentContext()); it != vaos.end())
      f->glDeleteVertexArrays(1, &it->second);
    if (fence != nullptr) f->glDeleteSync(fence);
  }

  std::variant<GLuint, GpuError> compile(GLenum type, std::string_view name) {
    const auto text = shaderText(sources ? *sources : shaderSources(), name);
    if (!text) return GpuError{GpuError::Kind::shaderFunctionMissing, requiredFunctions};
    const GLuint shader = f->glCreateShader(type);
    const char* source = text->data();
    const GLint length = static_cast<GLint>(text->size());
    f->glShaderSource(shader, 1, &source, &length);
    f->glCompileShader(shader);
    GLint ok = 0;
    f->glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
      GLint logLength = 0;
      f->glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &logLength);
      std::string log(static_cast<std::size_t>(std::max(logLength, 1)), '\0');
      f->glGetShaderInfoLog(shader, logLength, nullptr, log.data());
      f->glDeleteShader(shader);
      while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
      return GpuError{GpuError::Kind::shaderCompilationFailed, std::string(name) + ": " + log};
    }
    return shader;
  }
};

std::size_t GlTerminalRenderer::GlyphKeyHash::operator()(const GlyphKey& key) const {
  std::size_t h = (static_cast<std::size_t>(key.font) << 32) ^ key.glyph;
  h ^= std::hash<double>{}(key.sx) * 0x9E3779B97F4A7C15ull;
  h ^= std::hash<double>{}(key.sy) * 0xC2B2AE3D27D4EB4Full;
  return h;
}

std::size_t GlTerminalRenderer::RowKeyHash::operator()(const RowKey& key) const {
  std::size_t h = key.identity * 0x9E3779B97F4A7C15ull;
  h ^= key.revision + 0x7F4A7C15 + (h << 6) + (h >> 2);
  h ^= static_cast<std::size_t>(key.absoluteRow) * 0xC2B2AE3D27D4EB4Full;
  h ^= static_cast<std::size_t>(key.selectionStart * 31 + key.selectionEnd);
  h ^= key.links;
  return h;
}

GlTerminalRenderer::GlTerminalRenderer(int maxTextureSize)
    : _gl(std::make_unique<Gl>()), _gray(GlyphAtlasFormat::grayscale, maxTextureSize),
      _color(GlyphAtlasFormat::bgra, maxTextureSize),
      _blink(std::make_unique<CursorBlinkController>(_redraw, 0.7)), _imageLayers(maxTextureSize) {}

void GlTerminalRenderer::updateCursorBlinkWanted(bool wanted) {
  if (!_redraw->setCursorBlinkWanted(wanted)) return;
  // The controller and its timer live on the main thread.
  std::weak_ptr<bool> alive = _alive;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [this, alive, wanted] {
        if (auto living = alive.lock(); living && *living) _blink->setBlinkWanted(wanted);
      },
      Qt::QueuedConnection);
}

GlTerminalRenderer::~GlTerminalRenderer() {
  *_alive = false;
  clearRowCache();
  if (QOpenGLContext::currentContext() != nullptr) _imageLayers.clear();
  if (_scratchRow.upload.buffer != 0) _retiredBuffers.push_back(_scratchRow.upload.buffer);
  // The completion thread reports into this object: it stops first.
  _completion.reset();
  if (QOpenGLContext* context = QOpenGLContext::currentContext()) {
    QOpenGLExtraFunctions* f = context->extraFunctions();
    if (!_retiredBuffers.empty())
      f->glDeleteBuffers(static_cast<GLsizei>(_retiredBuffers.size()), _retiredBuffers.data());
    _pool.deleteAll(*f);
  }
}

std::variant<std::unique_ptr<GlTerminalRenderer>, GpuError>
GlTerminalRenderer::create(QOpenGLContext& context, const std::vector<ShaderSource>* sources) {
  if (QOpenGLContext::currentContext() != &context || !context.isValid() || context.isOpenGLES() ||
      context.format().version() < std::pair(3, 3) ||
      context.format().profile() != QSurfaceFormat::CoreProfile) {
    return GpuError{GpuError::Kind::deviceUnavailable, {}};
  }
  QOpenGLExtraFunctions* f = context.extraFunctions();
  GLint maxTexture = 0;
  f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
  std::unique_ptr<GlTerminalRenderer> renderer(new GlTerminalRenderer(maxTexture));
  renderer->_gl->f = f;
  renderer->_gl->sources = sources;
  if (auto error = renderer->setUp()) return *error;
  GlTerminalRenderer* self = renderer.get();
  renderer->_completion = GlFrameCompletion::create(context, [self] { self->frameCompleted(); });
  return renderer;
}

std::optional<GpuError> GlTerminalRenderer::setUp() {
  Gl& gl = *_gl;
  QOpenGLExtraFunctions* f = gl.f;
  std::unordered_map<std::string, GLuint> shaders;
  const auto shaderFor = [&](const char* name, GLenum type) -> std::variant<GLuint, GpuError> {
    if (auto it = shaders.find(name); it != shaders.end()) return it->second;
    auto compiled = gl.compile(type, name);
    if (auto* shader = std::get_if<GLuint>(&compiled)) shaders.emplace(name, *shader);
    return compiled;
  };
  std::optional<GpuError> failure;
  for (std::size_t i = 0; i < programCount && !failure; ++i) {
    auto vertex = shaderFor(pipelines[i].vertex, GL_VERTEX_SHADER);
    if (auto* error = std::get_if<GpuError>(&vertex)) {
      failure = *error;
      break;
    }
    auto fragment = shaderFor(pipelines[i].fragment, GL_FRAGMENT_SHADER);
    if (auto* error = std::get_if<GpuError>(&fragment)) {
      failure = *error;
      break;
    }
    const GLuint program = f->glCreateProgram();
    f->glAttachShader(program, std::get<GLuint>(vertex));
    f->glAttachShader(program, std::get<GLuint>(fragment));
    f->glBindAttribLocation(program, 0, "cellPosition");
    f->glLinkProgram(program);
    GLint ok = 0;
    f->glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
      f->glDeleteProgram(program);
      failure = GpuError{GpuError::Kind::pipelineCreationFailed, "text/color/cell"};
      break;
    }
    gl.programs[i] = program;
    gl.viewportUniform[i] = f->glGetUniformLocation(program, "viewport");
    gl.atlasSizeUniform[i] = f->glGetUniformLocation(program, "atlasSize");
    gl.originUniform[i] = f->glGetUniformLocation(program, "origin");
    if (i == cellTextGammaProgram) gl.gammaUniform = f->glGetUniformLocation(program, "gamma");
    if (i == imageProgram) gl.sourceRectUniform = f->glGetUniformLocation(program, "sourceRect");
    const GLint atlas = f->glGetUniformLocation(program, "atlas");
    if (atlas >= 0) {
      f->glUseProgram(program);
      f->glUniform1i(atlas, 0);
    }
  }
  for (const auto& [name, shader] : shaders) f->glDeleteShader(shader);
  if (failure) return failure;

  f->glGenTextures(1, &gl.grayTexture);
  f->glGenTextures(1, &gl.colorTexture);
  for (GLuint texture : {gl.grayTexture, gl.colorTexture}) {
    f->glBindTexture(GL_TEXTURE_2D, texture);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  uploadAtlases();
  if (f->glGetError() != GL_NO_ERROR) return GpuError{GpuError::Kind::atlasUnavailable, {}};
  return std::nullopt;
}

RendererCounters GlTerminalRenderer::counters() const {
  std::lock_guard lock(_countersLock);
  return _counters;
}

void GlTerminalRenderer::resetProfileCounters() {
  std::lock_guard lock(_countersLock);
  _completedRenderCount = 0;
  _counters = {};
  ++_profileResetGeneration;
}

void GlTerminalRenderer::beginBuildProfile() {
  _active = {};
  _statistics = TerminalProfiling::statisticsEnabled();
  std::lock_guard lock(_countersLock);
  _buildResetGeneration = _profileResetGeneration;
}

void GlTerminalRenderer::endBuildProfile() {
  if (_statistics) {
    // A reset while the build ran drops the build's counts.
    std::lock_guard lock(_countersLock);
    if (_buildResetGeneration == _profileResetGeneration) _counters.add(_active);
  }
  _statistics = false;
  _gray.setFrozen(false);
  _color.setFrozen(false);
}

std::int64_t GlTerminalRenderer::completedRenderCount() const {
  std::lock_guard lock(_countersLock);
  return _completedRenderCount;
}

void GlTerminalRenderer::setSurface(std::shared_ptr<GlRenderSurface> surface) {
  _surface = std::move(surface);
}

void GlTerminalRenderer::setFramePresentedHook(std::function<void()> hook) {
  std::lock_guard lock(_frameLock);
  _framePresented = std::move(hook);
}

bool GlTerminalRenderer::pauseCompletions(bool paused) {
  if (!_completion) return false;
  _completion->setPaused(paused);
  return true;
}

// ----- Fonts, shaping and glyph entries ----------------------------------------------------

glyphs::QtFontService* GlTerminalRenderer::fontService(const SnapshotRenderContext& context) const {
  return dynamic_cast<glyphs::QtFontService*>(context.fontService.get());
}

namespace {

std::string number(double value) {
  std::ostringstream out;
  out.precision(17);
  out << value;
  return out.str();
}

SrgbColor premultiplied(SrgbColor c) {
  const float a = std::clamp(c.alpha, 0.0f, 1.0f);
  return {std::clamp(c.red, 0.0f, 1.0f) * a, std::clamp(c.green, 0.0f, 1.0f) * a,
          std::clamp(c.blue, 0.0f, 1.0f) * a, a};
}

SrgbColor clamped(SrgbColor c) {
  return {std::clamp(c.red, 0.0f, 1.0f), std::clamp(c.green, 0.0f, 1.0f),
          std::clamp(c.blue, 0.0f, 1.0f), std::clamp(c.alpha, 0.0f, 1.0f)};
}

} // namespace

const glyphs::NormalFontMetrics&
GlTerminalRenderer::normalMetrics(const SnapshotRenderContext& context) {
  glyphs::QtFontService* fonts = fontService(context);
  // Shaped runs know whether their font is a cell font.
  if (fonts != nullptr && _cellFonts.update(*fonts, context.fonts, _fontSmoothing)) _shapes.clear();
  return _cellFonts.normal();
}

std::uint32_t GlTerminalRenderer::rasterFontToken(const QRawFont& font) {
  const QString key = font.familyName() + QLatin1Char('/') + font.styleName() + QLatin1Char('/') +
                      QString::number(font.pixelSize()) + QLatin1Char('/') +
                      QString::number(font.weight());
  count(&RendererCounters::rasterFontRegistryLookups);
  if (auto it = _fontTokens.find(key); it != _fontTokens.end()) {
    for (const auto& [known, token] : it->second)
      if (known == font) {
        count(&RendererCounters::rasterFontRegistryHits);
        return token;
      }
  }
  count(&RendererCounters::rasterFontRegistryMisses);
  if (_rasterFontCount >= rasterFontLimit) {
    // The glyph caches go with the registry; counting goes on, so no token is given twice and
    // no entry made before can be hit under a new font.
    const std::int64_t evictions = _emptyGlyphs.evictionCount();
    _glyphs.clear();
    _emptyGlyphs.removeAll();
    _fontTokens.clear();
    _rasterFontCount = 0;
    count(&RendererCounters::rasterFontRegistryTeardowns);
    count(&RendererCounters::negativeCacheEvictions, _emptyGlyphs.evictionCount() - evictions);
  }
  _fontTokens[key].emplace_back(font, _nextFontToken);
  ++_rasterFontCount;
  highWater(&RendererCounters::rasterFontRegistryHighWater,
            static_cast<std::int64_t>(_rasterFontCount));
  return _nextFontToken++;
}

QFont GlTerminalRenderer::scaledFont(FontId font, const SnapshotRenderContext& context) {
  if (const QFont* known = _scaledFonts.get(font)) return *known;
  glyphs::QtFontService* fonts = fontService(context);
  if (fonts == nullptr) return {};
  return _scaledFonts.put(font, glyphs::drawnFont(fonts->font(font), _fontSmoothing));
}

const PlainTextFont* GlTerminalRenderer::plainFont(FontId font,
                                                   const SnapshotRenderContext& context) {
  const std::optional<PlainTextFont>& verdict =
      _plainFonts.find(font, [&] { return PlainTextFont::analyze(scaledFont(font, context)); });
  return verdict ? &*verdict : nullptr;
}

const GlTerminalRenderer::Shaped& GlTerminalRenderer::shape(FontId font, std::u16string_view text,
                                                            const SnapshotRenderContext& context) {
  return _shapes.find(font, text, [&] { return shapeUncached(font, text, context); });
}

GlTerminalRenderer::Shaped GlTerminalRenderer::shapeUncached(FontId font, std::u16string_view text,
                                                             const SnapshotRenderContext& context) {
  Shaped shaped;
  if (text.size() == 1 && text[0] >= 0x20 && text[0] <= 0x7E && _plainTextEnabled) {
    if (const PlainTextFont* plain = plainFont(font, context)) {
      ShapedRun run;
      run.font = plain->shapedFont();
      run.token = rasterFontToken(run.font);
      run.fallback = !_cellFonts.isCellFont(run.font);
      run.glyphs = {plain->glyph(text[0])};
      run.positions = {QPointF(0, 0)};
      run.advances = {plain->advance(text[0])};
      shaped.advance = run.advances[0];
      shaped.loneFallback = run.fallback;
      shaped.runs.push_back(std::move(run));
      ++_plainCellsShaped;
      return shaped;
    }
  }
  glyphs::ShapedCluster cluster = glyphs::shapeCluster(scaledFont(font, context), text, _cellFonts);
  shaped.advance = cluster.advance;
  std::size_t glyphCount = 0;
  for (glyphs::ShapedRun& run : cluster.runs) {
    ShapedRun out;
    static_cast<glyphs::ShapedRun&>(out) = std::move(run);
    out.token = rasterFontToken(out.font);
    glyphCount += out.glyphs.size();
    if (!out.glyphs.empty()) shaped.loneFallback = out.fallback;
    shaped.runs.push_back(std::move(out));
  }
  shaped.loneFallback = shaped.loneFallback && glyphCount == 1;
  return shaped;
}

GlTerminalRenderer::GlyphEntry GlTerminalRenderer::store(const GlyphRasterizationResult& result) {
  GlyphEntry entry;
  if (result.kind != GlyphRasterizationResult::Kind::bitmap) return entry;
  const GlyphBitmap& bitmap = result.bitmap;
  GlyphAtlas& atlas = bitmap.isColor ? _color : _gray;
  const int before = atlas.size();
  const auto region = atlas.allocate(bitmap.width, bitmap.height);
  handleAtlasChange(atlas, before);
  if (!region) {
    count(&RendererCounters::skippedGlyphs);
    return entry;
  }
  atlas.upload(*region, bitmap.pixels, bitmap.width, bitmap.height);
  entry.where = bitmap.isColor ? GlyphEntry::Where::color : GlyphEntry::Where::gray;
  entry.region = *region;
  entry.left = bitmap.bearingX;
  entry.top = bitmap.top();
  entry.gamma = bitmap.gammaBlended;
  if (bitmap.gammaBlended && bitmap.gamma > 0 && !_textGammaMeasured) {
    // The engine's exponent is one setting for the process; a few pixels estimate it.
    _textGammaMeasured = true;
    _textGamma = std::round(bitmap.gamma * 20) / 20;
  }
  return entry;
}

void GlTerminalRenderer::handleAtlasChange(const GlyphAtlas& atlas, int sizeBefore) {
  const bool gray = &atlas == &_gray;
  if (atlas.size() != sizeBefore) {
    // Regions keep their pixels; texture coordinates are made at encoding from the size, so
    // prepared rows stay valid.
    count(gray ? &RendererCounters::grayscaleAtlasGrows : &RendererCounters::colorAtlasGrows);
  }
  if (atlas.didReset()) {
    count(gray ? &RendererCounters::grayscaleAtlasResets : &RendererCounters::colorAtlasResets);
    // Every region handed out before is void. Entries of the other atlas stay valid, but
    // the caches are emptied whole.
    _glyphs.clear();
    _customGlyphs.clear();
    clearRowCache();
    _atlasInvalidatedDuringBuild = true;
  }
  if (const auto page = atlas.evictedPage()) {
    // Only what was drawn from the reused page goes.
    count(&RendererCounters::atlasPagesReused);
    const std::uint32_t bit = 1u << *page;
    const GlyphEntry::Where where = gray ? GlyphEntry::Where::gray : GlyphEntry::Where::color;
    const auto onPage = [&](const auto&, const GlyphEntry& entry) {
      return entry.where == where && (atlas.pagesOf(entry.region) & bit) != 0;
    };
    _glyphs.eraseIf(onPage);
    _customGlyphs.eraseIf(onPage);
    _rowCache.eraseIf([&](const RowKey&, PreparedRow& row) {
      if (((gray ? row.grayPages : row.colorPages) & bit) == 0) return false;
      retire(row);
      return true;
    });
    if (atlas.evictionVoidsFrame()) _atlasInvalidatedDuringBuild = true;
  }
}

const GlTerminalRenderer::GlyphEntry& GlTerminalRenderer::glyphEntry(const QRawFont& font,
                                                                     std::uint32_t token,
                                                                     std::uint32_t glyph, double sx,
                                                                     double sy, bool* cached) {
  static const GlyphEntry none;
  const GlyphKey key{token, glyph, sx, sy};
  count(&RendererCounters::glyphAtlasLookups);
  if (cached) *cached = true;
  if (const GlyphEntry* known = _glyphs.get(key)) {
    count(&RendererCounters::glyphAtlasHits);
    markUsed(*known);
    return *known;
  }
  count(&RendererCounters::glyphAtlasMisses);
  if (_emptyGlyphs.contains(key)) {
    count(&RendererCounters::permanentEmptyHits);
    highWater(&RendererCounters::negativeCacheHighWater, _emptyGlyphs.highWaterCount());
    return none;
  }
  if (cached) *cached = false;
  count(&RendererCounters::fullGlyphCacheMisses);
  // A font's colour and blending are measured on its first telling glyph at a scale, then
  // trusted, so later glyphs are drawn once.
  const GlyphKey traitsKey{token, 0, sx, sy};
  std::optional<GlyphTraits> known;
  if (const GlyphTraits* traits = _fontTraits.get(traitsKey)) known = *traits;
  count(&RendererCounters::rasterizations);
  const GlyphRasterizationResult result = rasterizeGlyph(font, glyph, sx, sy, known);
  if (!known && result.colorSettled && (result.bitmap.isColor || result.gammaSettled)) {
    _fontTraits.put(traitsKey, GlyphTraits{result.bitmap.isColor, result.bitmap.gammaBlended});
  }
  switch (result.kind) {
  case GlyphRasterizationResult::Kind::empty:
    recordPermanentEmpty(key);
    return none;
  case GlyphRasterizationResult::Kind::transientFailure:
    // Not remembered: the next frame tries again.
    count(&RendererCounters::transientRasterizationFailures);
    return none;
  case GlyphRasterizationResult::Kind::bitmap:
    break;
  }
  count(&RendererCounters::bitmapRasterizationResults);
  count(&RendererCounters::glyphDrawCalls);
  const GlyphEntry entry = store(result);
  // A glyph the atlas had no room for is tried again in the next frame.
  if (entry.where == GlyphEntry::Where::none) return none;
  return _glyphs.put(key, entry);
}

void GlTerminalRenderer::recordPermanentEmpty(const GlyphKey& key) {
  const std::int64_t evictions = _emptyGlyphs.evictionCount();
  _emptyGlyphs.insert(key);
  count(&RendererCounters::emptyRasterizationResults);
  count(&RendererCounters::negativeCacheEvictions, _emptyGlyphs.evictionCount() - evictions);
  highWater(&RendererCounters::negativeCacheHighWater, _emptyGlyphs.highWaterCount());
}

void GlTerminalRenderer::syncMetricsGeneration() {
  if (_metricsCache.generation() == _metricsGeneration) return;
  _metricsGeneration = _metricsCache.generation();
  if (const auto reason = _metricsCache.lastDiscardReason())
    count(*reason == GlyphMetricsDiscardReason::entryLimit
              ? &RendererCounters::metricsEntryLimitResets
              : &RendererCounters::metricsFontLimitResets);
}

GlyphMetrics GlTerminalRenderer::glyphMetrics(const QRawFont& font, std::uint32_t token,
                                              std::uint32_t glyph,
                                              std::optional<GlyphMetricsFont>& slot) {
  if (!slot) {
    slot = _metricsCache.fontToken(token);
    syncMetricsGeneration();
    highWater(&RendererCounters::metricsFontRegistryHighWater,
              _metricsCache.fontRegistryHighWater());
  }
  const auto [metrics, hit] = _metricsCache.metrics(*slot, glyph, [&] {
    const QRectF r = font.boundingRect(glyph);
    const QList<QPointF> advances = font.advancesForGlyphIndexes(QList<quint32>{glyph});
    return GlyphMetrics{r.x(), -r.bottom(), r.width(), r.height(),
                        advances.isEmpty() ? 0.0 : advances.front().x()};
  });
  syncMetricsGeneration();
  count(&RendererCounters::metricsCacheLookups);
  if (hit) {
    count(&RendererCounters::metricsCacheHits);
  } else {
    count(&RendererCounters::metricsCacheMisses);
    count(&RendererCounters::glyphBoundsQueries);
  }
  return metrics;
}

const GlTerminalRenderer::GlyphEntry&
GlTerminalRenderer::customEntry(const std::string& key,
                                const std::function<GlyphRasterizationResult()>& draw) {
  if (const GlyphEntry* known = _customGlyphs.get(key)) {
    markUsed(*known);
    return *known;
  }
  const GlyphRasterizationResult result = draw();
  GlyphEntry entry = store(result);
  static const GlyphEntry none;
  if (entry.where == GlyphEntry::Where::none &&
      result.kind != GlyphRasterizationResult::Kind::empty)
    return none;
  return _customGlyphs.put(key, entry);
}

// ----- Row preparation ---------------------------------------------------------------------

struct GlTerminalRenderer::RowTransform {
  // device = (sx · x + ox, sy · y + oy) for logical pixels relative to the row's top-left.
  double sx = 1, sy = 1, ox = 0, oy = 0;
  double rowScaleX = 1, rowScaleY = 1;
  double clipTop = -1e9, clipBottom = 1e9;

  static RowTransform make(BufferLine::RenderLineMode mode, double scale, double cellHeight) {
    using Mode = BufferLine::RenderLineMode;
    RowTransform t;
    t.sx = t.sy = scale;
    switch (mode) {
    case Mode::single:
      break;
    case Mode::doubleWidth:
      t.sx = 2 * scale;
      t.rowScaleX = 2;
      break;
    case Mode::doubledTop:
    case Mode::doubledDown:
      t.sx = t.sy = 2 * scale;
      t.rowScaleX = t.rowScaleY = 2;
      if (mode == Mode::doubledDown) t.oy = -scale * cellHeight;
      t.clipTop = 0;
      t.clipBottom = static_cast<double>(glyphs::roundHalfAway(scale * cellHeight));
      break;
    }
    return t;
  }
};

namespace {

// Clips a textured quad (y down) to the rows [top, bottom), moving its texture edges with it.
template <typename Quad> bool clipRows(Quad& q, double top, double bottom) {
  const double y0 = std::max<double>(q.y, top);
  const double y1 = std::min<double>(q.y + q.h, bottom);
  if (y1 <= y0) return false;
  if (y0 == q.y && y1 == q.y + q.h) return true;
  const double perPixel = q.th / q.h;
  q.tv = static_cast<float>(q.tv + (y0 - q.y) * perPixel);
  q.th = static_cast<float>((y1 - y0) * perPixel);
  q.y = static_cast<float>(y0);
  q.h = static_cast<float>(y1 - y0);
  return true;
}

} // namespace

GlTerminalRenderer::RowQuad GlTerminalRenderer::atlasQuad(const GlyphEntry& entry, double x,
                                                          double y) {
  RowQuad q;
  q.x = static_cast<float>(x + entry.left);
  q.y = static_cast<float>(y + entry.top);
  q.w = static_cast<float>(entry.region.width);
  q.h = static_cast<float>(entry.region.height);
  q.tu = static_cast<float>(entry.region.x);
  q.tv = static_cast<float>(entry.region.y + entry.region.height);
  q.tw = q.w;
  q.th = -q.h;
  return q;
}

void GlTerminalRenderer::prepareCustomGlyph(PreparedRow& out, int kind, std::uint32_t codePoint,
                                            std::int32_t column, std::int32_t columnWidth,
                                            SrgbColor color, const RowTransform& t,
                                            const RenderFrame& frame) {
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  CellGeometry cell;
  cell.cellWidth = w;
  cell.cellHeight = h;
  cell.scale = frame.scale;
  cell.rowScaleX = t.rowScaleX;
  cell.rowScaleY = t.rowScaleY;
  cell.underlineThickness = _cellFonts.normal().decoration.lineWidth;
  cell.antiAliasBlocks = frame.antiAliasBlocks;
  double x0 = w * column;
  if (kind == 0) {
    const std::int64_t pw = std::max<std::int64_t>(1, glyphs::roundHalfAway(w * frame.scale));
    x0 = static_cast<double>(pw * column) / frame.scale;
  }
  const std::string key =
      std::to_string(kind) + '|' + std::to_string(codePoint) + '|' + std::to_string(columnWidth) +
      '|' + number(t.sx) + '|' + number(t.sy) + '|' + number(frame.scale) + '|' + number(w) + '|' +
      number(h) + '|' + number(cell.underlineThickness) + '|' + (frame.antiAliasBlocks ? "a" : "");
  const GlyphEntry& entry = customEntry(key, [&] {
    const int width = static_cast<int>(std::ceil(t.sx * w * columnWidth)) + 4;
    const int height = static_cast<int>(std::ceil(t.sy * h)) + 4;
    return paintBitmap(-2, -2, width, height, [&](QPainter& painter) {
      painter.scale(t.sx / frame.scale, t.sy / frame.scale);
      painter.scale(frame.scale, frame.scale);
      if (kind == 0)
        paintBoxDrawing(painter, codePoint, columnWidth, cell);
      else if (kind == 1)
        paintBlockElement(painter, codePoint, columnWidth, cell);
      else
        paintPowerline(painter, codePoint, columnWidth, cell);
    });
  });
  if (entry.where != GlyphEntry::Where::gray) return;
  RowQuad q = atlasQuad(entry, static_cast<double>(glyphs::roundHalfAway(t.sx * x0 + t.ox)),
                        static_cast<double>(glyphs::roundHalfAway(t.oy)));
  q.color = color;
  if (clipRows(q, t.clipTop, t.clipBottom)) out.gray.push_back(q);
}

GlTerminalRenderer::PreparedRow GlTerminalRenderer::prepareRow(const TerminalSnapshot::Row& row,
                                                               std::int64_t absoluteRow,
                                                               const SnapshotRenderContext& context,
                                                               const RenderFrame& frame) {
  PreparedRow out;
  const double w = frame.cell.width;
  const double h = frame.cell.height;
  const RowTransform t = RowTransform::make(row.line->renderMode(), frame.scale, h);
  const AttributedRowText text =
      _textBuilder.attributedRow(row.asSnapshotRow(), absoluteRow, context);

  glyphs::backgroundSpans(text, _backgroundSpans);
  const double y0 = std::max(static_cast<double>(glyphs::roundHalfAway(t.oy)), t.clipTop);
  const double y1 =
      std::min(static_cast<double>(glyphs::roundHalfAway(t.sy * h + t.oy)), t.clipBottom);
  for (const glyphs::BackgroundSpan& span : _backgroundSpans) {
    const double x0 = static_cast<double>(glyphs::roundHalfAway(t.sx * span.left(w) + t.ox));
    const double x1 = static_cast<double>(glyphs::roundHalfAway(t.sx * span.right(w) + t.ox));
    if (x1 <= x0 || y1 <= y0) continue;
    out.backgrounds.push_back({static_cast<float>(x0), static_cast<float>(y0),
                               static_cast<float>(x1 - x0), static_cast<float>(y1 - y0),
                               clamped(span.color)});
  }
  for (const BoxDrawingRenderItem& item : text.boxDrawing)
    prepareCustomGlyph(out, 0, item.codePoint, item.column, item.columnWidth, item.foregroundColor,
                       t, frame);
  for (const BlockElementRenderItem& item : text.blockElements)
    prepareCustomGlyph(out, 1, item.codePoint, item.column, item.columnWidth, item.foregroundColor,
                       t, frame);
  for (const PowerlineRenderItem& item : text.powerline)
    if (isPowerlineGlyph(item.codePoint))
      prepareCustomGlyph(out, 2, item.codePoint, item.column, item.columnWidth,
                         item.foregroundColor, t, frame);
  for (const ViewLineSegment& segment : text.segments)
    if (!segment.text.empty()) prepareText(out, segment, t, context, frame);
  out.placeholders = text.kittyPlaceholders;
  return out;
}

void GlTerminalRenderer::prepareText(PreparedRow& out, const ViewLineSegment& segment,
                                     const RowTransform& t, const SnapshotRenderContext& context,
                                     const RenderFrame& frame) {
  const glyphs::SegmentGrid grid(segment, frame.cell, frame.scale, _cellFonts.normal(), 0);
  for (const AttributedRange& range : segment.ranges) {
    const RunAttributes& a = *range.attributes;
    const FontId font =
        a.fontOverride ? a.fontOverride : context.fonts[static_cast<std::size_t>(a.font)];
    const SrgbColor tint = premultiplied(a.foreground);
    const SrgbColor under = clamped(glyphs::backgroundUnder(a, context.effectiveBackgroundColor));
    const auto [firstCell, lastCell] =
        glyphs::forEachCluster(segment, range, [&](std::int32_t cell, std::u16string_view text) {
          if (glyphs::isBlankCluster(text)) return;
          const double x0 = grid.cellX(cell);
          const Shaped& shaped = shape(font, text, context);
          for (const ShapedRun& run : shaped.runs) {
            for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
              bool measured = false;
              const auto box = [&] {
                measured = true;
                const GlyphMetrics m =
                    glyphMetrics(run.font, run.token, run.glyphs[i], run.metrics);
                return glyphs::GlyphBox{m.inkX, m.inkY, m.inkWidth, m.inkHeight};
              };
              const glyphs::PlacedGlyph placed =
                  grid.place(a, x0, shaped.advance,
                             {run.positions[i].x(), run.positions[i].y(), run.advances[i],
                              shaped.loneFallback},
                             box);
              const double sx = t.sx * placed.fit.scaleX;
              const double sy = t.sy * placed.fit.scaleY;
              bool cached = false;
              const GlyphEntry& entry =
                  glyphEntry(run.font, run.token, run.glyphs[i], sx, sy, &cached);
              if (cached)
                count(measured ? &RendererCounters::drawableHitsRequiredMetricsLookup
                               : &RendererCounters::drawableHitsAvoidedMetricsLookup);
              else if (measured)
                count(&RendererCounters::metricsReusedFromDrawableMiss);
              if (entry.where == GlyphEntry::Where::none) continue;
              RowQuad q = atlasQuad(
                  entry,
                  static_cast<double>(glyphs::roundHalfAway(t.sx * placed.position.x() + t.ox)),
                  static_cast<double>(glyphs::roundHalfAway(t.sy * placed.position.y() + t.oy)));
              if (!clipRows(q, t.clipTop, t.clipBottom)) continue;
              if (entry.where == GlyphEntry::Where::color) {
                q.color = {1, 1, 1, 1};
                out.color.push_back(q);
              } else if (entry.gamma) {
                q.color = clamped(a.foreground);
                q.background = under;
                out.gammaGray.push_back(q);
              } else {
                q.color = tint;
                out.gray.push_back(q);
              }
            }
          }
        });
    if (glyphs::isDecorated(a) && firstCell >= 0)
      prepareDecorations(out, a, font, grid, firstCell, lastCell, t, context, frame);
  }
}

void GlTerminalRenderer::prepareDecorations(PreparedRow& out, const RunAttributes& a, FontId font,
                                            const glyphs::SegmentGrid& grid, std::int32_t firstCell,
                                            std::int32_t lastCell, const RowTransform& t,
                                            const SnapshotRenderContext& context,
                                            const RenderFrame& frame) {
  const double s = frame.scale;
  const double h = frame.cell.height;
  const double length = grid.pieceLength();
  // One piece per cell, drawn as the CPU path strokes it, with the baseline's sub-pixel phase.
  const auto place = [&](const glyphs::Decoration& decoration) {
    const glyphs::DecorationShape& shape = decoration.shape;
    const SrgbColor color = decoration.color.value_or(frame.defaultDecorationColor);
    const double deviceY = t.sy * grid.baselineY + t.oy;
    const double baseY = std::floor(deviceY);
    const double phase = deviceY - baseY;
    const std::string key = "d|" + std::to_string(shape.hash(length)) + '|' + number(phase) + '|' +
                            number(t.sx) + '|' + number(t.sy);
    const GlyphEntry& entry = customEntry(key, [&] {
      const int margin = static_cast<int>(std::ceil(t.sy * h)) + 2;
      const int width = static_cast<int>(std::ceil(t.sx * length)) + 8;
      return paintBitmap(-4, -margin, width, 2 * margin, [&](QPainter& painter) {
        painter.translate(0, phase);
        painter.scale(t.sx / s, t.sy / s);
        painter.scale(s, s);
        painter.setRenderHint(QPainter::Antialiasing, false);
        glyphs::strokeDecorationPiece(painter, shape, length, shape.y, Qt::white);
      });
    });
    if (entry.where != GlyphEntry::Where::gray) return;
    for (std::int32_t cell = firstCell; cell <= lastCell; ++cell) {
      RowQuad q = atlasQuad(
          entry, static_cast<double>(glyphs::roundHalfAway(t.sx * grid.cellX(cell) + t.ox)), baseY);
      q.color = premultiplied(color);
      if (clipRows(q, t.clipTop, t.clipBottom)) out.gray.push_back(q);
    }
  };

  if (const auto underline = glyphs::underlineOf(a, _cellFonts.normal().decoration, s))
    place(*underline);
  if (a.strikethroughStyle == 0) return;
  if (const auto strike =
          glyphs::strikethroughOf(a, _strikeMetrics.of(fontService(context), font), s))
    place(*strike);
}

// ----- Row cache and draw data -------------------------------------------------------------

void GlTerminalRenderer::checkSignature(const SnapshotRenderContext& context,
                                        const RenderFrame& frame) {
  if (context.fontService.get() != _fontServiceSeen || frame.fontSmoothing != _fontSmoothing) {
    // Font ids belong to their service: another service's ids name other fonts. And every
    // shape holds raw fonts drawn with or without smoothing.
    _fontServiceSeen = context.fontService.get();
    _fontSmoothing = frame.fontSmoothing;
    _shapes.clear();
    _scaledFonts.clear();
    _plainFonts.clear();
    clearRowCache();
    _cellFonts.forget();
    _strikeMetrics.clear();
  }
  const SrgbColor& d = frame.defaultDecorationColor;
  std::string signature = std::to_string(context.identity) + '|' +
                          (context.translucentCellBackgroundAlpha ? "t|" : "o|") +
                          number(frame.scale) + '|' + number(frame.cell.width) + '|' +
                          number(frame.cell.height) + '|' + (frame.antiAliasBlocks ? "a" : "-") +
                          (context.textBlinkVisible ? "b" : "-") +
                          (context.commandActive ? "c" : "-") +
                          std::to_string(static_cast<int>(context.linkHighlightMode)) + '|' +
                          (context.selection.isBlock ? "k" : "-") + number(d.red) + ',' +
                          number(d.green) + ',' + number(d.blue) + ',' + number(d.alpha);
  if (_signature != signature) {
    _signature = std::move(signature);
    clearRowCache();
    _customGlyphs.clear();
  }
}

void GlTerminalRenderer::clearRowCache() {
  for (auto& [key, row] : _rowCache) retire(row);
  _rowCache.clear();
}

void GlTerminalRenderer::retire(PreparedRow& row) {
  if (row.upload.buffer != 0) _retiredBuffers.push_back(row.upload.buffer);
  row.upload.buffer = 0;
}

void GlTerminalRenderer::markUsed(const GlyphEntry& entry) {
  if (entry.where != GlyphEntry::Where::none)
    (entry.where == GlyphEntry::Where::gray ? _gray : _color).markUsed(entry.region);
}

void GlTerminalRenderer::notePages(PreparedRow& row) const {
  const auto pages = [](const GlyphAtlas& atlas, const std::vector<RowQuad>& quads) {
    std::uint32_t out = 0;
    for (const RowQuad& q : quads)
      out |= atlas.pagesOf({static_cast<int>(q.tu), static_cast<int>(std::min(q.tv, q.tv + q.th)),
                            static_cast<int>(q.tw), static_cast<int>(std::abs(q.th))});
    return out;
  };
  row.grayPages = pages(_gray, row.gray) | pages(_gray, row.gammaGray);
  row.colorPages = pages(_color, row.color);
}

void GlTerminalRenderer::setBufferingMode(BufferingMode mode) {
  if (_bufferingMode == mode) return;
  _bufferingMode = mode;
  clearRowCache();
}

GlTerminalRenderer::PreparedRow*
GlTerminalRenderer::preparedRow(const TerminalSnapshot::Row& row, std::int64_t absoluteRow,
                                const SnapshotRenderContext& context, const RenderFrame& frame) {
  RowKey key;
  key.identity = row.sourceIdentityToken.value_or(0);
  key.revision = row.revision;
  key.absoluteRow = absoluteRow;
  if (const auto range = context.selection.columnRange(absoluteRow)) {
    key.selectionStart = range->first;
    key.selectionEnd = range->second;
  }
  if (context.linkHighlightRange) {
    for (const LinkRowRange& link : *context.linkHighlightRange) {
      if (link.row != absoluteRow) continue;
      key.links = key.links * 1000003 + static_cast<std::uint64_t>(link.start) * 131 +
                  static_cast<std::uint64_t>(link.end) + 1;
    }
  }
  const bool cacheable = row.sourceIdentityToken.has_value();
  if (cacheable) {
    if (PreparedRow* known = _rowCache.get(key)) {
      _gray.markUsed(known->grayPages);
      _color.markUsed(known->colorPages);
      return known;
    }
  }
  count(&RendererCounters::rowsRebuilt);
  PreparedRow prepared = prepareRow(row, absoluteRow, context, frame);
  // A reset during preparation voids what was just prepared too; the pass is built again.
  if (_atlasInvalidatedDuringBuild) {
    _scratchRow = std::move(prepared);
    return &_scratchRow;
  }
  if (!cacheable) {
    _scratchRow = std::move(prepared);
    return &_scratchRow;
  }
  notePages(prepared);
  return &_rowCache.put(key, std::move(prepared),
                        [&](const RowKey&, PreparedRow& evicted) { retire(evicted); });
}

namespace {

TexturedCell placed(float x, float yDown, float w, float h, float tu, float tv, float tw, float th,
                    SrgbColor color, float viewHeight) {
  // Texture coordinates move from the top-left corner to the bottom-left one (y up).
  TexturedCell cell{{x, viewHeight - (yDown + h)},
                    {w, h},
                    {tu, tv + th},
                    {tw, -th},
                    {color.red, color.green, color.blue, color.alpha}};
  return cell;
}

void pushRect(std::vector<ColorVertex>& out, double x0, double y0, double x1, double y1,
              SrgbColor c) {
  const float ax = static_cast<float>(x0), ay = static_cast<float>(y0);
  const float bx = static_cast<float>(x1), by = static_cast<float>(y1);
  const std::array<std::array<float, 2>, 6> corners{
      {{ax, ay}, {bx, ay}, {ax, by}, {bx, ay}, {bx, by}, {ax, by}}};
  for (const auto& p : corners)
    out.push_back({{p[0], p[1]}, {0, 0}, {c.red, c.green, c.blue, c.alpha}});
}

} // namespace

void GlTerminalRenderer::uploadRow(PreparedRow& row, bool replaceBackgrounds) {
  // Row-local records: y up from the row's top edge (so negative), placed by the origin.
  std::vector<ColorCell> backgrounds;
  std::vector<TexturedCell> gray;
  std::vector<GammaTexturedCell> gamma;
  std::vector<TexturedCell> color;
  for (const RowRect& b : row.backgrounds) {
    const SrgbColor c = replaceBackgrounds ? premultiplied(b.color) : b.color;
    backgrounds.push_back({{b.x, -(b.y + b.h)}, {b.w, b.h}, {c.red, c.green, c.blue, c.alpha}});
  }
  for (const RowQuad& q : row.gray)
    gray.push_back(placed(q.x, q.y, q.w, q.h, q.tu, q.tv, q.tw, q.th, q.color, 0));
  for (const RowQuad& q : row.gammaGray)
    gamma.push_back(
        {placed(q.x, q.y, q.w, q.h, q.tu, q.tv, q.tw, q.th, q.color, 0),
         {q.background.red, q.background.green, q.background.blue, q.background.alpha}});
  for (const RowQuad& q : row.color)
    color.push_back(placed(q.x, q.y, q.w, q.h, q.tu, q.tv, q.tw, q.th, q.color, 0));
  RowDraw& upload = row.upload;
  std::vector<std::uint8_t> bytes;
  const auto append = [&](const auto& records, int layer) {
    upload.offsets[static_cast<std::size_t>(layer)] = bytes.size();
    upload.counts[static_cast<std::size_t>(layer)] = static_cast<int>(records.size());
    const auto* data = reinterpret_cast<const std::uint8_t*>(records.data());
    bytes.insert(bytes.end(), data, data + records.size() * sizeof(records[0]));
  };
  append(backgrounds, 0);
  append(gray, 1);
  append(gamma, 2);
  append(color, 3);
  if (bytes.empty()) return;
  QOpenGLExtraFunctions* f = _gl->current();
  GLuint buffer = 0;
  f->glGenBuffers(1, &buffer);
  f->glBindBuffer(GL_ARRAY_BUFFER, buffer);
  f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(),
                  GL_STATIC_DRAW);
  upload.buffer = buffer;
}

DrawData GlTerminalRenderer::buildPass(const TerminalSnapshot& snapshot,
                                       const SnapshotRenderContext& context,
                                       const RenderFrame& frame) {
  DrawData data;
  data.replaceBackgrounds = context.translucentCellBackgroundAlpha.has_value();
  const double h = frame.cell.height;
  const auto viewHeight = static_cast<float>(frame.pixelHeight);
  const std::int64_t first = snapshot.yDisp;
  const std::int64_t last = snapshot.yDisp + snapshot.rowCount - 1;
  const ImageRowFrame imageFrame{frame.scale, frame.cell, viewHeight,
                                 static_cast<double>(frame.pixelWidth) / frame.scale};
  for (std::int64_t r = first; r <= last && !_atlasInvalidatedDuringBuild; ++r) {
    const std::int64_t index = r - snapshot.firstRow;
    if (index < 0 || index >= static_cast<std::int64_t>(snapshot.rows.size())) continue;
    const auto& row = *snapshot.rows[static_cast<std::size_t>(index)];
    if (!row.line) continue;
    PreparedRow* prepared = preparedRow(row, r, context, frame);
    if (prepared == nullptr) continue;
    const auto top = static_cast<float>(
        glyphs::roundHalfAway(static_cast<double>(r - snapshot.yDisp) * h * frame.scale));
    _imageLayers.placeRow(data.images, snapshot, row, r - snapshot.yDisp, prepared->placeholders,
                          imageFrame);
    if (_bufferingMode == BufferingMode::perRowPersistent) {
      if (_atlasInvalidatedDuringBuild) break;
      if (prepared->upload.buffer == 0) uploadRow(*prepared, data.replaceBackgrounds);
      RowDraw draw = prepared->upload;
      draw.originY = viewHeight - top;
      if (prepared == &_scratchRow) {
        draw.transient = true;
        _scratchRow.upload = {};
      }
      data.rows.push_back(draw);
      continue;
    }
    for (const RowRect& b : prepared->backgrounds) {
      // A colour that replaces the pixel lands as the framebuffer keeps it: premultiplied.
      const SrgbColor c = data.replaceBackgrounds ? premultiplied(b.color) : b.color;
      data.backgrounds.push_back(
          {{b.x, viewHeight - (top + b.y + b.h)}, {b.w, b.h}, {c.red, c.green, c.blue, c.alpha}});
    }
    for (const RowQuad& q : prepared->gray)
      data.grayGlyphs.push_back(
          placed(q.x, top + q.y, q.w, q.h, q.tu, q.tv, q.tw, q.th, q.color, viewHeight));
    for (const RowQuad& q : prepared->gammaGray) {
      const SrgbColor& b = q.background;
      data.gammaGlyphs.push_back(
          {placed(q.x, top + q.y, q.w, q.h, q.tu, q.tv, q.tw, q.th, q.color, viewHeight),
           {b.red, b.green, b.blue, b.alpha}});
    }
    for (const RowQuad& q : prepared->color)
      data.colorGlyphs.push_back(
          placed(q.x, top + q.y, q.w, q.h, q.tu, q.tv, q.tw, q.th, q.color, viewHeight));
  }
  if (!_atlasInvalidatedDuringBuild) buildCursor(data, snapshot, context, frame);
  return data;
}

DrawData GlTerminalRenderer::buildDrawData(const TerminalSnapshot& snapshot,
                                           const SnapshotRenderContext& context,
                                           const RenderFrame& frame) {
  beginBuildProfile();
  checkSignature(context, frame);
  normalMetrics(context);
  if (QOpenGLContext::currentContext() != nullptr) _imageLayers.beginFrame(snapshot);
  _gray.beginFrame();
  _color.beginFrame();
  DrawData data;
  for (int pass = 0;; ++pass) {
    if (pass == maxRebuildPasses) {
      // The working set does not fit: draw what fits, skip the rest this frame only.
      pellmoor::log::write("vantrel", "GlyphAtlas", pellmoor::log::Level::fault,
                           "glyph working set exceeds max atlas capacity; some glyphs will be "
                           "skipped this frame");
      _gray.setFrozen(true);
      _color.setFrozen(true);
    }
    _atlasInvalidatedDuringBuild = false;
    data = buildPass(snapshot, context, frame);
    if (!_atlasInvalidatedDuringBuild || pass >= maxRebuildPasses) break;
    count(&RendererCounters::atlasInvalidationBuildAttempts);
    pellmoor::log::write("vantrel", "GlyphAtlas", pellmoor::log::Level::info,
                         "glyph atlas changed during frame build; rebuild pass " +
                             std::to_string(pass + 1) + "/" + std::to_string(maxRebuildPasses));
  }
  _atlasInvalidatedDuringBuild = false;
  endBuildProfile();
  return data;
}

void GlTerminalRenderer::buildCursor(DrawData& data, const TerminalSnapshot& snapshot,
                                     const SnapshotRenderContext& context,
                                     const RenderFrame& frame) {
  if (!snapshot.cursor) return;
  const SnapshotCursor& cursor = *snapshot.cursor;
  const std::int64_t lower = snapshot.yDisp;
  const std::int64_t upper = snapshot.yDisp + snapshot.rowCount - 1;
  if (cursor.hidden || cursor.absoluteRow < lower || cursor.absoluteRow > upper ||
      cursor.visualCol < 0 || cursor.visualCol >= snapshot.cols)
    return;
  const CursorStyle style = snapshot.cursorStyle;
  const bool blinking = style == CursorStyle::blinkBlock || style == CursorStyle::blinkUnderline ||
                        style == CursorStyle::blinkBar;
  if (frame.cursorHasFocus && blinking && !_redraw->cursorBlinkOn()) return;

  const double s = frame.scale;
  const double w = cursor.renderMode == BufferLine::RenderLineMode::single ? 1 : 2;
  const double cellWidth = frame.cell.width;
  const double cellHeight = frame.cell.height;
  const double H = frame.pixelHeight / s;
  const std::int64_t screenRow = cursor.absoluteRow - snapshot.yDisp;
  const double x0 = static_cast<double>(cursor.visualCol) * cellWidth * s * w;
  const double x1 = x0 + cellWidth * s * w * static_cast<double>(cursor.columnWidth);
  const double y0 = (H - static_cast<double>(screenRow + 1) * cellHeight) * s;
  const double y1 = y0 + cellHeight * s;
  const SrgbColor color = clamped(cursor.renderData.cursorColor);
  auto& rects = data.cursorColorVertices;
  if (!frame.cursorHasFocus) {
    const double t = std::max(1.5 * s, 1.0);
    pushRect(rects, x0, y0, x1, y0 + t, color);
    pushRect(rects, x0, y1 - t, x1, y1, color);
    pushRect(rects, x0, y0, x0 + t, y1, color);
    pushRect(rects, x1 - t, y0, x1, y1, color);
    return;
  }
  switch (style) {
  case CursorStyle::blinkBlock:
  case CursorStyle::steadyBlock:
    break;
  case CursorStyle::blinkUnderline:
  case CursorStyle::steadyUnderline:
    pushRect(rects, x0, y0, x1, y0 + std::max(2 * s, 1.0), color);
    return;
  default:
    pushRect(rects, x0, y0, x0 + std::max(2 * s, 1.0), y1, color);
    return;
  }
  pushRect(rects, x0, y0, x1, y1, color);

  const CaretRenderData& rd = cursor.renderData;
  const auto flags = rd.cellAttribute.style.rawValue;
  if ((flags & CharacterStyle::invisible) != 0) return;
  if ((flags & CharacterStyle::blink) != 0 && !snapshot.style.textBlinkVisible) return;
  if (rd.code == 0 || rd.character.empty() || rd.character == " ") return;
  const SrgbColor tint = premultiplied(rd.textColor);

  // A glyph quad (y up) clipped to the cell, the texture edges moving with it.
  const auto place = [&](const GlyphEntry& entry, double gx0, double gy0) {
    double gx1 = gx0 + entry.region.width;
    double gy1 = gy0 + entry.region.height;
    double tu0 = entry.region.x, tu1 = entry.region.x + entry.region.width;
    double tv0 = entry.region.y, tv1 = entry.region.y + entry.region.height;
    const auto clip = [](double& a0, double& a1, double& t0, double& t1, double lo, double hi) {
      const double span = a1 - a0;
      if (span <= 0) return false;
      const double n0 = std::max(a0, lo), n1 = std::min(a1, hi);
      if (n1 <= n0) return false;
      const double per = (t1 - t0) / span;
      t0 += (n0 - a0) * per;
      t1 -= (a1 - n1) * per;
      a0 = n0;
      a1 = n1;
      return true;
    };
    if (!clip(gx0, gx1, tu0, tu1, x0, x1) || !clip(gy0, gy1, tv0, tv1, y0, y1)) return;
    const bool colour = entry.where == GlyphEntry::Where::color;
    const SrgbColor c = colour ? SrgbColor{1, 1, 1, 1} : tint;
    auto& list = colour ? data.cursorGlyphVerticesColor : data.cursorGlyphVerticesGray;
    const std::array<std::array<double, 4>, 6> corners{{{gx0, gy0, tu0, tv0},
                                                        {gx1, gy0, tu1, tv0},
                                                        {gx0, gy1, tu0, tv1},
                                                        {gx1, gy0, tu1, tv0},
                                                        {gx1, gy1, tu1, tv1},
                                                        {gx0, gy1, tu0, tv1}}};
    for (const auto& p : corners)
      list.push_back({{static_cast<float>(p[0]), static_cast<float>(p[1])},
                      {static_cast<float>(p[2]), static_cast<float>(p[3])},
                      {c.red, c.green, c.blue, c.alpha}});
  };

  const auto code = static_cast<std::uint32_t>(rd.code);
  if (rd.customBlockGlyphs && isPowerlineGlyph(code)) {
    // Drawn as the rows draw it, not from the font, so the caret cell matches its neighbours.
    using Mode = BufferLine::RenderLineMode;
    const bool doubledHeight =
        cursor.renderMode == Mode::doubledTop || cursor.renderMode == Mode::doubledDown;
    const int width = static_cast<int>(std::max<std::int64_t>(1, glyphs::roundHalfAway(x1 - x0)));
    const int height = static_cast<int>(
        std::max<std::int64_t>(1, glyphs::roundHalfAway(cellHeight * s * (doubledHeight ? 2 : 1))));
    const double thickness = _cellFonts.normal().decoration.lineWidth * s * 1.35;
    const std::string key = "c|" + std::to_string(code) + '|' + std::to_string(width) + '|' +
                            std::to_string(height) + '|' + number(thickness) + '|' + number(s);
    const GlyphEntry& entry = customEntry(key, [&] {
      GlyphRasterizationResult result;
      std::vector<std::uint8_t> pixels(
          static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
      if (!drawCustomGlyphBitmap(pixels.data(), width, height, 4, code, s, thickness, true))
        return result;
      result.kind = GlyphRasterizationResult::Kind::bitmap;
      result.bitmap.width = width;
      result.bitmap.height = height;
      result.bitmap.pixels = std::move(pixels);
      return result;
    });
    if (entry.where != GlyphEntry::Where::gray) return;
    // A double-height line shows the glyph's upper half on its top row, the lower on the other.
    const double bottom = cursor.renderMode == Mode::doubledTop ? y1 - height : y0;
    place(entry, x0, bottom);
    return;
  }

  const QString character = QString::fromStdString(rd.character);
  const std::u16string text(reinterpret_cast<const char16_t*>(character.utf16()),
                            static_cast<std::size_t>(character.size()));
  const FontId font = rd.normalFont != 0 ? rd.normalFont : context.fonts[0];
  const Shaped& shaped = shape(font, text, context);
  const glyphs::NormalFontMetrics& metrics = _cellFonts.normal();
  const double baseline =
      glyphs::baselineOffset(metrics.ascent, metrics.descent, metrics.leading, cellHeight);
  const double baselineUp = H - static_cast<double>(screenRow + 1) * cellHeight + baseline;
  for (const ShapedRun& run : shaped.runs) {
    for (std::size_t i = 0; i < run.glyphs.size(); ++i) {
      glyphs::GlyphSlotFit fit;
      if (cursor.columnWidth >= 2) {
        const GlyphMetrics m = glyphMetrics(run.font, run.token, run.glyphs[i], run.metrics);
        fit = glyphs::wideGlyphAdjustment(frame.cell, cursor.columnWidth, run.advances[i],
                                          {m.inkX, m.inkY, m.inkWidth, m.inkHeight}, baseline);
      }
      const double sx = s * w * fit.scaleX;
      const double sy = s * fit.scaleY;
      const GlyphEntry& entry = glyphEntry(run.font, run.token, run.glyphs[i], sx, sy);
      if (entry.where == GlyphEntry::Where::none) continue;
      // y up: the bitmap's bottom edge sits (top + height) below the origin.
      const double ox = static_cast<double>(glyphs::roundHalfAway(
          (fit.dx * w + static_cast<double>(cursor.visualCol) * cellWidth * w) * s));
      const double oy = static_cast<double>(
          glyphs::roundHalfAway((baselineUp + run.positions[i].y() * -1 + fit.dy) * s));
      place(entry, ox + entry.left, oy - (entry.top + entry.region.height));
    }
  }
}

// ----- Encoding ----------------------------------------------------------------------------

void GlTerminalRenderer::uploadAtlases() {
  Gl& gl = *_gl;
  QOpenGLExtraFunctions* f = gl.current();
  f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  const auto sync = [&](GlyphAtlas& atlas, GLuint texture, int& textureSize) {
    const auto dirty = atlas.takeDirtyRows();
    f->glBindTexture(GL_TEXTURE_2D, texture);
    const bool gray = atlas.format() == GlyphAtlasFormat::grayscale;
    const GLenum format = gray ? GL_RED : GL_BGRA;
    if (textureSize != atlas.size()) {
      textureSize = atlas.size();
      f->glTexImage2D(GL_TEXTURE_2D, 0, gray ? GL_R8 : GL_RGBA8, textureSize, textureSize, 0,
                      format, GL_UNSIGNED_BYTE, atlas.pixels().data());
      return;
    }
    if (!dirty) return;
    const std::size_t rowBytes =
        static_cast<std::size_t>(atlas.size()) * static_cast<std::size_t>(atlas.bytesPerPixel());
    f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, dirty->first, atlas.size(),
                       dirty->second - dirty->first, format, GL_UNSIGNED_BYTE,
                       atlas.pixels().data() + static_cast<std::size_t>(dirty->first) * rowBytes);
  };
  sync(_gray, gl.grayTexture, gl.grayTextureSize);
  sync(_color, gl.colorTexture, gl.colorTextureSize);
}

void GlTerminalRenderer::encode(const DrawData& data, const RenderFrame& frame,
                                const SnapshotRenderContext& context, unsigned framebuffer) {
  Gl& gl = *_gl;
  QOpenGLExtraFunctions* f = gl.current();
  f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  f->glViewport(0, 0, frame.pixelWidth, frame.pixelHeight);
  f->glDisable(GL_DEPTH_TEST);
  f->glDisable(GL_SCISSOR_TEST);
  const SrgbColor bg = premultiplied(context.effectiveBackgroundColor);
  f->glClearColor(bg.red, bg.green, bg.blue, bg.alpha);
  f->glClear(GL_COLOR_BUFFER_BIT);
  if (!_retiredBuffers.empty()) {
    f->glDeleteBuffers(static_cast<GLsizei>(_retiredBuffers.size()), _retiredBuffers.data());
    _retiredBuffers.clear();
  }
  uploadAtlases();
  _pool.beginFrame();
  _pool.deleteReleased(*f);
  f->glBindVertexArray(gl.vao());
  const float viewport[2] = {static_cast<float>(frame.pixelWidth),
                             static_cast<float>(frame.pixelHeight)};

  const auto use = [&](Program program, const GlyphAtlas* atlas) {
    const PipelineRow& row = pipelines[program];
    f->glUseProgram(gl.programs[program]);
    f->glUniform2fv(gl.viewportUniform[program], 1, viewport);
    if (gl.originUniform[program] >= 0) f->glUniform2f(gl.originUniform[program], 0, 0);
    if (atlas != nullptr) {
      const float size[2] = {static_cast<float>(atlas->size()), static_cast<float>(atlas->size())};
      f->glUniform2fv(gl.atlasSizeUniform[program], 1, size);
      f->glActiveTexture(GL_TEXTURE0);
      f->glBindTexture(GL_TEXTURE_2D, atlas == &_gray ? gl.grayTexture : gl.colorTexture);
    }
    if (!row.blending) {
      f->glDisable(GL_BLEND);
      return;
    }
    f->glEnable(GL_BLEND);
    f->glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    f->glBlendFuncSeparate(row.premultiplied ? GL_ONE : GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA,
                           GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  };
  const auto attribute = [&](GLuint index, int components, std::size_t stride, std::size_t offset,
                             GLuint divisor) {
    f->glEnableVertexAttribArray(index);
    f->glVertexAttribPointer(index, components, GL_FLOAT, GL_FALSE, static_cast<GLsizei>(stride),
                             reinterpret_cast<const void*>(offset));
    f->glVertexAttribDivisor(index, divisor);
  };
  const auto reset = [&] {
    for (GLuint i = 0; i < 6; ++i) f->glDisableVertexAttribArray(i);
  };
  const auto drawCells = [&](const auto& cells, Program program, const GlyphAtlas* atlas) {
    if (cells.empty()) return;
    using Cell = typename std::decay_t<decltype(cells)>::value_type;
    // A layer without a buffer is skipped this frame.
    if (!_pool.makeBuffer(*f, cells)) return;
    use(program, atlas);
    reset();
    if constexpr (std::is_same_v<Cell, GammaTexturedCell>) {
      f->glUniform1f(gl.gammaUniform, static_cast<float>(_textGamma));
      attribute(0, 2, sizeof(Cell), offsetof(TexturedCell, position), 1);
      attribute(1, 2, sizeof(Cell), offsetof(TexturedCell, size), 1);
      attribute(2, 2, sizeof(Cell), offsetof(TexturedCell, texOrigin), 1);
      attribute(3, 2, sizeof(Cell), offsetof(TexturedCell, texSize), 1);
      attribute(4, 4, sizeof(Cell), offsetof(TexturedCell, color), 1);
      attribute(5, 4, sizeof(Cell), offsetof(GammaTexturedCell, background), 1);
    } else if constexpr (std::is_same_v<Cell, TexturedCell>) {
      attribute(0, 2, sizeof(Cell), offsetof(TexturedCell, position), 1);
      attribute(1, 2, sizeof(Cell), offsetof(TexturedCell, size), 1);
      attribute(2, 2, sizeof(Cell), offsetof(TexturedCell, texOrigin), 1);
      attribute(3, 2, sizeof(Cell), offsetof(TexturedCell, texSize), 1);
      attribute(4, 4, sizeof(Cell), offsetof(TexturedCell, color), 1);
    } else {
      attribute(0, 2, sizeof(Cell), offsetof(ColorCell, position), 1);
      attribute(1, 2, sizeof(Cell), offsetof(ColorCell, size), 1);
      attribute(4, 4, sizeof(Cell), offsetof(ColorCell, color), 1);
    }
    f->glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(cells.size()));
  };
  const auto drawVertices = [&](const std::vector<ColorVertex>& vertices, Program program,
                                const GlyphAtlas* atlas) {
    if (vertices.empty()) return;
    if (!_pool.makeBuffer(*f, vertices)) return;
    use(program, atlas);
    reset();
    attribute(0, 2, sizeof(ColorVertex), offsetof(ColorVertex, position), 0);
    attribute(1, 2, sizeof(ColorVertex), offsetof(ColorVertex, texPixel), 0);
    attribute(2, 4, sizeof(ColorVertex), offsetof(ColorVertex, color), 0);
    f->glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices.size()));
  };

  // Rows from their own buffers, layer by layer: the program once, then every row that has
  // records in that layer at its place.
  const auto drawRows = [&](int layer, Program program, const GlyphAtlas* atlas) {
    bool used = false;
    for (const RowDraw& row : data.rows) {
      const int count = row.counts[static_cast<std::size_t>(layer)];
      if (row.buffer == 0 || count == 0) continue;
      if (!used) use(program, atlas);
      used = true;
      if (layer == 2) f->glUniform1f(gl.gammaUniform, static_cast<float>(_textGamma));
      f->glUniform2f(gl.originUniform[program], 0, row.originY);
      f->glBindBuffer(GL_ARRAY_BUFFER, row.buffer);
      reset();
      const std::size_t base = row.offsets[static_cast<std::size_t>(layer)];
      if (layer == 0) {
        attribute(0, 2, sizeof(ColorCell), base + offsetof(ColorCell, position), 1);
        attribute(1, 2, sizeof(ColorCell), base + offsetof(ColorCell, size), 1);
        attribute(4, 4, sizeof(ColorCell), base + offsetof(ColorCell, color), 1);
      } else {
        const std::size_t stride = layer == 2 ? sizeof(GammaTexturedCell) : sizeof(TexturedCell);
        attribute(0, 2, stride, base + offsetof(TexturedCell, position), 1);
        attribute(1, 2, stride, base + offsetof(TexturedCell, size), 1);
        attribute(2, 2, stride, base + offsetof(TexturedCell, texOrigin), 1);
        attribute(3, 2, stride, base + offsetof(TexturedCell, texSize), 1);
        attribute(4, 4, stride, base + offsetof(TexturedCell, color), 1);
        if (layer == 2) attribute(5, 4, stride, base + offsetof(GammaTexturedCell, background), 1);
      }
      f->glDrawArraysInstanced(GL_TRIANGLES, 0, 6, count);
    }
  };
  // Image layers: one upload each, then a draw per image with its own texture.
  const auto drawImages = [&](ImageLayer layer) {
    const std::vector<ImageDraw>& images = data.images[layer];
    if (images.empty()) return;
    std::vector<ImageVertex> vertices;
    vertices.reserve(images.size() * 6);
    for (const ImageDraw& image : images)
      vertices.insert(vertices.end(), image.vertices.begin(), image.vertices.end());
    use(imageProgram, nullptr);
    // The images' own buffer; the binding the other layers use is put back after.
    GLint bound = 0;
    f->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
    f->glBindBuffer(GL_ARRAY_BUFFER, _imageLayers.vertexBuffer());
    f->glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(ImageVertex)),
                    vertices.data(), GL_STREAM_DRAW);
    reset();
    attribute(0, 2, sizeof(ImageVertex), offsetof(ImageVertex, position), 0);
    attribute(1, 2, sizeof(ImageVertex), offsetof(ImageVertex, texPixel), 0);
    attribute(2, 4, sizeof(ImageVertex), offsetof(ImageVertex, color), 0);
    f->glActiveTexture(GL_TEXTURE0);
    for (std::size_t i = 0; i < images.size(); ++i) {
      const ImageDraw& image = images[i];
      f->glUniform2f(gl.atlasSizeUniform[imageProgram], image.textureWidth, image.textureHeight);
      f->glUniform4f(gl.sourceRectUniform, image.sourceRect[0] / image.textureWidth,
                     image.sourceRect[1] / image.textureHeight,
                     image.sourceRect[2] / image.textureWidth,
                     image.sourceRect[3] / image.textureHeight);
      f->glBindTexture(GL_TEXTURE_2D, image.texture);
      f->glDrawArrays(GL_TRIANGLES, static_cast<GLint>(i * 6), 6);
    }
    f->glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(bound));
  };

  const Program backgroundProgram =
      data.replaceBackgrounds ? cellBackgroundReplaceProgram : cellColorProgram;
  drawImages(belowBackgrounds);
  if (!data.rows.empty()) drawRows(0, backgroundProgram, nullptr);
  drawCells(data.backgrounds, backgroundProgram, nullptr);
  drawImages(underText);
  if (!data.rows.empty()) {
    drawRows(1, cellTextGrayProgram, &_gray);
    drawRows(2, cellTextGammaProgram, &_gray);
    drawRows(3, cellTextProgram, &_color);
    for (const RowDraw& row : data.rows)
      if (row.transient && row.buffer != 0) _retiredBuffers.push_back(row.buffer);
  }
  drawCells(data.grayGlyphs, cellTextGrayProgram, &_gray);
  drawCells(data.gammaGlyphs, cellTextGammaProgram, &_gray);
  drawCells(data.colorGlyphs, cellTextProgram, &_color);
  drawImages(overText);
  drawVertices(data.cursorColorVertices, colorProgram, nullptr);
  drawVertices(data.cursorGlyphVerticesGray, textGrayProgram, &_gray);
  drawVertices(data.cursorGlyphVerticesColor, textProgram, &_color);
  reset();
  f->glBindVertexArray(0);
  f->glDisable(GL_BLEND);
}

namespace {

// An interval of the profiling statistics that ends with its scope.
class ScopedInterval {
public:
  explicit ScopedInterval(ProfilingEvent event)
      : _interval(ProfilingInterval::begin(event, std::nullopt)) {}
  ~ScopedInterval() { _interval.end(); }
  ScopedInterval(const ScopedInterval&) = delete;
  ScopedInterval& operator=(const ScopedInterval&) = delete;

private:
  ProfilingInterval _interval;
};

bool cursorBlinks(const TerminalSnapshot& snapshot, const RenderFrame& frame) {
  const CursorStyle style = snapshot.cursorStyle;
  return (style == CursorStyle::blinkBlock || style == CursorStyle::blinkUnderline ||
          style == CursorStyle::blinkBar) &&
         snapshot.cursor && !snapshot.cursor->hidden && frame.cursorHasFocus;
}

} // namespace

bool GlTerminalRenderer::beginFrame() {
  std::unique_lock lock(_frameLock);
  if (_inFlight && !_completion && _gl->fence != nullptr) {
    // No completion thread: the fence is checked here, without waiting.
    QOpenGLExtraFunctions* f = _gl->current();
    if (f->glClientWaitSync(_gl->fence, 0, 0) != GL_TIMEOUT_EXPIRED) {
      f->glDeleteSync(_gl->fence);
      _gl->fence = nullptr;
      lock.unlock();
      frameCompleted();
      lock.lock();
    }
  }
  if (_inFlight) {
    // One frame in flight: this one is redrawn when that one completes.
    _redraw->setPendingRedraw();
    if (TerminalProfiling::statisticsEnabled()) {
      std::lock_guard counters(_countersLock);
      ++_counters.framesSkipped;
    }
    return false;
  }
  _inFlight = true;
  return true;
}

void GlTerminalRenderer::endFrameWithoutCommit() {
  {
    std::lock_guard lock(_frameLock);
    _inFlight = false;
  }
  _frameIdle.notify_all();
}

void GlTerminalRenderer::commit() {
  QOpenGLExtraFunctions* f = _gl->current();
  {
    // Registered before the fence goes out: the completion may come at once.
    std::lock_guard lock(_frameLock);
    _pendingBatch = _pool.recycler().registerBatch(_pool.frameBuffers());
  }
  GLsync fence = f->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  f->glFlush();
  if (_completion)
    _completion->submit(fence);
  else
    _gl->fence = fence;
}

void GlTerminalRenderer::frameCompleted() {
  // Counted before the frame stops being in flight: a waiter that sees it done may read the
  // count at once, without waiting for the notification.
  {
    std::lock_guard lock(_countersLock);
    ++_completedRenderCount;
  }
  std::function<void()> presented;
  std::optional<std::uint64_t> batch;
  {
    std::lock_guard lock(_frameLock);
    _inFlight = false;
    presented = _framePresented;
    batch = std::exchange(_pendingBatch, std::nullopt);
  }
  if (batch) _pool.recycler().completeBatch(*batch);
  _frameIdle.notify_all();
  _redraw->fireIfPending();
  if (presented) presented();
}

void GlTerminalRenderer::draw(const TerminalSnapshot& snapshot,
                              const SnapshotRenderContext& context, const RenderFrame& frame,
                              unsigned framebuffer) {
  GpuSignpost signpost("GL.Draw");
  ScopedInterval interval(ProfilingEvent::frameDraw);
  if (!beginFrame()) return;
  if (frame.pixelWidth < 1 || frame.pixelHeight < 1) {
    _redraw->setPendingRedraw();
    endFrameWithoutCommit();
    return;
  }
  _gl->current();
  drawFrame(snapshot, context, frame, framebuffer);
}

void GlTerminalRenderer::draw() {
  GpuSignpost signpost("GL.Draw");
  ScopedInterval interval(ProfilingEvent::frameDraw);
  if (!beginFrame()) return;
  std::optional<PreparedSnapshot> prepared = std::exchange(preparedSnapshot, std::nullopt);
  if (!prepared || !prepared->snapshot) {
    endFrameWithoutCommit();
    return;
  }
  std::optional<GlDrawable> drawable;
  {
    GpuSignpost current("GL.CurrentDrawable");
    ScopedInterval wait(ProfilingEvent::gpuDrawable);
    if (_surface) drawable = _surface->nextDrawable();
  }
  if (!drawable || drawable->frame.pixelWidth < 1 || drawable->frame.pixelHeight < 1) {
    // Dropped; the surface asks for a redraw once it can draw again.
    _redraw->setPendingRedraw();
    endFrameWithoutCommit();
    return;
  }
  _gl->current();
  drawFrame(*prepared->snapshot, prepared->context, drawable->frame, drawable->framebuffer);
  if (drawable->present) drawable->present();
}

void GlTerminalRenderer::drawFrame(const TerminalSnapshot& snapshot,
                                   const SnapshotRenderContext& context, const RenderFrame& frame,
                                   unsigned framebuffer) {
  {
    std::lock_guard lock(_diagnosticsLock);
    if (_frameHook) _frameHook(frame);
  }
  DrawData data;
  {
    GpuSignpost build("GL.BuildDrawData");
    updateCursorBlinkWanted(cursorBlinks(snapshot, frame));
    ScopedInterval interval(ProfilingEvent::gpuBuildDrawData);
    data = buildDrawData(snapshot, context, frame);
  }
  if (_capturesDrawData) {
    std::lock_guard lock(_diagnosticsLock);
    _lastDrawData = data;
  }
  ScopedInterval interval(ProfilingEvent::gpuEncode);
  {
    GpuSignpost encoding("GL.Encode");
    encode(data, frame, context, framebuffer);
  }
  if (_capturesImage) {
    // Read before the commit: the frame's pixels, whatever the surface does with them later.
    QOpenGLExtraFunctions* f = _gl->current();
    QImage image(frame.pixelWidth, frame.pixelHeight, QImage::Format_RGBA8888_Premultiplied);
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    f->glReadPixels(0, 0, frame.pixelWidth, frame.pixelHeight, GL_RGBA, GL_UNSIGNED_BYTE,
                    image.bits());
    std::lock_guard lock(_diagnosticsLock);
    _lastImage = image.mirrored(); // GL rows run bottom up
  }
  {
    GpuSignpost committing("GL.Commit");
    commit();
  }
  if (_waitAfterCommit) waitForCompletion();
}

QImage GlTerminalRenderer::lastRenderedImage() const {
  std::lock_guard lock(_diagnosticsLock);
  return _lastImage;
}

std::optional<DrawData> GlTerminalRenderer::lastDrawData() const {
  std::lock_guard lock(_diagnosticsLock);
  return _lastDrawData;
}

void GlTerminalRenderer::setFrameHook(std::function<void(const RenderFrame&)> hook) {
  std::lock_guard lock(_diagnosticsLock);
  _frameHook = std::move(hook);
}

bool GlTerminalRenderer::waitForFrameInFlight(std::chrono::nanoseconds timeout) {
  if (!_completion) {
    std::unique_lock lock(_frameLock);
    if (!_inFlight) return true;
    if (_gl->fence == nullptr || QOpenGLContext::currentContext() == nullptr) return false;
    QOpenGLExtraFunctions* f = _gl->current();
    const GLenum state = f->glClientWaitSync(_gl->fence, GL_SYNC_FLUSH_COMMANDS_BIT,
                                             static_cast<GLuint64>(timeout.count()));
    if (state == GL_TIMEOUT_EXPIRED || state == GL_WAIT_FAILED) return false;
    f->glDeleteSync(_gl->fence);
    _gl->fence = nullptr;
    lock.unlock();
    frameCompleted();
    return true;
  }
  std::unique_lock lock(_frameLock);
  return _frameIdle.wait_for(lock, timeout, [&] { return !_inFlight; });
}

bool GlTerminalRenderer::waitForCompletion() {
  return waitForFrameInFlight(std::chrono::seconds(5));
}

} // namespace vantrel::gpu
