#include "Tavrin/app/HeapReserve.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace tavrin::app {

HeapReserve::HeapReserve(std::size_t bytes) {
  bytes = std::min(bytes, maximumBytes);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / blockSize + 1);
  for (std::size_t taken = 0; taken <= bytes; taken += blockSize) {
    auto* block = static_cast<volatile char*>(std::malloc(blockSize));
    if (!block) break;
    for (std::size_t at = 0; at < blockSize; at += page) block[at] = 0;
    blocks.push_back(const_cast<char*>(block));
  }
  if (blocks.empty()) return;
  // The last block stays taken: the others, freed, join into free memory that the heap's end
  // cannot take in, so it is not given back to the system while the reserve lives.
  _fence = blocks.back();
  blocks.pop_back();
  for (void* block : blocks) std::free(block);
}

HeapReserve::~HeapReserve() {
  std::free(_fence);
}

} // namespace tavrin::app
