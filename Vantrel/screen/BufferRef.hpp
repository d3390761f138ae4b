// A buffer's back-reference handed to its lines. Lines outlive their buffer (snapshots and
// selections hold them), so they keep this small shared object rather than the buffer itself;
// the buffer clears `buffer` when it is destroyed.
#pragma once

namespace vantrel {

class Buffer;

class BufferRef {
public:
  explicit BufferRef(Buffer* target) : buffer(target) {}
  Buffer* buffer = nullptr; // non-owning
};

} // namespace vantrel
