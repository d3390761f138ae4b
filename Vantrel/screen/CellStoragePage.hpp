// The packed cells of one line and the arena that gives their ids meaning. A page never changes
// size; a line that changes width gets a new page.
#pragma once

#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vantrel {

class CellStoragePage {
public:
  CellStoragePage() = default;
  CellStoragePage(int64_t count, PackedCell fill, std::shared_ptr<CellArena> arena);
  CellStoragePage(CellStoragePage&&) noexcept = default;
  CellStoragePage& operator=(CellStoragePage&&) noexcept = default;
  CellStoragePage(const CellStoragePage&) = delete;
  CellStoragePage& operator=(const CellStoragePage&) = delete;

  // A new page in the same arena holding a copy of the cells.
  static CellStoragePage initCopy(const CellStoragePage& page);
  // A raw copy of a live page's cells bound to a snapshot arena, which must be a current
  // snapshot of the page's arena.
  static CellStoragePage initSnapshotCopy(const CellStoragePage& page,
                                          std::shared_ptr<CellArena> snapshotArena);
  // Copies cells: a raw (overlap-safe) move within one arena, else re-encoded cell by cell.
  static void copyCells(const CellStoragePage& source, int64_t sourceIndex,
                        int64_t destinationIndex, int64_t count, CellStoragePage& destination);

  int64_t count() const { return _count; }
  const std::shared_ptr<CellArena>& arena() const { return _arena; }
  PackedCell* data() { return _cells.get(); }
  const PackedCell* data() const { return _cells.get(); }
  std::span<PackedCell> cells() { return {_cells.get(), static_cast<size_t>(_count)}; }
  std::span<const PackedCell> cells() const { return {_cells.get(), static_cast<size_t>(_count)}; }
  PackedCell& operator[](int64_t index) { return _cells[static_cast<size_t>(index)]; }
  PackedCell operator[](int64_t index) const { return _cells[static_cast<size_t>(index)]; }

private:
  std::unique_ptr<PackedCell[]> _cells;
  int64_t _count = 0;
  std::shared_ptr<CellArena> _arena;
};

} // namespace vantrel
