#include "Tavrin/app/HeapReserve.hpp"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using tavrin::app::HeapReserve;

constexpr std::size_t MiB = 1024 * 1024;

// Page faults the calling thread has taken.
long threadFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

std::uintptr_t heapEnd() {
  return reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

// What a restored start does to the heap: many small blocks of new memory, each written.
struct SmallBlocks {
  std::vector<void*> blocks;
  explicit SmallBlocks(std::size_t bytes) {
    blocks.reserve(bytes / 4096);
    for (std::size_t taken = 0; taken + 4096 <= bytes; taken += 4096) {
      auto* block = static_cast<volatile char*>(std::malloc(4000));
      block[0] = 1;
      block[3999] = 1;
      blocks.push_back(const_cast<char*>(block));
    }
  }
  ~SmallBlocks() {
    for (void* block : blocks) std::free(block);
  }
};

TEST(HeapReserve, NewMemoryTakenWithinItFaultsNoMoreAndGoesBackAfter) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no heap of this kind";
#endif
  const long pages = static_cast<long>(4 * MiB / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  struct Case {
    const char* name;
    std::optional<std::size_t> reserve;
    bool faultsExpected;
  };
  for (const Case& c :
       {Case{"without a reserve", std::nullopt, true}, Case{"within a reserve", 8 * MiB, false}}) {
    SCOPED_TRACE(c.name);
    auto reserve = c.reserve ? std::make_unique<HeapReserve>(*c.reserve) : nullptr;
    const long before = threadFaults();
    auto blocks = std::make_unique<SmallBlocks>(4 * MiB);
    const long faults = threadFaults() - before;
    if (c.faultsExpected)
      EXPECT_GT(faults, pages / 2);
    else
      EXPECT_LT(faults, pages / 16);

    // Once the reserve has gone, freeing the blocks gives the free end back to the system.
    const std::uintptr_t held = heapEnd();
    reserve.reset();
    blocks.reset();
    EXPECT_LT(heapEnd() + 2 * MiB, held);
  }
}

} // namespace
