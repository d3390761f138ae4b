// Textures of the images a frame shows, kept from frame to frame by image and replaced when
// the image's content changes. Pixels the texture cannot hold are skipped, never read past.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"
#include "Vantrel/frame/RasterImages.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace vantrel::gpu {

class GlImageTextures {
public:
  explicit GlImageTextures(int maxTextureSize) : _maxTextureSize(maxTextureSize) {}
  GlImageTextures(const GlImageTextures&) = delete;
  GlImageTextures& operator=(const GlImageTextures&) = delete;
  // Textures are deleted by clear(), with a context current; the destructor only forgets them.
  ~GlImageTextures() = default;

  // A context of the renderer's share group current. The image's premultiplied RGBA texture,
  // top row first; 0 when its buffer is not exactly width × height × 4 bytes or a side is
  // empty or beyond the GL limit.
  unsigned kittyImageTexture(const KittyGraphicsRenderImage& image);
  // The texture of a sixel or inline-file image, kept while the image lives; 0 when it has no
  // pixels or does not fit the GL limit.
  unsigned rasterImageTexture(const std::shared_ptr<TerminalRasterImage>& image);
  // Called before each frame: deletes the textures of images the snapshot no longer holds, and
  // of inline images the previous frame did not draw.
  void prune(const KittyGraphicsRenderSnapshot& snapshot);
  void clear();

  std::size_t size() const { return _kitty.size(); }
  std::size_t rasterSize() const { return _raster.size(); }
  std::int64_t uploads() const { return _uploads; }
  std::int64_t skippedImages() const { return _skipped; }

private:
  struct Entry {
    std::uint64_t generation = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    unsigned texture = 0;
  };
  struct RasterEntry {
    std::weak_ptr<TerminalRasterImage> image;
    unsigned texture = 0;
    std::uint64_t frame = 0; // the last frame that drew it
  };
  void remove(unsigned texture);
  unsigned upload(const std::uint8_t* rgba, std::int64_t width, std::int64_t height);

  int _maxTextureSize;
  std::unordered_map<std::uint32_t, Entry> _kitty;
  std::unordered_map<const TerminalRasterImage*, RasterEntry> _raster;
  std::uint64_t _frame = 0;
  std::int64_t _uploads = 0;
  std::int64_t _skipped = 0;
};

} // namespace vantrel::gpu
