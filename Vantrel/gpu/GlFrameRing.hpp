// The render thread's drawables: a ring of three textures in the view widget's share group.
// The render thread draws into a free one and hands it over with a fence; the widget composes
// the newest after a GPU-side wait and fences its read, after which the texture is free again.
// Neither side waits on the CPU: with no free texture the frame is dropped and asked for again.
#pragma once

#include "Vantrel/gpu/GlTerminalRenderer.hpp"

#include <QImage>
#include <array>
#include <functional>
#include <mutex>
#include <unordered_map>

class QOpenGLContext;

namespace vantrel::gpu {

class GlFrameRing final : public GlRenderSurface {
public:
  static constexpr int slotCount = 3;

  // presented: a frame was handed over (called on the drawing thread).
  explicit GlFrameRing(std::function<void()> presented) : _presented(std::move(presented)) {}
  ~GlFrameRing() override = default;

  // Any thread: the geometry of the next frames; pixel sizes of 0 draw nothing.
  void setFrame(const RenderFrame& frame);
  RenderFrame frame() const;
  // Called (on the drawing thread) when a frame finds every texture still in use.
  void setRedraw(std::function<void()> redraw);

  // The drawing thread, a context of the share group current.
  std::optional<GlDrawable> nextDrawable() override;

  // The widget's context current: draws the newest frame over the framebuffer's width × height
  // pixels. False while no frame was presented.
  bool compose(unsigned framebuffer, int width, int height);
  // A context of the share group current: the newest presented frame, top row first.
  QImage readPresented();
  // With `context` current: deletes its framebuffers (they are not shared).
  void forgetContext(QOpenGLContext* context);
  // A context of the share group current: deletes the textures and fences.
  void release();

  std::int64_t framesWithoutDrawable() const;
  // Textures the ring holds now (each made once per size).
  int textureCount() const;

private:
  enum class State { free, drawing, presented, shown };
  struct Slot {
    unsigned texture = 0;
    int width = 0;
    int height = 0;
    State state = State::free;
    void* drawn = nullptr; // GLsync of the drawing
    void* read = nullptr;  // GLsync of the last composition that read it
    std::unordered_map<QOpenGLContext*, unsigned> framebuffers;
  };
  unsigned framebufferFor(Slot& slot);
  void present(int index);

  std::function<void()> _presented;
  std::function<void()> _redraw;
  mutable std::mutex _lock;
  RenderFrame _frame;
  std::array<Slot, slotCount> _slots;
  int _newest = -1;
  std::int64_t _withoutDrawable = 0;
};

} // namespace vantrel::gpu
