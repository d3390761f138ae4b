#include "Vantrel/screen/CellStoragePage.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace vantrel {

CellStoragePage::CellStoragePage(int64_t count, PackedCell fill, std::shared_ptr<CellArena> arena)
    : _cells(std::make_unique_for_overwrite<PackedCell[]>(
          static_cast<size_t>(std::max<int64_t>(count, 0)))),
      _count(std::max<int64_t>(count, 0)), _arena(std::move(arena)) {
  std::fill_n(_cells.get(), _count, fill);
}

CellStoragePage CellStoragePage::initCopy(const CellStoragePage& page) {
  CellStoragePage copy;
  copy._count = page._count;
  copy._arena = page._arena;
  copy._cells = std::make_unique_for_overwrite<PackedCell[]>(static_cast<size_t>(page._count));
  if (page._count > 0)
    std::memcpy(copy._cells.get(), page._cells.get(),
                static_cast<size_t>(page._count) * sizeof(PackedCell));
  return copy;
}

CellStoragePage CellStoragePage::initSnapshotCopy(const CellStoragePage& page,
                                                  std::shared_ptr<CellArena> snapshotArena) {
  // A snapshot that does not hold every id of the page's arena would decode garbage.
  if (!snapshotArena || !page._arena || !CellArena::isCurrentSnapshot(*page._arena, *snapshotArena))
    std::abort();
  CellStoragePage copy = initCopy(page);
  copy._arena = std::move(snapshotArena);
  return copy;
}

void CellStoragePage::copyCells(const CellStoragePage& source, int64_t sourceIndex,
                                int64_t destinationIndex, int64_t count,
                                CellStoragePage& destination) {
  if (count <= 0) return;
  if (source._arena == destination._arena) {
    std::memmove(destination._cells.get() + destinationIndex, source._cells.get() + sourceIndex,
                 static_cast<size_t>(count) * sizeof(PackedCell));
    return;
  }
  // The destination may be a page no marker sees yet: its new ids must not be reclaimed.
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
