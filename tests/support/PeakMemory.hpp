// The peak memory a test's process used above a starting point. Under the address sanitizer it
// is the peak of the heap in use, through the sanitizer's allocation hooks (its shadow memory
// and the quarantine of freed blocks are its own, and would make a resident-size figure depend
// on the sanitizer); elsewhere the resident high-water mark, reset when the measure starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace pellmoor::testing {

inline constexpr std::int64_t mebibyte = 1 << 20;

#if defined(__SANITIZE_ADDRESS__)
namespace peak_memory_detail {
inline std::atomic<std::int64_t> heapInUse{0};
inline std::atomic<std::int64_t> heapPeak{0};

inline void countMalloc(const volatile void*, size_t size) {
  const std::int64_t now =
      heapInUse.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}
inline void countFree(const volatile void* pointer) {
  heapInUse.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer)));
}
} // namespace peak_memory_detail

// The peak of the heap in use above what it was when made.
class PeakMemory {
public:
  PeakMemory() {
    using namespace peak_memory_detail;
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(countMalloc, countFree);
      return true;
    }();
    (void)installed;
    _idle = heapInUse.load();
    heapPeak.store(_idle);
  }
  std::int64_t aboveIdle() const { return peak_memory_detail::heapPeak.load() - _idle; }

private:
  std::int64_t _idle = 0;
};
#else
inline std::int64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return -1;
}

// The resident high-water mark above the resident size when made (the mark is reset then).
class PeakMemory {
public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    _idle = statusKilobytes("VmRSS:");
  }
  std::int64_t aboveIdle() const { return (statusKilobytes("VmHWM:") - _idle) * 1024; }

private:
  std::int64_t _idle = 0;
};
#endif

} // namespace pellmoor::testing
