// Textures of the images a frame shows, kept from frame to frame by image and replaced when
// the image's content changes. Pixels the texture cannot hold are skipped, never read past.
#pragma once

#include "Vantrel/core/terminal/KittyGraphicsRenderSnapshot.hpp"

#include <cstdint>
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
  // Deletes the textures of images the snapshot no longer holds.
  void prune(const KittyGraphicsRenderSnapshot& snapshot);
  void clear();

  std::size_t size() const { return _kitty.size(); }
  std::int64_t uploads() const { return _uploads; }
  std::int64_t skippedImages() const { return _skipped; }

private:
  struct Entry {
    std::uint64_t generation = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    unsigned texture = 0;
  };
  void remove(unsigned texture);

  int _maxTextureSize;
  std::unordered_map<std::uint32_t, Entry> _kitty;
  std::int64_t _uploads = 0;
  std::int64_t _skipped = 0;
};

} // namespace vantrel::gpu
