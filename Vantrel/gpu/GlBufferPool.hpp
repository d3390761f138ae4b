// Per-frame vertex data goes into pooled GL buffers. Sizes come in classes (powers of two from
// 4 KiB) so a steady frame finds the buffers of earlier frames free again; a frame's buffers
// are held as one batch until the GPU has finished with that frame, so the CPU never writes a
// buffer a draw in flight still reads, and at most four free buffers of a class are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

class QOpenGLExtraFunctions;

namespace vantrel::gpu {

struct PooledBuffer {
  unsigned name = 0;
  std::size_t size = 0;
  bool operator==(const PooledBuffer&) const = default;
};

// The class a length of bytes is served from: 4096 up to 4 KiB, else the smallest power of two
// not below the length rounded up to 256 bytes. 0 for nothing.
std::size_t bufferSizeClass(std::size_t length);

// Free buffers by size and the batches of frames in flight. Shared with the thread that sees
// frames complete; every access takes the lock.
class BufferRecycler {
public:
  static constexpr std::size_t maxBuffersPerSize = 4;

  // The last free buffer of that size, if any.
  std::optional<PooledBuffer> take(std::size_t size);
  // Nothing for an empty list: no batch is made.
  std::optional<std::uint64_t> registerBatch(std::vector<PooledBuffer> buffers);
  // The batch's buffers become free, beyond four per size let go; an unknown id does nothing.
  void completeBatch(std::uint64_t id);
  // Buffers let go since the last call; GL names are deleted by a thread with a context.
  std::vector<unsigned> takeReleased();
  // Every buffer the recycler holds (free, in flight, let go), for teardown.
  std::vector<unsigned> takeAll();

  std::size_t availableCount(std::size_t size) const;
  std::size_t pendingBatchCount() const;

private:
  mutable std::mutex _lock;
  std::unordered_map<std::size_t, std::vector<PooledBuffer>> _available;
  std::unordered_map<std::uint64_t, std::vector<PooledBuffer>> _pending;
  std::uint64_t _nextBatchId = 1;
  std::vector<unsigned> _released;
};

// Hands out the buffers of one frame, on the drawing thread.
class BufferPool {
public:
  static constexpr std::size_t alignment = 256;

  // Forgets the last frame's list (those buffers already belong to a batch).
  void beginFrame() { _frameBuffers.clear(); }
  // The bytes in a free or new buffer of their class, bound to GL_ARRAY_BUFFER; nothing for no
  // bytes or when no buffer can be made.
  std::optional<PooledBuffer> makeBuffer(QOpenGLExtraFunctions& f, const void* bytes,
                                         std::size_t length);
  template <typename Record>
  std::optional<PooledBuffer> makeBuffer(QOpenGLExtraFunctions& f,
                                         const std::vector<Record>& records) {
    return makeBuffer(f, records.data(), records.size() * sizeof(Record));
  }
  const std::vector<PooledBuffer>& frameBuffers() const { return _frameBuffers; }
  BufferRecycler& recycler() { return _recycler; }
  const BufferRecycler& recycler() const { return _recycler; }
  // Buffers made since the pool was made (a steady frame makes none).
  std::int64_t buffersCreated() const { return _created; }
  // Deletes what the recycler let go; a context of the share group must be current.
  void deleteReleased(QOpenGLExtraFunctions& f);
  // Deletes every buffer; nothing may be in flight.
  void deleteAll(QOpenGLExtraFunctions& f);

private:
  BufferRecycler _recycler;
  std::vector<PooledBuffer> _frameBuffers;
  std::int64_t _created = 0;
};

} // namespace vantrel::gpu
