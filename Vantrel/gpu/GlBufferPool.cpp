/*
 * Turns each vertex upload into a write to a recycled GL buffer. makeBuffer takes a free buffer of
 * the right class or allocates one, fills it and lists it for the current frame; once that list is
 * registered as a batch, completing the batch makes the buffers free again. Completion makes no GL
 * calls: surplus names only queue up until deleteReleased runs with a context. The recycler's lock
 * covers its maps and lists, while the frame list and the counter have none and belong to the
 * drawing thread.
 */
#include "Vantrel/gpu/GlBufferPool.hpp"

#include <QOpenGLExtraFunctions>
#include <algorithm>
#include <bit>
#include <cstring>

namespace vantrel::gpu {

std::size_t bufferSizeClass(std::size_t length) {
  if (length == 0) return 0;
  // For 5000 bytes this gives 5120, which ends in the class 8192. 4096 stays 4096, while 4097
  // becomes 4352 and so also 8192.
  const std::size_t rounded =
      (length + BufferPool::alignment - 1) / BufferPool::alignment * BufferPool::alignment;
  if (rounded <= 4096) return 4096;
  return std::bit_ceil(rounded);
}

std::optional<PooledBuffer> BufferRecycler::take(std::size_t size) {
  std::lock_guard lock(_lock);
  auto it = _available.find(size);
  if (it == _available.end() || it->second.empty()) return std::nullopt;
  const PooledBuffer buffer = it->second.back();
  it->second.pop_back();
  return buffer;
}

std::optional<std::uint64_t> BufferRecycler::registerBatch(std::vector<PooledBuffer> buffers) {
  if (buffers.empty()) return std::nullopt;
  std::lock_guard lock(_lock);
  const std::uint64_t id = _nextBatchId++;
  _pending.emplace(id, std::move(buffers));
  return id;
}

void BufferRecycler::completeBatch(std::uint64_t id) {
  std::lock_guard lock(_lock);
  auto it = _pending.find(id);
  if (it == _pending.end()) return;
  for (const PooledBuffer& buffer : it->second) {
    // With three free buffers of a size and two more in the batch, the first takes the fourth
    // place and the second's name is queued for deletion.
    auto& free = _available[buffer.size];
    if (free.size() >= maxBuffersPerSize)
      _released.push_back(buffer.name);
    else
      free.push_back(buffer);
  }
  _pending.erase(it);
}

std::vector<unsigned> BufferRecycler::takeReleased() {
  std::lock_guard lock(_lock);
  return std::exchange(_released, {});
}

std::vector<unsigned> BufferRecycler::takeAll() {
  std::lock_guard lock(_lock);
  std::vector<unsigned> names = std::exchange(_released, {});
  for (const auto& [size, list] : _available)
    for (const PooledBuffer& buffer : list) names.push_back(buffer.name);
  for (const auto& [id, list] : _pending)
    for (const PooledBuffer& buffer : list) names.push_back(buffer.name);
  _available.clear();
  _pending.clear();
  return names;
}

std::size_t BufferRecycler::availableCount(std::size_t size) const {
  std::lock_guard lock(_lock);
  auto it = _available.find(size);
  return it == _available.end() ? 0 : it->second.size();
}

std::size_t BufferRecycler::pendingBatchCount() const {
  std::lock_guard lock(_lock);
  return _pending.size();
}

std::optional<PooledBuffer> BufferPool::makeBuffer(QOpenGLExtraFunctions& f, const void* bytes,
                                                   std::size_t length) {
  const std::size_t size = bufferSizeClass(length);
  if (size == 0) return std::nullopt;
  std::optional<PooledBuffer> buffer = _recycler.take(size);
  if (buffer) {
    f.glBindBuffer(GL_ARRAY_BUFFER, buffer->name);
  } else {
    PooledBuffer made{0, size};
    f.glGenBuffers(1, &made.name);
    if (made.name == 0) return std::nullopt;
    f.glBindBuffer(GL_ARRAY_BUFFER, made.name);
    // Drains errors left by earlier calls, so that the check after glBufferData sees only its own;
    // the limit of 8 ends the loop in a context that keeps reporting errors.
    for (int i = 0; i < 8 && f.glGetError() != GL_NO_ERROR; ++i) {
    }
    // Allocates the whole class rather than length, so the buffer can later serve any length of
    // that class.
    f.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STREAM_DRAW);
    if (f.glGetError() == GL_OUT_OF_MEMORY) {
      f.glDeleteBuffers(1, &made.name);
      return std::nullopt;
    }
    ++_created;
    buffer = made;
  }
  // The GPU is done with a pooled buffer (its batch completed), so no implicit wait is needed.
  void* target = f.glMapBufferRange(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(length),
                                    GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_RANGE_BIT |
                                        GL_MAP_UNSYNCHRONIZED_BIT);
  if (target != nullptr) {
    std::memcpy(target, bytes, length);
    // GL_FALSE means the mapped contents were lost, so the bytes are sent again.
    if (f.glUnmapBuffer(GL_ARRAY_BUFFER) == GL_FALSE)
      f.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(length), bytes);
  } else {
    f.glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(length), bytes);
  }
  _frameBuffers.push_back(*buffer);
  return buffer;
}

void BufferPool::deleteReleased(QOpenGLExtraFunctions& f) {
  const std::vector<unsigned> names = _recycler.takeReleased();
  if (!names.empty()) f.glDeleteBuffers(static_cast<GLsizei>(names.size()), names.data());
}

void BufferPool::deleteAll(QOpenGLExtraFunctions& f) {
  std::vector<unsigned> names = _recycler.takeAll();
  for (const PooledBuffer& buffer : _frameBuffers) names.push_back(buffer.name);
  _frameBuffers.clear();
  // A registered frame's buffers are in a pending batch and, until beginFrame, in the frame list
  // too; sorting lets unique drop such repeats.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (!names.empty()) f.glDeleteBuffers(static_cast<GLsizei>(names.size()), names.data());
}

} // namespace vantrel::gpu
