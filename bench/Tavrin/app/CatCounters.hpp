// The counts a terminal under the cat benchmark keeps in a shared file (CatCounters.cpp is
// preloaded into it): the benchmark makes the file, reads it before cat starts and after it
// ends, and reports the difference.
#pragma once

#include <cstdint>

namespace pellmoor::bench {

struct CatCounts {
  std::uint64_t pngDecodes = 0;
  std::uint64_t colourTableCopies = 0;
  std::uint64_t colourTableBytes = 0;
};

} // namespace pellmoor::bench
