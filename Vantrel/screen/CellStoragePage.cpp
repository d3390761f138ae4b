#include "Vantrel/screen/CellStoragePage.hpp"

#include <cstdlib>
#include <cstring>

namespace vantrel {

void CellStoragePage::copyCells(const CellStoragePage& source, int64_t sourceIndex,
                                int64_t destinationIndex, int64_t count,
                                const CellStoragePage& destination) {
  if (count <= 0) return;
  if (source._arena == destination._arena) {
    std::memmove(destination._cells + destinationIndex, source._cells + sourceIndex,
                 static_cast<size_t>(count) * sizeof(PackedCell));
    return;
  }
  // The destination may be a line no marker sees yet: its new ids must not be reclaimed.
  CellArena::ReclaimBlocker blocker(*destination._arena);
  for (int64_t i = 0; i < count; ++i) {
    const CharData data = source._arena->unpack(source[sourceIndex + i]);
    auto packed = destination._arena->pack(data);
    // Every decoded cell re-encodes; a refusal means a broken invariant upstream.
    if (!packed) std::abort();
    destination[destinationIndex + i] = *packed;
  }
}

} // namespace vantrel
