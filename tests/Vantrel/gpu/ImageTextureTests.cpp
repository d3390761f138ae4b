// Kitty image textures: what is uploaded, what is skipped, when a texture is replaced or
// dropped.
#include "Vantrel/gpu/GlImageTextures.hpp"
#include "Vantrel/gpu/GlOffscreenTarget.hpp"
#include "ViewTestSupport.hpp"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Gives each test a GL context of its own, current from SetUp on, and skips the test where none
// can be had. The tests call clear() themselves, so textures are released while that context is
// still current and before TearDown looks for errors.
class ImageTextures : public ::testing::Test {
protected:
  void SetUp() override {
    viewTestApplication();
    auto made = gpu::GlOffscreenTarget::create(4, 4);
    if (!std::holds_alternative<std::unique_ptr<gpu::GlOffscreenTarget>>(made))
      GTEST_SKIP() << "no OpenGL 3.3 core context";
    _target = std::move(std::get<0>(made));
    _target->makeCurrent();
    f = _target->context().extraFunctions();
    f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped the test; there is no target then and `f`
    // is null.
    if (!_target) return;
    // GL keeps an error flag until it is read, so one call here notices an error left by an
    // earlier call in the test, clear() included.
    EXPECT_EQ(f->glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  // The byte count is separate from the width and height so that a test can ask for a buffer that
  // does not fit them. A fitting one has w * h * 4 bytes.
  static KittyGraphicsRenderImage image(std::uint32_t id, std::int64_t w, std::int64_t h,
                                        std::size_t bytes, std::uint64_t generation = 1) {
    KittyGraphicsRenderImage i;
    i.imageId = id;
    i.width = w;
    i.height = h;
    i.contentGeneration = generation;
    i.rgba = std::make_shared<std::vector<std::uint8_t>>(bytes, std::uint8_t{0x80});
    return i;
  }

  // The texture's pixels, read through a framebuffer, top row first.
  std::vector<std::uint8_t> texturePixels(unsigned texture, int w, int h) {
    unsigned framebuffer = 0;
    f->glGenFramebuffers(1, &framebuffer);
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // RGBA rows are multiples of four bytes, so the default pack alignment adds no padding and
    // this size is exact.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w * h * 4));
    f->glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    f->glDeleteFramebuffers(1, &framebuffer);
    return pixels;
  }

  std::unique_ptr<gpu::GlOffscreenTarget> _target;
  QOpenGLExtraFunctions* f = nullptr;
  int maxSize = 0;
};

TEST_F(ImageTextures, UnusableBuffersAreSkippedAndTheRestUploaded) {
  gpu::GlImageTextures textures(maxSize);
  // One pixel over the limit. The case below gives it a full buffer, so its width is the only
  // thing wrong with it.
  const std::size_t wide = static_cast<std::size_t>(maxSize) + 1;
  struct Case {
    const char* name;
    KittyGraphicsRenderImage image;
    bool uploaded;
  };
  KittyGraphicsRenderImage noPixels = image(6, 2, 2, 16);
  noPixels.rgba.reset();
  // A 3 x 2 image needs 3 * 2 * 4 = 24 bytes, so 23 and 25 miss by one on either side.
  const Case cases[] = {
      {"exact", image(1, 3, 2, 24), true},
      {"a byte short", image(2, 3, 2, 23), false},
      {"a byte long", image(3, 3, 2, 25), false},
      {"wider than the limit", image(4, static_cast<std::int64_t>(wide), 1, wide * 4), false},
      {"empty", image(5, 0, 2, 0), false},
      {"no buffer", noPixels, false},
  };
  std::int64_t skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned texture = textures.kittyImageTexture(c.image);
    EXPECT_EQ(texture != 0, c.uploaded);
    if (!c.uploaded) ++skipped;
  }
  EXPECT_EQ(textures.skippedImages(), skipped);
  EXPECT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures.uploads(), 1);
  textures.clear();
}

TEST_F(ImageTextures, PixelsArePremultipliedTopRowFirst) {
  gpu::GlImageTextures textures(maxSize);
  KittyGraphicsRenderImage i = image(1, 1, 2, 8);
  // With alpha 128, the channels become 200 * 128 / 255 = 100, then 50 and 25 after rounding. The
  // second pixel is opaque and keeps its values. Different rows also show whether the image was
  // flipped.
  i.rgba = std::make_shared<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{200, 100, 50, 128, 10, 20, 30, 255});
  const unsigned texture = textures.kittyImageTexture(i);
  ASSERT_NE(texture, 0u);
  // Row 0 of the texture is the image's top row.
  EXPECT_EQ(texturePixels(texture, 1, 2),
            (std::vector<std::uint8_t>{100, 50, 25, 128, 10, 20, 30, 255}));
  textures.clear();
}

TEST_F(ImageTextures, NewContentReplacesTheTextureAndGoneImagesArePruned) {
  gpu::GlImageTextures textures(maxSize);
  KittyGraphicsRenderSnapshot snapshot;
  snapshot.imagesById[1] = image(1, 2, 2, 16);
  snapshot.imagesById[2] = image(2, 2, 2, 16);
  for (const auto& [id, i] : snapshot.imagesById) ASSERT_NE(textures.kittyImageTexture(i), 0u);
  const unsigned cached = textures.kittyImageTexture(snapshot.imagesById[1]);
  EXPECT_EQ(textures.uploads(), 2); // the same content again: the cached texture
  EXPECT_EQ(textures.kittyImageTexture(snapshot.imagesById[1]), cached);

  // The same image id with generation 2: the cached texture no longer matches, so a third upload
  // is due.
  KittyGraphicsRenderImage changed = image(1, 2, 2, 16, 2);
  changed.rgba = std::make_shared<std::vector<std::uint8_t>>(16, std::uint8_t{0xff});
  const unsigned replaced = textures.kittyImageTexture(changed);
  ASSERT_NE(replaced, 0u);
  EXPECT_EQ(textures.uploads(), 3);
  EXPECT_EQ(texturePixels(replaced, 2, 2), std::vector<std::uint8_t>(16, 0xff));

  // Image 1 is still in the snapshot with generation 1 while its texture holds generation 2.
  // Pruning goes by id, so that texture stays and only image 2's is dropped.
  snapshot.imagesById.erase(2);
  textures.prune(snapshot);
  EXPECT_EQ(textures.size(), 1u);
  // Generation 1 is older than the cached 2 and is uploaded all the same: a different generation
  // is enough, it need not be a newer one.
  EXPECT_NE(textures.kittyImageTexture(snapshot.imagesById[1]), 0u); // old content again
  EXPECT_EQ(textures.uploads(), 4);
  textures.clear();
  EXPECT_EQ(textures.size(), 0u);
}

} // namespace
} // namespace vantrel::testing
