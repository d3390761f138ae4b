// HeapReserve: while it lives, the heap keeps `bytes` of free memory at its end, first touched
// by the thread that made the reserve. On a loaded virtual machine a thread's first touch of a
// page can cost it a tenth of a millisecond, ten times what it costs on a quiet one: a restored
// start's terminals take megabytes of new heap on the main thread while their children load
// every processor, and those first touches took half of the main thread's time. Made before the
// children start, the reserve pays for them while the machine is still quiet. Once it goes, the
// heap gives its free end back as usual at the next large free. glibc's heap only.
#pragma once

#include <cstddef>

namespace tavrin::app {

class HeapReserve {
public:
  explicit HeapReserve(std::size_t bytes);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // The blocks the reserve is touched through: below the size the heap hands to the system's
  // own mappings instead.
  static constexpr std::size_t blockSize = 64 * 1024;
};

} // namespace tavrin::app
