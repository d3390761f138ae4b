// One square texture's worth of glyphs, packed shelf by shelf. The atlas keeps the pixels on
// the CPU (the renderer uploads what changed, and tests read them); it starts small and
// doubles when full. At its largest edge it reuses the page (a band of rows, one of
// `pageCount`) used least recently; callers mark the pages they draw from and drop the regions
// of a page when `evictedPage` names it. Only a glyph taller than a page, with no room left,
// makes it start over from empty (`didReset`).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::gpu {

enum class GlyphAtlasFormat : std::uint8_t { grayscale, bgra };
enum class GlyphAtlasKind : std::uint8_t { grayscale, color };

// Texture pixels, origin at the top-left of the texture; the one-pixel border around it
// belongs to the slot too.
struct AtlasRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const AtlasRegion&) const = default;
};

class GlyphAtlas {
public:
  // The largest edge for this kind of atlas: "VANTREL_ATLAS_MAX" when it is a whole decimal
  // number (at least 256, at most min(16384, the GL texture limit)), else 4096 for colour and
  // 8192 for grayscale (within the texture limit).
  static int maximumSize(int maxTextureSize, bool isColor);

  GlyphAtlas(GlyphAtlasFormat format, int maxTextureSize);

  GlyphAtlasFormat format() const { return _format; }
  int bytesPerPixel() const { return _format == GlyphAtlasFormat::grayscale ? 1 : 4; }
  int size() const { return _size; }
  int maxSize() const { return _maxSize; }
  bool didReset() const { return _didReset; }
  // The page the last allocation emptied to make room, and whether a region of it had been
  // used since `beginFrame` (what was built from it this frame is void).
  std::optional<int> evictedPage() const { return _evictedPage; }
  bool evictionVoidsFrame() const { return _evictionVoidsFrame; }
  bool frozen() const { return _frozen; }
  void setFrozen(bool frozen) { _frozen = frozen; }
  std::string_view name() const;

  static constexpr int pageCount = 8;
  // The pages `region` (with its border) lies on, one bit each.
  std::uint32_t pagesOf(const AtlasRegion& region) const;
  void markUsed(std::uint32_t pages);
  void markUsed(const AtlasRegion& region) { markUsed(pagesOf(region)); }
  // Starts a frame: pages marked from now on are the frame's.
  void beginFrame() { ++_clock; }

  // Room for a glyph of width × height pixels, growing or resetting when needed; nothing when
  // it cannot be had (empty size, larger than the atlas can ever be, frozen and full).
  std::optional<AtlasRegion> allocate(int width, int height);
  // B, G, R, A pixels, rows top first, premultiplied; the grayscale atlas keeps the alpha
  // byte. The glyph is stored bottom row first (the renderer's geometry is y-up) with its
  // border replicated from its edges. A size that is not the region's writes nothing.
  void upload(const AtlasRegion& region, std::span<const std::uint8_t> pixels, int width,
              int height);

  // The texture's bytes, `size` × `size` × `bytesPerPixel`, row 0 first.
  std::span<const std::uint8_t> pixels() const { return _pixels; }
  std::uint8_t pixel(int x, int y, int channel = 0) const {
    return _pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(_size) +
                    static_cast<std::size_t>(x)) *
                       static_cast<std::size_t>(bytesPerPixel()) +
                   static_cast<std::size_t>(channel)];
  }
  // Grows with every change of the pixels or the size: the renderer uploads when it differs
  // from what it saw.
  std::uint64_t revision() const { return _revision; }
  // Rows [first, last) written since the last call; the whole texture after a growth.
  std::optional<std::pair<int, int>> takeDirtyRows();

private:
  std::optional<AtlasRegion> packSlot(int width, int height);
  int pageHeight() const { return std::max(_maxSize / pageCount, 1); }
  int pageOfRow(int y) const { return std::min(y / pageHeight(), pageCount - 1); }
  int pageEnd(int page) const {
    return page == pageCount - 1 ? _maxSize : (page + 1) * pageHeight();
  }
  void reusePage();
  void grow(int edge);
  void markDirty(int first, int last);

  GlyphAtlasFormat _format;
  int _maxSize = 0;
  int _size = 0;
  std::vector<std::uint8_t> _pixels;
  int _nextX = 0;
  int _nextY = 0;
  int _rowHeight = 0;
  int _limitY = 0; // shelves end above this row: the largest edge, or the reused page's end
  bool _reusingPages = false;
  std::array<std::uint64_t, pageCount> _lastUse{};
  std::uint64_t _clock = 1;
  std::optional<int> _evictedPage;
  bool _evictionVoidsFrame = false;
  bool _didReset = false;
  bool _loggedPageReuse = false;
  bool _frozen = false;
  bool _loggedFrozenMiss = false;
  bool _loggedResetOverflow = false;
  std::uint64_t _revision = 0;
  std::optional<std::pair<int, int>> _dirty;
};

} // namespace vantrel::gpu
