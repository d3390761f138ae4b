#include "Tavrin/app/HeapReserve.hpp"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace tavrin::app {

namespace {

// glibc's own free end kept at a trim.
constexpr int defaultTopPad = 128 * 1024;

} // namespace

HeapReserve::HeapReserve(std::size_t bytes) {
  bytes = std::min<std::size_t>(bytes, std::size_t{1} << 30);
  // A trim keeps this much free at the heap's end, so what is touched here stays.
  ::mallopt(M_TOP_PAD, static_cast<int>(bytes));
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / blockSize + 1);
  for (std::size_t taken = 0; taken < bytes; taken += blockSize) {
    auto* block = static_cast<volatile char*>(std::malloc(blockSize));
    if (!block) break;
    for (std::size_t at = 0; at < blockSize; at += page) block[at] = 0;
    blocks.push_back(const_cast<char*>(block));
  }
  for (void* block : blocks) std::free(block);
}

HeapReserve::~HeapReserve() {
  ::mallopt(M_TOP_PAD, defaultTopPad);
}

} // namespace tavrin::app
