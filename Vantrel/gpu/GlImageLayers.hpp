// The images of a frame as textured quads in the renderer's three image layers: Kitty
// placements below the cell backgrounds, between backgrounds and text and above text, and above
// text too the Kitty images shown through placeholder cells and the row slices of sixel and
// inline-file images. Each row's images are placed and clipped exactly as the CPU path draws
// them, so both paths show the same pixels.
#pragma once

#include "Vantrel/frame/TerminalSnapshot.hpp"
#include "Vantrel/glyphs/CellMetrics.hpp"
#include "Vantrel/gpu/GlImageTextures.hpp"
#include "Vantrel/text/SnapshotRenderContext.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace vantrel::gpu {

// Device pixels, y up from the bottom edge; texture pixels from the image's top-left corner.
struct ImageVertex {
  float position[2];
  float texPixel[2];
  float color[4];
};

struct ImageDraw {
  unsigned texture = 0;
  float textureWidth = 0;
  float textureHeight = 0;
  // Texel centres sampling stays within: the shown part of the image.
  float sourceRect[4] = {0, 0, 0, 0};
  std::array<ImageVertex, 6> vertices{};
};

enum ImageLayer : std::size_t { belowBackgrounds, underText, overText, imageLayerCount };
using ImageDraws = std::array<std::vector<ImageDraw>, imageLayerCount>;

struct ImageRowFrame {
  double scale = 1;
  glyphs::CellSize cell;
  float pixelHeight = 0;
  double drawWidth = 0; // logical pixels; the clip of a doubled row
};

class GlImageLayers {
public:
  explicit GlImageLayers(int maxTextureSize) : _textures(maxTextureSize) {}

  // A context of the share group current: drops the textures the frame no longer needs.
  void beginFrame(const TerminalSnapshot& snapshot) { _textures.prune(snapshot.kitty); }
  // The images of one screen row; placeholders are the row's placeholder cells.
  void placeRow(ImageDraws& out, const TerminalSnapshot& snapshot, const TerminalSnapshot::Row& row,
                std::int64_t screenRow, const std::vector<ImagePlaceholderCell>& placeholders,
                const ImageRowFrame& frame);
  // A context of the share group current: the buffer image vertices are drawn from.
  unsigned vertexBuffer();
  // With a context current: deletes every texture and the buffer.
  void clear();
  const GlImageTextures& textures() const { return _textures; }

private:
  GlImageTextures _textures;
  unsigned _vertexBuffer = 0;
};

} // namespace vantrel::gpu
