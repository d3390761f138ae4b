/*
 * Moves rendered frames from a drawing thread to a widget through three textures. A slot goes from
 * free to drawing in nextDrawable, to presented in present and to shown in compose, and is free
 * again when a newer frame takes its place; a presented frame that is superseded first skips
 * shown. The lock guards the slots, while fences order the GPU work of the two contexts: drawn
 * holds back the composition, read holds back the next drawing. _newest names the slot last
 * presented, which is not freed while it is the newest, so a repaint can compose it again.
 */
#include "Vantrel/gpu/GlFrameRing.hpp"

#include "Vantrel/gpu/CurrentGl.hpp"

#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>

namespace vantrel::gpu {

namespace {

GLsync sync(void* fence) {
  return static_cast<GLsync>(fence);
}

} // namespace

void GlFrameRing::setFrame(const RenderFrame& frame) {
  std::lock_guard lock(_lock);
  _frame = frame;
}

RenderFrame GlFrameRing::frame() const {
  std::lock_guard lock(_lock);
  return _frame;
}

void GlFrameRing::setRedraw(std::function<void()> redraw) {
  std::lock_guard lock(_lock);
  _redraw = std::move(redraw);
}

// Framebuffers are not shared between contexts, so a slot keeps one for each. Callers hold the
// lock. Creating one leaves framebuffer 0 bound, so callers bind what they need afterwards.
unsigned GlFrameRing::framebufferFor(Slot& slot) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (auto it = slot.framebuffers.find(context); it != slot.framebuffers.end()) return it->second;
  QOpenGLExtraFunctions* f = context->extraFunctions();
  unsigned framebuffer = 0;
  f->glGenFramebuffers(1, &framebuffer);
  f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  f->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, slot.texture, 0);
  f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  slot.framebuffers.emplace(context, framebuffer);
  return framebuffer;
}

std::optional<GlDrawable> GlFrameRing::nextDrawable() {
  QOpenGLExtraFunctions* f = gl();
  if (f == nullptr) return std::nullopt;
  std::unique_lock lock(_lock);
  const RenderFrame frame = _frame;
  if (frame.pixelWidth < 1 || frame.pixelHeight < 1) return std::nullopt;
  int index = -1;
  for (int i = 0; i < slotCount && index < 0; ++i) {
    Slot& slot = _slots[static_cast<std::size_t>(i)];
    if (slot.state != State::free) continue;
    if (slot.read != nullptr) {
      // Still being read by the widget's last composition: not free yet, and not waited for.
      if (f->glClientWaitSync(sync(slot.read), 0, 0) == GL_TIMEOUT_EXPIRED) continue;
      f->glDeleteSync(sync(slot.read));
      slot.read = nullptr;
    }
    index = i;
  }
  if (index < 0) {
    // Every texture is still in use on the GPU: asked again shortly, not waited for.
    ++_withoutDrawable;
    // Copied and called after unlocking, as a callback that comes back into the ring, say through
    // setFrame, would otherwise block on the lock.
    std::function<void()> redraw = _redraw;
    lock.unlock();
    if (redraw) redraw();
    return std::nullopt;
  }
  Slot& slot = _slots[static_cast<std::size_t>(index)];
  // From here neither another nextDrawable nor compose touches the slot until present.
  slot.state = State::drawing;
  if (slot.texture == 0) f->glGenTextures(1, &slot.texture);
  // After a resize from 800 × 600 to 1000 × 600 each slot gets new storage when its own turn
  // comes, so a shown texture keeps the old size until then.
  if (slot.width != frame.pixelWidth || slot.height != frame.pixelHeight) {
    // The same texture name keeps every context's framebuffer attached to it.
    f->glBindTexture(GL_TEXTURE_2D, slot.texture);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, frame.pixelWidth, frame.pixelHeight, 0, GL_RGBA,
                    GL_UNSIGNED_BYTE, nullptr);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    slot.width = frame.pixelWidth;
    slot.height = frame.pixelHeight;
  }
  const unsigned framebuffer = framebufferFor(slot);
  return GlDrawable{framebuffer, frame, [this, index] { present(index); }};
}

void GlFrameRing::present(int index) {
  QOpenGLExtraFunctions* f = gl();
  GLsync drawn = f->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Without the flush the fence might stay in this context's queue, and another context's wait on
  // it might never end.
  f->glFlush();
  {
    std::lock_guard lock(_lock);
    if (_newest >= 0) {
      // A frame the widget never showed is superseded.
      Slot& older = _slots[static_cast<std::size_t>(_newest)];
      // A slot already shown is left alone here; compose frees it when it takes over the new
      // frame.
      if (older.state == State::presented) {
        older.state = State::free;
        if (older.drawn != nullptr) f->glDeleteSync(sync(older.drawn));
        older.drawn = nullptr;
      }
    }
    Slot& slot = _slots[static_cast<std::size_t>(index)];
    slot.state = State::presented;
    slot.drawn = drawn;
    _newest = index;
  }
  // Called after the lock is released, so the callback may use the ring's other methods.
  if (_presented) _presented();
}

bool GlFrameRing::compose(unsigned target, int width, int height) {
  QOpenGLExtraFunctions* f = gl();
  if (f == nullptr) return false;
  std::lock_guard lock(_lock);
  if (_newest < 0) return false;
  Slot& slot = _slots[static_cast<std::size_t>(_newest)];
  GLsync drawn = nullptr;
  // Only the first composition of a frame takes its drawn fence and frees the slot shown before;
  // later repaints find it shown and just blit.
  if (slot.state == State::presented) {
    for (Slot& other : _slots)
      if (other.state == State::shown) other.state = State::free;
    slot.state = State::shown;
    drawn = sync(std::exchange(slot.drawn, nullptr));
  } else if (slot.state != State::shown) {
    return false;
  }
  const unsigned source = framebufferFor(slot);
  if (drawn != nullptr) {
    // The GPU waits for the render thread's frame; this thread does not.
    f->glWaitSync(drawn, 0, GL_TIMEOUT_IGNORED);
    f->glDeleteSync(drawn);
  }
  f->glBindFramebuffer(GL_READ_FRAMEBUFFER, source);
  f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
  // Equal sizes copy pixel for pixel; otherwise the frame is stretched to the target until one of
  // the new size arrives.
  const bool same = slot.width == width && slot.height == height;
  f->glBlitFramebuffer(0, 0, slot.width, slot.height, 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                       same ? GL_NEAREST : GL_LINEAR);
  f->glBindFramebuffer(GL_FRAMEBUFFER, target);
  // A repaint replaces the fence: the new one comes later in the widget's command stream and so
  // covers the earlier read too.
  if (slot.read != nullptr) f->glDeleteSync(sync(slot.read));
  slot.read = f->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  f->glFlush();
  return true;
}

QImage GlFrameRing::readPresented() {
  QOpenGLExtraFunctions* f = gl();
  if (f == nullptr) return {};
  std::lock_guard lock(_lock);
  if (_newest < 0) return {};
  Slot& slot = _slots[static_cast<std::size_t>(_newest)];
  if (slot.drawn != nullptr) f->glWaitSync(sync(slot.drawn), 0, GL_TIMEOUT_IGNORED);
  QImage image(slot.width, slot.height, QImage::Format_RGBA8888_Premultiplied);
  f->glBindFramebuffer(GL_FRAMEBUFFER, framebufferFor(slot));
  // Four bytes a pixel make every row a multiple of 4, so GL packs rows as QImage lays them out: 3
  // pixels take 12 bytes in both.
  f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
  f->glReadPixels(0, 0, slot.width, slot.height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
  f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return image.mirrored(); // GL rows run bottom up
}

void GlFrameRing::forgetContext(QOpenGLContext* context) {
  QOpenGLExtraFunctions* f = gl();
  std::lock_guard lock(_lock);
  for (Slot& slot : _slots) {
    auto it = slot.framebuffers.find(context);
    if (it == slot.framebuffers.end()) continue;
    if (f != nullptr && QOpenGLContext::currentContext() == context)
      f->glDeleteFramebuffers(1, &it->second);
    // Erased even when the context is not current, or a new context at the same address would find
    // a framebuffer that is not its own.
    slot.framebuffers.erase(it);
  }
}

void GlFrameRing::release() {
  // Comes before the lock is taken, because forgetContext takes it too.
  forgetContext(QOpenGLContext::currentContext());
  QOpenGLExtraFunctions* f = gl();
  std::lock_guard lock(_lock);
  for (Slot& slot : _slots) {
    if (f != nullptr) {
      if (slot.texture != 0) f->glDeleteTextures(1, &slot.texture);
      if (slot.drawn != nullptr) f->glDeleteSync(sync(slot.drawn));
      if (slot.read != nullptr) f->glDeleteSync(sync(slot.read));
    }
    slot = Slot{};
  }
  _newest = -1;
}

std::int64_t GlFrameRing::framesWithoutDrawable() const {
  std::lock_guard lock(_lock);
  return _withoutDrawable;
}

int GlFrameRing::textureCount() const {
  std::lock_guard lock(_lock);
  int count = 0;
  for (const Slot& slot : _slots) count += slot.texture != 0 ? 1 : 0;
  return count;
}

} // namespace vantrel::gpu
