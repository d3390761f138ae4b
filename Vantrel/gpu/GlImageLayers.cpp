/*
 * Builds the textured quads for the images that touch one terminal row. placeRow goes through
 * graphics placements, placeholder cells and raster slices in turn; for each it works out where
 * the whole image lies, which part falls to this row or cell, and the source rectangle, and
 * RowPlacer turns that into six vertices in the list of a layer. Geometry stays in logical pixels
 * with y down until RowPlacer scales and flips it for GL.
 */
#include "Vantrel/gpu/GlImageLayers.hpp"

#include "Vantrel/frame/RasterImages.hpp"
#include "Vantrel/surface/ImagePlacement.hpp"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <algorithm>

namespace vantrel::gpu {

namespace {

// Logical pixels, y down from the top of the grid; texture pixels likewise.
struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Written so that a box with NaN edges counts as empty too.
  bool empty() const { return !(x1 > x0) || !(y1 > y0); }
};

Box intersect(const Box& a, const Box& b) {
  // Boxes that do not meet give an inverted box, which empty() reports.
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

Box boxOf(const surface::ImageRect& r) {
  return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// The part of source that shows in `part` when all of source fills `whole`.
Box sourceOf(const Box& whole, const Box& part, const Box& source) {
  // whole must not be empty, as its size divides here. With whole 0 to 40, part 20 to 40 and
  // source 0 to 100 along y, the result is 50 to 100.
  const double sx = (source.x1 - source.x0) / (whole.x1 - whole.x0);
  const double sy = (source.y1 - source.y0) / (whole.y1 - whole.y0);
  return {source.x0 + (part.x0 - whole.x0) * sx, source.y0 + (part.y0 - whole.y0) * sy,
          source.x0 + (part.x1 - whole.x0) * sx, source.y0 + (part.y1 - whole.y0) * sy};
}

// Places quads on one row as the CPU path's row transform does: wide rows doubled along x,
// doubled rows along both axes about their top or bottom edge and cut to their own band.
class RowPlacer {
public:
  RowPlacer(ImageDraws& out, const ImageRowFrame& frame, BufferLine::RenderLineMode mode,
            double top)
      : _out(out), _frame(frame), _mode(mode), _top(top) {}

  void add(ImageLayer layer, unsigned texture, double textureWidth, double textureHeight,
           const Box& whole, const Box& part, const Box& source) {
    if (texture == 0 || part.empty() || whole.empty()) return;
    using Mode = BufferLine::RenderLineMode;
    Box placed = part;
    Box texturePart = sourceOf(whole, part, source);
    if (_mode != Mode::single) {
      // Doubling about x = 0 moves the image as well as widening it: 30 to 50 becomes 60 to 100.
      placed.x0 *= 2;
      placed.x1 *= 2;
    }
    if (_mode == Mode::doubledTop || _mode == Mode::doubledDown) {
      const double h = _frame.cell.height;
      // With a row at 100 to 120, a quad filling it grows to 100 to 140 from the top edge or to 80
      // to 120 from the bottom edge; the cut to 100 to 120 leaves the upper or the lower half.
      const double anchor = _mode == Mode::doubledTop ? _top : _top + h;
      placed.y0 = anchor + 2 * (placed.y0 - anchor);
      placed.y1 = anchor + 2 * (placed.y1 - anchor);
      const Box clipped = intersect(placed, {0, _top, _frame.drawWidth, _top + h});
      if (clipped.empty()) return;
      texturePart = sourceOf(placed, clipped, texturePart);
      placed = clipped;
    }
    const double s = _frame.scale;
    const float h = _frame.pixelHeight;
    const float x0 = static_cast<float>(placed.x0 * s), x1 = static_cast<float>(placed.x1 * s);
    // GL counts y from the bottom: at scale 2 and a height of 600, y = 100 becomes 600 - 200 =
    // 400.
    const float top = h - static_cast<float>(placed.y0 * s);
    const float bottom = h - static_cast<float>(placed.y1 * s);
    const auto u0 = static_cast<float>(texturePart.x0), u1 = static_cast<float>(texturePart.x1);
    const auto v0 = static_cast<float>(texturePart.y0), v1 = static_cast<float>(texturePart.y1);
    ImageDraw draw;
    draw.texture = texture;
    draw.textureWidth = static_cast<float>(textureWidth);
    draw.textureHeight = static_cast<float>(textureHeight);
    // Centres of the first and last source texels: 10 to 14 gives 10.5 and 13.5, and a span under
    // one texel gives its middle twice. Linear filtering between these bounds takes in no texel
    // outside the source. They come from the full source, not from this row's part, so they are
    // the same for each band of a placement.
    const auto centre = [](double from, double to, int i) {
      return static_cast<float>(to - from >= 1 ? (i == 0 ? from + 0.5 : to - 0.5)
                                               : (from + to) / 2);
    };
    draw.sourceRect[0] = centre(source.x0, source.x1, 0);
    draw.sourceRect[1] = centre(source.y0, source.y1, 0);
    draw.sourceRect[2] = centre(source.x0, source.x1, 1);
    draw.sourceRect[3] = centre(source.y0, source.y1, 1);
    const ImageVertex corners[4] = {{{x0, bottom}, {u0, v1}, {1, 1, 1, 1}},
                                    {{x1, bottom}, {u1, v1}, {1, 1, 1, 1}},
                                    {{x0, top}, {u0, v0}, {1, 1, 1, 1}},
                                    {{x1, top}, {u1, v0}, {1, 1, 1, 1}}};
    // Two triangles with the same winding, sharing the diagonal from bottom right to top left.
    draw.vertices = {corners[0], corners[1], corners[2], corners[1], corners[3], corners[2]};
    _out[layer].push_back(draw);
  }

private:
  ImageDraws& _out;
  const ImageRowFrame& _frame;
  BufferLine::RenderLineMode _mode;
  double _top;
};

// The placement's source rectangle when it lies inside its image, which has pixels.
const KittyGraphicsRenderImage* placementSource(const KittyGraphicsRenderPlacement& placement,
                                                const KittyGraphicsRenderSnapshot& kitty,
                                                Box& source) {
  auto found = kitty.imagesById.find(placement.imageId);
  if (found == kitty.imagesById.end() || !found->second.rgba) return nullptr;
  const KittyGraphicsRenderImage& image = found->second;
  const auto& s = placement.visibleSource;
  // A rectangle that leaves the image is refused rather than clipped: in an image 100 wide, x = 90
  // with width 20 ends at 110 and gives null. source is written only on success.
  if (s.width <= 0 || s.height <= 0 || s.x < 0 || s.y < 0 || s.x + s.width > image.width ||
      s.y + s.height > image.height)
    return nullptr;
  source = {static_cast<double>(s.x), static_cast<double>(s.y), static_cast<double>(s.x + s.width),
            static_cast<double>(s.y + s.height)};
  return &image;
}

} // namespace

unsigned GlImageLayers::vertexBuffer() {
  if (_vertexBuffer == 0)
    QOpenGLContext::currentContext()->extraFunctions()->glGenBuffers(1, &_vertexBuffer);
  return _vertexBuffer;
}

void GlImageLayers::clear() {
  _textures.clear();
  if (_vertexBuffer != 0) {
    if (QOpenGLContext* context = QOpenGLContext::currentContext())
      context->extraFunctions()->glDeleteBuffers(1, &_vertexBuffer);
    // With the name back at 0, the next vertexBuffer call makes a new buffer.
    _vertexBuffer = 0;
  }
}

void GlImageLayers::placeRow(ImageDraws& out, const TerminalSnapshot& snapshot,
                             const TerminalSnapshot::Row& row, std::int64_t screenRow,
                             const std::vector<ImagePlaceholderCell>& placeholders,
                             const ImageRowFrame& frame) {
  const KittyGraphicsRenderSnapshot& kitty = snapshot.kitty;
  // Placeholder cells also draw from the placements, so without placements they have nothing to
  // show either.
  if (kitty.placements.empty() && row.images.empty()) return;
  const double w = frame.cell.width, h = frame.cell.height;
  const double top = static_cast<double>(screenRow) * h;
  RowPlacer placer(out, frame,
                   row.line ? row.line->renderMode() : BufferLine::RenderLineMode::single, top);
  const surface::ImageGrid grid{w, h, frame.scale};

  // Each row draws its own band of a placement.
  const Box band{0, top, static_cast<double>(snapshot.cols) * w, top + h};
  for (const auto& placement : kitty.placements) {
    const auto& g = placement.geometry;
    // The end row is exclusive: a placement at row 3 with 2 rows covers 3 and 4. Virtual
    // placements show only through placeholder cells.
    if (placement.isVirtual || screenRow < g.row || screenRow >= g.row + g.rows) continue;
    Box source;
    const KittyGraphicsRenderImage* image = placementSource(placement, kitty, source);
    if (!image) continue;
    const Box whole = boxOf(surface::kittyPlacementRect(placement, screenRow, top, grid));
    if (whole.empty()) continue;
    const Box part = intersect(whole, band);
    if (part.empty()) continue;
    const unsigned texture = _textures.kittyImageTexture(*image);
    // The cast relies on kittyLayer numbering its layers as ImageLayer does.
    const auto layer = static_cast<ImageLayer>(surface::kittyLayer(placement.zIndex));
    placer.add(layer, texture, static_cast<double>(image->width),
               static_cast<double>(image->height), whole, part, source);
  }

  for (const ImagePlaceholderCell& cell : placeholders) {
    const KittyGraphicsRenderPlacement* chosen = surface::selectPlaceholderPlacement(kitty, cell);
    if (!chosen) continue;
    Box source;
    const KittyGraphicsRenderImage* image = placementSource(*chosen, kitty, source);
    if (!image) continue;
    // The image is fitted to the placement's area as a whole, and the cell then shows only the
    // piece that lies over it; add drops a cell beside the fitted image, where part is empty.
    const Box whole =
        boxOf(surface::fitKeepingAspect(surface::placeholderArea(*chosen, cell, top, grid),
                                        source.x1 - source.x0, source.y1 - source.y0));
    if (whole.empty()) continue;
    const double x = static_cast<double>(cell.col) * w;
    const Box part = intersect(whole, {x, top, x + w, top + h});
    placer.add(overText, _textures.kittyImageTexture(*image), static_cast<double>(image->width),
               static_cast<double>(image->height), whole, part, source);
  }

  for (const auto& entry : row.images) {
    const auto* slice = dynamic_cast<const RasterLineImage*>(entry.get());
    if (!slice || !slice->image || !slice->image->hasPixels()) continue;
    const double x = static_cast<double>(slice->col()) * w;
    // The slice's size is divided by the scale to get logical pixels: 30 at scale 2 is 15.
    const Box whole{x, top, x + slice->width / frame.scale, top + slice->height / frame.scale};
    // The full image width, but only the pixel rows this slice stands for. whole is passed as part
    // too, so the slice is not cut to the row's band first.
    const Box source{0, slice->sourceY, static_cast<double>(slice->image->width()),
                     slice->sourceY + slice->sourceHeight};
    placer.add(overText, _textures.rasterImageTexture(slice->image),
               static_cast<double>(slice->image->width()),
               static_cast<double>(slice->image->height()), whole, whole, source);
  }
}

} // namespace vantrel::gpu
