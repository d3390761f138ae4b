// Animation: frame transmission ("f"), playback control ("a"), frame composition ("c"), and
// the advance that one timer per terminal drives on the monotonic clock. Pixel buffers may be
// shared with render snapshots, so every write goes to a fresh copy.
#include "Vantrel/graphics/KittyGraphics.hpp"

#include <algorithm>
#include <limits>

namespace vantrel {

namespace {

constexpr std::uint64_t nanosecondsPerMillisecond = 1'000'000;
// Used for a new frame whose command gives no gap, that is, a `zIndex` of 0.
constexpr std::uint32_t defaultFrameGapMilliseconds = 40;

using Playback = KittyGraphicsAnimation::PlaybackState;

// Source over destination, straight alpha.
void blendPixel(std::uint8_t* dst, const std::uint8_t* src) {
  const std::uint32_t a = src[3], d = dst[3];
  // Also keeps the weight below from being zero: with both alphas at 0 the division would have no
  // valid divisor.
  if (a == 0) return;
  if (a == 255 || d == 0) {
    std::copy_n(src, 4, dst);
    return;
  }
  // The weight is the resulting alpha times 255, which keeps the arithmetic in integers. Source
  // alpha 128 over destination alpha 128 gives 32640 + 16256 = 48896. A channel of 200 over 100
  // becomes (6528000 + 1625600 + 24448) / 48896 = 167, and the alpha becomes (48896 + 127) / 255 =
  // 192. Adding half the divisor rounds to nearest.
  const std::uint64_t weight = 255 * a + (255 - a) * d;
  for (int channel = 0; channel < 3; ++channel) {
    const std::uint64_t value =
        (255 * a * src[channel] + (255 - a) * d * dst[channel] + weight / 2) / weight;
    dst[channel] = static_cast<std::uint8_t>(std::min<std::uint64_t>(value, 255));
  }
  dst[3] = static_cast<std::uint8_t>(std::min<std::uint64_t>((weight + 127) / 255, 255));
}

// A view that does not own its pixels, four bytes each. The buffer behind it must outlive the
// drawing, and `width` also serves as the row stride.
struct Raster {
  const std::uint8_t* pixels;
  std::int64_t width;
  std::int64_t height;
};

// Draws the w × h rectangle of `source` at (sx, sy) onto `destination` at (dx, dy); both
// rectangles already lie inside their images.
void composeRect(std::vector<std::uint8_t>& destination, std::int64_t destinationWidth,
                 std::int64_t dx, std::int64_t dy, Raster source, std::int64_t sx, std::int64_t sy,
                 std::int64_t w, std::int64_t h, bool overwrite) {
  for (std::int64_t row = 0; row < h; ++row) {
    // Offsets count pixels first and bytes last. In a destination 10 wide, the point (2, 3) starts
    // at (3 * 10 + 2) * 4 = byte 128.
    std::uint8_t* out = destination.data() + ((dy + row) * destinationWidth + dx) * 4;
    const std::uint8_t* in = source.pixels + ((sy + row) * source.width + sx) * 4;
    if (overwrite) {
      // Replaces alpha along with colour, so transparent source pixels erase what was there.
      // Blending would leave the destination untouched in those places.
      std::copy_n(in, w * 4, out);
      continue;
    }
    for (std::int64_t column = 0; column < w; ++column)
      blendPixel(out + column * 4, in + column * 4);
  }
}

// Draws all of `source` with its top-left at (x, y), clipped to the destination.
void composeClipped(std::vector<std::uint8_t>& destination, std::int64_t width, std::int64_t height,
                    std::int64_t x, std::int64_t y, Raster source, bool overwrite) {
  // A negative position skips the source's leading pixels instead. With x = -3, a source 10 wide
  // and a destination 20 wide, drawing starts at column 0 from source column 3 and covers 7
  // columns. With x = 18 it covers 2, and with x = 25 the width is negative and nothing is drawn.
  const std::int64_t dx = std::max<std::int64_t>(x, 0), dy = std::max<std::int64_t>(y, 0);
  const std::int64_t sx = x < 0 ? -x : 0, sy = y < 0 ? -y : 0;
  const std::int64_t w = std::min(width - dx, source.width - sx);
  const std::int64_t h = std::min(height - dy, source.height - sy);
  if (w < 1 || h < 1) return;
  composeRect(destination, width, dx, dy, source, sx, sy, w, h, overwrite);
}

// Turns a still image into an animation whose first frame is the image itself. Its gap is 0, so
// playback passes over that frame until a command gives it a gap.
KittyGraphicsAnimation makeAnimation(const KittyGraphicsImage& image) {
  KittyGraphicsAnimation animation;
  animation.frames.push_back({image.payload.rgba, 0});
  return animation;
}

// A missing buffer gives an empty vector, so callers that index by image size must check the
// length first.
std::vector<std::uint8_t> copyOf(const KittyPixels& pixels) {
  return pixels ? *pixels : std::vector<std::uint8_t>();
}

KittyPixels share(std::vector<std::uint8_t> pixels) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
}

// A negative value means a gapless frame, stored as 0, and large values stop at the 32-bit
// maximum. Callers deal with 0 beforehand, because in a command it means that no gap was given.
std::uint32_t gapFrom(std::int64_t z) {
  return z < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(z, UINT32_MAX));
}

} // namespace

// Looks on the selected screen by ID first and then by number. An ID that matches nothing does not
// end the search if the command also carries a number. Callers change the image they get and store
// it with `writeKittyImageBack`.
std::optional<KittyGraphics::AnimatedImage>
KittyGraphics::findKittyImageForAnimation(const KittyGraphicsControl& control) {
  KittyGraphicsScreenState& screen = activeKittyScreen();
  if (std::optional<std::uint32_t> id = control.imageId())
    if (auto it = screen.imagesById.find(*id); it != screen.imagesById.end())
      return AnimatedImage{*id, it->second};
  if (std::optional<std::uint32_t> number = control.imageNumber())
    if (auto mapped = screen.imageNumbers.find(*number); mapped != screen.imageNumbers.end())
      if (auto it = screen.imagesById.find(mapped->second); it != screen.imagesById.end())
        return AnimatedImage{mapped->second, it->second};
  return std::nullopt;
}

namespace {

// Tells a reference that matched nothing from a command that named no image at all.
std::string_view missingImageError(const KittyGraphicsControl& control) {
  return control.imageId() || control.imageNumber() ? "ENOENT: image not found"
                                                    : "EINVAL: image ID or number required";
}

} // namespace

// Adds or edits one frame. The payload is loaded and checked against the image's size, then drawn
// either onto the existing frame that `rows` names or onto a new canvas appended as the last
// frame. The success reply carries the number of the frame concerned.
void KittyGraphics::transmitKittyFrame(const KittyGraphicsControl& control,
                                       std::string_view payload) {
  std::optional<AnimatedImage> found = findKittyImageForAnimation(control);
  if (!found) {
    sendKittyGraphicsError(control, missingImageError(control));
    return;
  }
  KittyGraphicsImage& image = found->image;
  const std::int64_t width = image.payload.width, height = image.payload.height;
  // The bounds are set just for this load, which reports an oversized frame through
  // `_frameExceedsImage`. They are cleared straight after, so that ordinary image loads are not
  // held to this image's size.
  _frameBounds = std::pair{width, height};
  _frameExceedsImage = false;
  KittyLoadResult loaded = loadKittyPayload(control, payload);
  _frameBounds.reset();
  constexpr std::string_view tooLarge = "EINVAL: frame dimensions exceed image";
  // Tested before the load's own error, so an oversized frame gets the size message whatever else
  // the load returned.
  if (_frameExceedsImage) {
    sendKittyGraphicsError(control, tooLarge);
    return;
  }
  if (std::string* error = std::get_if<std::string>(&loaded)) {
    sendKittyGraphicsError(control, error->empty() ? "EINVAL: invalid data" : *error);
    return;
  }
  const KittyLoadedPixels& data = std::get<KittyLoadedPixels>(loaded);
  if (data.width > width || data.height > height) {
    sendKittyGraphicsError(control, tooLarge);
    return;
  }
  // The first frame command makes the still image frame 1, so a frame appended now becomes number
  // 2.
  if (!image.animation) image.animation = makeAnimation(image);
  KittyGraphicsAnimation& animation = *image.animation;
  const auto count = static_cast<std::int64_t>(animation.frames.size());
  // Points into `loaded`, which therefore has to stay alive until the drawing is done.
  const Raster source{data.rgba.data(), data.width, data.height};
  const std::int64_t x = control.cropX(), y = control.cropY();
  const bool overwrite = control.pixelOffsetX() == 1;

  // Frame numbers start at 1. A number beyond the last frame is no error here: with 3 frames,
  // `rows` = 5 falls through to the code below and appends frame 4.
  if (const std::int64_t r = control.rows(); control.has('r') && r >= 1 && r <= count) {
    KittyGraphicsAnimationFrame& frame = animation.frames[static_cast<std::size_t>(r - 1)];
    // A `zIndex` of 0 leaves the frame's gap as it was.
    if (const std::int64_t z = control.zIndex(); z != 0) frame.gapMilliseconds = gapFrom(z);
    std::vector<std::uint8_t> pixels = copyOf(frame.rgba);
    composeClipped(pixels, width, height, x, y, source, overwrite);
    frame.rgba = share(std::move(pixels));
    // Frame 1 doubles as the still image, so both must point to the same new pixels.
    if (r == 1) image.payload.rgba = frame.rgba;
    const bool shown = static_cast<std::size_t>(r - 1) == animation.currentIndex;
    // Editing the frame on display restarts its time: the next advance counts its gap from then.
    if (shown) animation.frameShownAtNanoseconds.reset();
    // Read now because `animation` lies inside `image`, which is moved away below.
    const bool running = animation.isRunning();
    const std::uint64_t generation = bumpKittyStorageGeneration();
    // The image's content generation changes only if the frame on display did; edits to other
    // frames leave it alone.
    if (shown) image.contentGeneration = generation;
    writeKittyImageBack(found->imageId, std::move(image));
    // Scheduling comes after the write back because the advance walks the stored images and has to
    // find the new frame there.
    if (running) scheduleKittyAnimationTimer();
    sendKittyGraphicsOK(control, control.imageId(), control.imageNumber(), control.placementId(),
                        static_cast<std::uint32_t>(r));
    return;
  }

  // The frame to start from, counted from 1. Zero or less starts from a plain colour, and a number
  // above the count is refused.
  const std::int64_t base = control.columns();
  if (base > count) {
    sendKittyGraphicsError(control, "EINVAL: base frame not found");
    return;
  }
  std::vector<std::uint8_t> canvas;
  if (base >= 1) {
    canvas = copyOf(animation.frames[static_cast<std::size_t>(base - 1)].rgba);
  } else {
    // "Y" is 32-bit RGBA with red in the most significant byte.
    const auto colour = static_cast<std::uint32_t>(control.pixelOffsetY());
    // The colour 0xFF000080 gives the bytes 255, 0, 0, 128: red at about half opacity.
    const std::uint8_t fill[4] = {
        static_cast<std::uint8_t>(colour >> 24), static_cast<std::uint8_t>(colour >> 16),
        static_cast<std::uint8_t>(colour >> 8), static_cast<std::uint8_t>(colour)};
    canvas.resize(static_cast<std::size_t>(width * height * 4));
    for (std::size_t i = 0; i < canvas.size(); i += 4) std::copy_n(fill, 4, canvas.data() + i);
  }
  composeClipped(canvas, width, height, x, y, source, overwrite);
  // A frame is charged for the whole canvas, however small the part sent. For an image of 100 by
  // 50 pixels that is 20,000 bytes.
  const auto bytes = static_cast<std::int64_t>(canvas.size());
  // Room is made before the frame is added, and a refusal returns before anything is written back.
  if (!ensureKittyStorageRoom(bytes, found->imageId)) {
    sendKittyGraphicsError(control, "ENOSPC: animation frame storage full");
    return;
  }
  const std::int64_t z = control.zIndex();
  // A gap of 0 becomes the default of 40 ms, a negative one makes the frame gapless, and a
  // positive one is taken as it is.
  animation.frames.push_back(
      {share(std::move(canvas)), z == 0 ? defaultFrameGapMilliseconds : gapFrom(z)});
  // The image's size and the screen's total must grow by the same amount, or the storage limit
  // would be judged on wrong figures. The edit path above skips this because it swaps a buffer for
  // one of equal size.
  image.byteSize += bytes;
  activeKittyScreen().totalImageBytes += bytes;
  const auto number = static_cast<std::uint32_t>(animation.frames.size());
  const bool running = animation.isRunning();
  writeKittyImageBack(found->imageId, std::move(image));
  // The frame on display has not changed, so the image's content generation stays as it is.
  bumpKittyStorageGeneration();
  if (running) scheduleKittyAnimationTimer();
  sendKittyGraphicsOK(control, control.imageId(), control.imageNumber(), control.placementId(),
                      number);
}

// Applies each setting that is present and in range, and ignores the others. Success sends no
// reply; only a missing image is reported.
void KittyGraphics::controlKittyAnimation(const KittyGraphicsControl& control) {
  std::optional<AnimatedImage> found = findKittyImageForAnimation(control);
  if (!found) {
    sendKittyGraphicsError(control, missingImageError(control));
    return;
  }
  KittyGraphicsImage& image = found->image;
  if (!image.animation) image.animation = makeAnimation(image);
  KittyGraphicsAnimation& animation = *image.animation;
  const auto count = static_cast<std::int64_t>(animation.frames.size());

  if (const std::int64_t r = control.rows(), z = control.zIndex(); r >= 1 && r <= count && z != 0)
    animation.frames[static_cast<std::size_t>(r - 1)].gapMilliseconds = gapFrom(z);
  bool selected = false;
  if (const std::int64_t c = control.columns(); c >= 1 && c <= count) {
    // Frames are numbered from 1 in commands and from 0 in storage. Clearing the time gives the
    // chosen frame its full gap.
    animation.currentIndex = static_cast<std::size_t>(c - 1);
    animation.frameShownAtNanoseconds.reset();
    selected = true;
  }
  // A value of 1 stores 0, which the advance reads as no limit. A value of 3 stores 2: played from
  // frame 1, the sequence runs twice and rests on its last frame.
  if (const std::int64_t v = control.height(); v >= 1)
    animation.maxLoops = static_cast<std::uint32_t>(v - 1);
  if (const std::int64_t s = control.width(); s >= 1 && s <= 3) {
    const bool wasStopped = !animation.isRunning();
    // 1 stops. 2 plays but waits at the last frame for more to arrive. 3 plays and wraps round to
    // the start.
    animation.playbackState = s == 1   ? Playback::stopped
                              : s == 2 ? Playback::runningWait
                                       : Playback::running;
    // Any valid state restarts the loop count, even the state already in force, so a finished
    // animation can be played again.
    animation.currentLoop = 0;
    // A time left from before the stop would make the frame look overdue and be stepped over at
    // once.
    if (wasStopped && animation.isRunning()) animation.frameShownAtNanoseconds.reset();
  }
  const bool running = animation.isRunning();
  const std::uint64_t generation = bumpKittyStorageGeneration();
  if (selected) image.contentGeneration = generation;
  writeKittyImageBack(found->imageId, std::move(image));
  if (running) scheduleKittyAnimationTimer();
}

// Copies a rectangle from the frame named by `rows` to the one named by `columns`. The checks run
// before any pixels are drawn, so a refused command leaves the stored frames unchanged.
void KittyGraphics::composeKittyFrames(const KittyGraphicsControl& control) {
  std::optional<AnimatedImage> found = findKittyImageForAnimation(control);
  if (!found) {
    sendKittyGraphicsError(control, missingImageError(control));
    return;
  }
  KittyGraphicsImage& image = found->image;
  KittyGraphicsAnimation animation = image.animation ? *image.animation : makeAnimation(image);
  const auto count = static_cast<std::int64_t>(animation.frames.size());
  const std::int64_t source = control.rows(), destination = control.columns();
  if (source < 1 || source > count) {
    sendKittyGraphicsError(control, "ENOENT: source frame not found");
    return;
  }
  if (destination < 1 || destination > count) {
    sendKittyGraphicsError(control, "ENOENT: destination frame not found");
    return;
  }
  const std::int64_t width = image.payload.width, height = image.payload.height;
  // A width or height below 1 stands for the full image size.
  const std::int64_t w = control.cropWidth() >= 1 ? control.cropWidth() : width;
  const std::int64_t h = control.cropHeight() >= 1 ? control.cropHeight() : height;
  const std::int64_t x = control.cropX(), y = control.cropY();
  const std::int64_t sx = control.pixelOffsetX(), sy = control.pixelOffsetY();
  if (x < 0 || y < 0 || x + w > width || y + h > height) {
    sendKittyGraphicsError(control, "EINVAL: destination rectangle out of bounds");
    return;
  }
  if (sx < 0 || sy < 0 || sx + w > width || sy + h > height) {
    sendKittyGraphicsError(control, "EINVAL: source rectangle out of bounds");
    return;
  }
  // Two rectangles in one frame overlap when they intersect on both axes. Touching edges are
  // allowed: with w = 10, sx = 0 and x = 10, the test x < sx + w is false.
  if (source == destination && sx < x + w && x < sx + w && sy < y + h && y < sy + h) {
    sendKittyGraphicsError(control, "EINVAL: source and destination rectangles overlap");
    return;
  }
  // Holds its own share of the source buffer, while the drawing goes to a separate copy of the
  // target. This also works when both are the same frame.
  const KittyPixels from = animation.frames[static_cast<std::size_t>(source - 1)].rgba;
  KittyGraphicsAnimationFrame& target = animation.frames[static_cast<std::size_t>(destination - 1)];
  std::vector<std::uint8_t> pixels = copyOf(target.rgba);
  // `composeRect` does no bounds checks, so both buffers must hold the full image before it runs.
  // A nonzero `cursorPolicy` replaces pixels instead of blending them.
  if (from && static_cast<std::int64_t>(from->size()) >= width * height * 4 &&
      static_cast<std::int64_t>(pixels.size()) >= width * height * 4)
    composeRect(pixels, width, x, y, Raster{from->data(), width, height}, sx, sy, w, h,
                control.cursorPolicy() != 0);
  target.rgba = share(std::move(pixels));
  const bool shown = static_cast<std::size_t>(destination - 1) == animation.currentIndex;
  // With one frame there is nothing to play, so the result goes back into the still image and the
  // animation record is dropped.
  if (count == 1) {
    image.payload.rgba = target.rgba;
    image.animation.reset();
  } else {
    image.animation = std::move(animation);
  }
  const std::uint64_t generation = bumpKittyStorageGeneration();
  if (shown) image.contentGeneration = generation;
  writeKittyImageBack(found->imageId, std::move(image));
  sendKittyGraphicsOK(control, control.imageId(), control.imageNumber(), control.placementId(),
                      std::nullopt);
}

// Moves each running animation on the displayed screen by at most one visible step and returns the
// earliest time at which one is due again. An empty result means that no timer is needed.
std::optional<std::uint64_t>
KittyGraphics::kittyGraphicsAdvanceAnimations(std::uint64_t monotonicNanoseconds) {
  const std::uint64_t now = monotonicNanoseconds;
  selectKittyScreen(alternateShown());
  KittyGraphicsScreenState& screen = activeKittyScreen();
  if (screen.imagesById.empty()) return std::nullopt;

  // Images without a placement on this screen are not advanced, so they keep no timer running.
  std::unordered_set<std::uint32_t> placed;
  for (const auto& [key, record] : screen.placementsByKey) placed.insert(record.imageId);
  std::optional<std::uint64_t> deadline;
  auto due = [&](std::uint64_t time) { deadline = deadline ? std::min(*deadline, time) : time; };
  bool stepped = false;
  for (auto& [id, image] : screen.imagesById) {
    if (!image.animation) continue;
    KittyGraphicsAnimation& animation = *image.animation;
    const std::size_t count = animation.frames.size();
    if (!animation.isRunning() || count < 2 || !placed.contains(id)) continue;
    // If no frame had a gap there would be no time to wait for, and the search below could not
    // settle on a frame.
    if (std::none_of(animation.frames.begin(), animation.frames.end(),
                     [](const KittyGraphicsAnimationFrame& f) { return f.gapMilliseconds != 0; }))
      continue;
    if (animation.maxLoops != 0 && animation.currentLoop >= animation.maxLoops) continue;
    // Brings a stale index back into range before it is used as a subscript.
    if (animation.currentIndex >= count) animation.currentIndex = 0;

    // A missing time, or one later than now, counts as now, so the frame gets its full gap from
    // this moment.
    const std::uint64_t shown =
        animation.frameShownAtNanoseconds && *animation.frameShownAtNanoseconds <= now
            ? *animation.frameShownAtNanoseconds
            : now;
    // Multiplied in 64 bits, because even 5,000 ms is 5,000,000,000 ns, more than 32 bits can
    // hold.
    const std::uint64_t until =
        shown + std::uint64_t{animation.frames[animation.currentIndex].gapMilliseconds} *
                    nanosecondsPerMillisecond;
    if (now < until) {
      animation.frameShownAtNanoseconds = shown;
      due(until);
      continue;
    }
    // One step: pass over gapless frames to the next frame with a gap.
    std::size_t index = animation.currentIndex;
    // At most one round, so the loop ends even if it finds no frame to stop on. With gaps of 40, 0
    // and 100 ms and frame 1 on display, it passes frame 2 and shows frame 3 for 100 ms.
    for (std::size_t tries = 0; tries < count; ++tries) {
      const std::size_t next = (index + 1) % count;
      if (next == 0) {
        // Waits on the current frame without a deadline. A frame appended later schedules the
        // timer again and playback goes on from here.
        if (animation.playbackState == Playback::runningWait) break;
        ++animation.currentLoop;
        // The limit is tested before the index moves, so a finished animation stays on the frame
        // it was showing.
        if (animation.maxLoops != 0 && animation.currentLoop >= animation.maxLoops) break;
      }
      index = next;
      const std::uint32_t gap = animation.frames[index].gapMilliseconds;
      if (gap == 0) continue;
      animation.currentIndex = index;
      // Counted from now and not from the missed deadline: after a long delay playback moves on
      // one frame and does not race to catch up.
      animation.frameShownAtNanoseconds = now;
      due(now + std::uint64_t{gap} * nanosecondsPerMillisecond);
      bumpKittyStorageGeneration();
      stepped = true;
      break;
    }
  }
  // One redraw covers all the images that stepped in this call.
  if (stepped) _host.updateFullScreen();
  return deadline;
}

void KittyGraphics::scheduleKittyAnimationTimer() {
  // The new serial makes timers armed earlier void, so however many commands reschedule, only the
  // latest timer has an effect.
  const std::uint64_t serial = ++_state.kittyAnimationTimerSerial;
  if (std::optional<std::uint64_t> deadline =
          kittyGraphicsAdvanceAnimations(_host.monotonicNanoseconds()))
    _host.armKittyAnimationTimer(serial, *deadline);
}

void KittyGraphics::fireKittyAnimationTimer(std::uint64_t serial) {
  // If a timer was armed with serial 7 and a command has since raised the serial to 8, the old
  // timer ends here.
  if (serial != _state.kittyAnimationTimerSerial) return;
  scheduleKittyAnimationTimer();
}

} // namespace vantrel
