/*
 * Hands out slots for glyph bitmaps in a square CPU-side texture and writes the pixels into them.
 * A request for room first tries the current shelf, then a larger texture, then the band of rows
 * idle longest, and last a restart from the top. These steps share one packing cursor, so a failed
 * attempt leaves it where the next one continues. Usage stamps taken from a frame counter decide
 * which band goes. Writes widen one range of changed rows, which the caller takes and clears. The
 * outcome flags describe the latest request, so read them before making another.
 */
#include "Vantrel/gpu/GlyphAtlas.hpp"

#include "Log/Log.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vantrel::gpu {

namespace {

void atlasLog(pellmoor::log::Level level, const std::string& message) {
  pellmoor::log::write("vantrel", "GlyphAtlas", level, message);
}

// A whole decimal number with an optional sign, nothing else.
std::optional<long long> parseWhole(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::string_view view(text);
  bool negative = false;
  // The sign is taken off by hand because std::from_chars rejects a leading plus.
  if (view.front() == '+' || view.front() == '-') {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  if (view.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // Overflow and trailing characters both give nothing, so the caller falls back to its default.
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return negative ? -value : value;
}

} // namespace

int GlyphAtlas::maximumSize(int maxTextureSize, bool isColor) {
  const long long cap = std::min<long long>(16384, std::max(256, maxTextureSize));
  // With a texture limit of 8192, a setting of 100 becomes 256 and one of 20000 becomes 8192.
  if (const auto value = parseWhole(std::getenv("VANTREL_ATLAS_MAX")))
    return static_cast<int>(std::min(std::max(*value, 256LL), cap));
  return static_cast<int>(std::min<long long>(isColor ? 4096 : 8192, cap));
}

GlyphAtlas::GlyphAtlas(GlyphAtlasFormat format, int maxTextureSize) : _format(format) {
  const int m = maximumSize(maxTextureSize, format == GlyphAtlasFormat::bgra);
  const int start = format == GlyphAtlasFormat::grayscale ? std::clamp(m, 256, 1024) : 256;
  _maxSize = std::max(m, start);
  _size = start;
  _limitY = _maxSize;
  _pixels.assign(static_cast<std::size_t>(_size) * static_cast<std::size_t>(_size) *
                     static_cast<std::size_t>(bytesPerPixel()),
                 0);
  // The whole texture starts dirty, so the first takeDirtyRows covers every row.
  markDirty(0, _size);
}

std::string_view GlyphAtlas::name() const {
  return _format == GlyphAtlasFormat::grayscale ? "grayscale" : "bgra";
}

std::uint32_t GlyphAtlas::pagesOf(const AtlasRegion& region) const {
  // The region excludes its border, so the span runs from one row above to one row below. With
  // 1024-row pages, y = 1 and height 20 cover rows 0 to 21, which is page 0 and bit 1.
  const int top = std::clamp(region.y - 1, 0, _maxSize - 1);
  const int bottom = std::clamp(region.y + region.height, 0, _maxSize - 1);
  std::uint32_t pages = 0;
  for (int page = pageOfRow(top); page <= pageOfRow(bottom); ++page) pages |= 1u << page;
  return pages;
}

void GlyphAtlas::markUsed(std::uint32_t pages) {
  for (int page = 0; page < pageCount; ++page)
    if ((pages & (1u << page)) != 0) _lastUse[static_cast<std::size_t>(page)] = _clock;
}

// Places a slot at the cursor, or returns nothing when it does not fit. The cursor may already
// have moved to a new shelf by then; allocate relies on that when it works out how far to grow.
std::optional<AtlasRegion> GlyphAtlas::packSlot(int w, int h) {
  if (_size < w || _size < h) return std::nullopt;
  if (_nextX + w > _size) {
    _nextX = 0;
    _nextY += _rowHeight;
    _rowHeight = 0;
  }
  // A slot that fits in a page never straddles two, so that its page can be reused alone.
  if (h <= pageHeight()) {
    const int end = pageEnd(pageOfRow(_nextY));
    // With 1024-row pages, a 22-row slot at row 1010 would end at 1032, so its shelf starts at
    // 1024 instead.
    if (_nextY + h > end) {
      // While pages are being reused, the following page may still hold glyphs in use, so the
      // cursor must not run on into it.
      if (_reusingPages) return std::nullopt;
      _nextX = 0;
      _nextY = end;
      _rowHeight = 0;
    }
  }
  if (_nextY + h > std::min(_size, _limitY)) return std::nullopt;
  AtlasRegion slot{_nextX, _nextY, w, h};
  _nextX += w;
  _rowHeight = std::max(_rowHeight, h);
  return slot;
}

void GlyphAtlas::reusePage() {
  int page = 0;
  // The strict comparison gives ties to the lowest page.
  for (int p = 1; p < pageCount; ++p)
    if (_lastUse[static_cast<std::size_t>(p)] < _lastUse[static_cast<std::size_t>(page)]) page = p;
  if (!_loggedPageReuse) {
    _loggedPageReuse = true;
    atlasLog(pellmoor::log::Level::info, "glyph atlas (" + std::string(name()) + ") full at size " +
                                             std::to_string(_size) +
                                             ": reusing its least recently used pages");
  }
  _evictedPage = page;
  // If even the oldest page carries the current frame's stamp, every page was used this frame and
  // evicting one invalidates what was built from it.
  _evictionVoidsFrame = _lastUse[static_cast<std::size_t>(page)] == _clock;
  _reusingPages = true;
  _nextX = 0;
  _nextY = page * pageHeight();
  _rowHeight = 0;
  _limitY = pageEnd(page);
}

std::optional<AtlasRegion> GlyphAtlas::allocate(int width, int height) {
  _didReset = false;
  _evictedPage.reset();
  _evictionVoidsFrame = false;
  if (width < 1 || height < 1) return std::nullopt;
  // The extra two pixels each way are the border: a 10 × 20 glyph takes a 12 × 22 slot, and the
  // returned region is inset by one.
  const int pw = width + 2;
  const int ph = height + 2;
  const auto placed = [&](const AtlasRegion& slot) {
    const AtlasRegion region{slot.x + 1, slot.y + 1, width, height};
    markUsed(region);
    return region;
  };
  if (auto slot = packSlot(pw, ph)) return placed(*slot);
  // Checked after the first packing attempt, so a frozen atlas still fills free room but does not
  // grow, evict or reset.
  if (_frozen) {
    if (!_loggedFrozenMiss) {
      _loggedFrozenMiss = true;
      atlasLog(pellmoor::log::Level::fault,
               "glyph atlas (" + std::string(name()) +
                   ") frozen and full; glyphs will be skipped this frame");
    }
    return std::nullopt;
  }
  // A slot larger than the final edge is refused here, before any existing glyph is given up for
  // it.
  if (_maxSize < pw || _maxSize < ph) return std::nullopt;
  int target = _size;
  while (target < _maxSize) {
    // At size 1024 with the cursor on row 1024, a 22-row slot needs 1046 rows, so the target
    // doubles to 2048.
    if (target >= std::max(pw, ph) && target >= _nextY + ph) break;
    target *= 2;
  }
  target = std::min(target, _maxSize);
  if (target > _size) {
    grow(target);
    if (auto slot = packSlot(pw, ph)) return placed(*slot);
  }
  if (_size == _maxSize && ph <= pageHeight()) {
    reusePage();
    if (auto slot = packSlot(pw, ph)) return placed(*slot);
  }
  if (!_loggedResetOverflow) {
    _loggedResetOverflow = true;
    atlasLog(pellmoor::log::Level::error, "glyph atlas (" + std::string(name()) +
                                              ") reset at size " + std::to_string(_size) +
                                              ": glyph working set exceeds capacity");
  }
  // Starting over voids every region handed out before; the old pixels stay until new glyphs
  // overwrite them.
  _nextX = _nextY = _rowHeight = 0;
  _limitY = _maxSize;
  _reusingPages = false;
  _lastUse.fill(0);
  _evictedPage.reset();
  _didReset = true;
  ++_revision;
  if (auto slot = packSlot(pw, ph)) return placed(*slot);
  return std::nullopt;
}

void GlyphAtlas::grow(int edge) {
  if (_size >= edge) return;
  atlasLog(pellmoor::log::Level::info, "glyph atlas (" + std::string(name()) + ") grow: " +
                                           std::to_string(_size) + " -> " + std::to_string(edge));
  const auto bpp = static_cast<std::size_t>(bytesPerPixel());
  std::vector<std::uint8_t> next(
      static_cast<std::size_t>(edge) * static_cast<std::size_t>(edge) * bpp, 0);
  const std::size_t oldRow = static_cast<std::size_t>(_size) * bpp;
  const std::size_t newRow = static_cast<std::size_t>(edge) * bpp;
  // Rows are copied one at a time because the stride changes. Glyphs keep their pixel positions,
  // and their pages too, since page height derives from the maximum edge.
  for (int y = 0; y < _size; ++y)
    std::memcpy(next.data() + static_cast<std::size_t>(y) * newRow,
                _pixels.data() + static_cast<std::size_t>(y) * oldRow, oldRow);
  _pixels = std::move(next);
  _size = edge;
  // Lets each of these messages be logged again at the new size.
  _loggedFrozenMiss = _loggedResetOverflow = false;
  ++_revision;
  _dirty.reset();
  markDirty(0, _size);
}

void GlyphAtlas::upload(const AtlasRegion& region, std::span<const std::uint8_t> pixels, int width,
                        int height) {
  if (region.width != width || region.height != height || width < 1 || height < 1) return;
  // The source has four bytes per pixel even for the grayscale atlas, so a 10 × 20 glyph needs
  // 800.
  if (pixels.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return;
  const int left = std::max(region.x - 1, 0);
  const int top = std::max(region.y - 1, 0);
  const int right = std::min(region.x + width + 1, _size);
  const int bottom = std::min(region.y + height + 1, _size);
  const auto bpp = static_cast<std::size_t>(bytesPerPixel());
  const auto at = [&](int x, int y) {
    return _pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(_size) +
                             static_cast<std::size_t>(x)) *
                                bpp;
  };
  // The glyph, bottom row first.
  for (int i = 0; i < height; ++i) {
    // For height 20, the first stored row comes from source row 19.
    const std::uint8_t* source = pixels.data() + static_cast<std::size_t>(height - 1 - i) *
                                                     static_cast<std::size_t>(width) * 4;
    std::uint8_t* row = at(region.x, region.y + i);
    for (int x = 0; x < width; ++x) {
      if (bpp == 1)
        row[x] = source[x * 4 + 3];
      else
        std::memcpy(row + static_cast<std::size_t>(x) * 4, source + x * 4, 4);
    }
  }
  // The border repeats the glyph's edge pixels so linear sampling never reaches a neighbour.
  for (int y = region.y; y < region.y + height; ++y) {
    for (int x = left; x < region.x; ++x) std::memcpy(at(x, y), at(region.x, y), bpp);
    for (int x = region.x + width; x < right; ++x)
      std::memcpy(at(x, y), at(region.x + width - 1, y), bpp);
  }
  const std::size_t span = static_cast<std::size_t>(right - left) * bpp;
  // Runs after the side columns are filled, so copying the full span also fills the corners.
  for (int y = top; y < region.y; ++y) std::memcpy(at(left, y), at(left, region.y), span);
  for (int y = region.y + height; y < bottom; ++y)
    std::memcpy(at(left, y), at(left, region.y + height - 1), span);
  ++_revision;
  // The range includes the border rows, which were written too.
  markDirty(top, bottom);
}

// Keeps a single half-open range: [10, 20) and [100, 120) merge into [10, 120), including the
// untouched rows between.
void GlyphAtlas::markDirty(int first, int last) {
  if (!_dirty)
    _dirty = std::pair{first, last};
  else
    _dirty = std::pair{std::min(_dirty->first, first), std::max(_dirty->second, last)};
}

// Taking the range clears it, so the caller must upload those rows or lose track of them.
std::optional<std::pair<int, int>> GlyphAtlas::takeDirtyRows() {
  auto dirty = _dirty;
  _dirty.reset();
  return dirty;
}

} // namespace vantrel::gpu
