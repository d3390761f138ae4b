#include "Vantrel/gpu/GlImageTextures.hpp"

#include "Vantrel/gpu/CurrentGl.hpp"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <vector>

namespace vantrel::gpu {

unsigned GlImageTextures::kittyImageTexture(const KittyGraphicsRenderImage& image) {
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  // The store may hand on a buffer of another size; reading w × h × 4 bytes of it would run
  // past its end.
  if (w < 1 || h < 1 || w > _maxTextureSize || h > _maxTextureSize || !image.rgba ||
      static_cast<std::int64_t>(image.rgba->size()) != w * h * 4) {
    ++_skipped;
    return 0;
  }
  auto found = _kitty.find(image.imageId);
  if (found != _kitty.end() && found->second.generation == image.contentGeneration &&
      found->second.width == w && found->second.height == h)
    return found->second.texture;
  if (gl() == nullptr) return 0;
  if (found != _kitty.end()) {
    remove(found->second.texture);
    _kitty.erase(found);
  }
  const unsigned texture = upload(image.rgba->data(), w, h);
  if (texture == 0) return 0;
  _kitty[image.imageId] = Entry{image.contentGeneration, w, h, texture};
  return texture;
}

unsigned GlImageTextures::rasterImageTexture(const std::shared_ptr<TerminalRasterImage>& image) {
  if (!image || !image->hasPixels()) return 0;
  auto found = _raster.find(image.get());
  if (found != _raster.end()) {
    if (found->second.image.lock() == image) {
      found->second.frame = _frame;
      return found->second.texture;
    }
    // Another image at a released one's address.
    remove(found->second.texture);
    _raster.erase(found);
  }
  const std::int64_t w = image->width(), h = image->height();
  if (w < 1 || h < 1 || w > _maxTextureSize || h > _maxTextureSize ||
      static_cast<std::int64_t>(image->rgba().size()) != w * h * 4) {
    ++_skipped;
    return 0;
  }
  const unsigned texture = upload(image->rgba().data(), w, h);
  if (texture != 0) _raster[image.get()] = RasterEntry{image, texture, _frame};
  return texture;
}

unsigned GlImageTextures::upload(const std::uint8_t* rgba, std::int64_t w, std::int64_t h) {
  QOpenGLExtraFunctions* f = gl();
  if (f == nullptr) return 0;
  // The renderer blends premultiplied colour.
  const auto bytes = static_cast<std::size_t>(w * h * 4);
  std::vector<std::uint8_t> pixels(bytes);
  for (std::size_t i = 0; i < bytes; i += 4) {
    const unsigned a = rgba[i + 3];
    for (std::size_t c = 0; c < 3; ++c)
      pixels[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
    pixels[i + 3] = static_cast<std::uint8_t>(a);
  }
  unsigned texture = 0;
  f->glGenTextures(1, &texture);
  f->glBindTexture(GL_TEXTURE_2D, texture);
  f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<int>(w), static_cast<int>(h), 0, GL_RGBA,
                  GL_UNSIGNED_BYTE, pixels.data());
  f->glBindTexture(GL_TEXTURE_2D, 0);
  ++_uploads;
  return texture;
}

void GlImageTextures::prune(const KittyGraphicsRenderSnapshot& snapshot) {
  for (auto it = _kitty.begin(); it != _kitty.end();) {
    if (snapshot.imagesById.contains(it->first)) {
      ++it;
      continue;
    }
    remove(it->second.texture);
    it = _kitty.erase(it);
  }
  // Scrolled-off inline images keep their pixels in the buffer, not on the GPU.
  for (auto it = _raster.begin(); it != _raster.end();) {
    if (!it->second.image.expired() && it->second.frame == _frame) {
      ++it;
      continue;
    }
    remove(it->second.texture);
    it = _raster.erase(it);
  }
  ++_frame;
}

void GlImageTextures::clear() {
  for (const auto& [id, entry] : _kitty) remove(entry.texture);
  _kitty.clear();
  for (const auto& [key, entry] : _raster) remove(entry.texture);
  _raster.clear();
}

void GlImageTextures::remove(unsigned texture) {
  if (QOpenGLExtraFunctions* f = gl()) f->glDeleteTextures(1, &texture);
}

} // namespace vantrel::gpu
