// HeapReserve: while it lives, the heap holds `bytes` of free memory that the thread which made
// the reserve has already touched, and new blocks are cut from it. On a loaded virtual machine
// a thread's first touch of a page can cost it a tenth of a millisecond, ten times what it costs
// on a quiet one: a restored start's terminals take megabytes of new heap on the main thread
// while their children load every processor, and those first touches took half of the main
// thread's time. Made before the children start, the reserve pays for them while the machine is
// still quiet. Once it goes, what is left of it is given back to the system as usual.
#pragma once

#include <cstddef>

namespace tavrin::app {

class HeapReserve {
public:
  explicit HeapReserve(std::size_t bytes);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // The blocks it is touched through: below the size the heap hands to mappings of their own.
  static constexpr std::size_t blockSize = 64 * 1024;
  static constexpr std::size_t maximumBytes = std::size_t{32} << 20;

private:
  void* _fence = nullptr;
};

} // namespace tavrin::app
