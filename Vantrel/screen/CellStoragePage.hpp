// The packed cells of one line and the arena that gives their ids meaning. The cells live in
// the line's own block, so a page is a view of them: valid while the line keeps its width.
#pragma once

#include "Vantrel/screen/CellArena.hpp"
#include "Vantrel/screen/PackedCell.hpp"

#include <cstdint>
#include <span>

namespace vantrel {

class CellStoragePage {
public:
  CellStoragePage(PackedCell* cells, int64_t count, CellArena* arena)
      : _cells(cells), _count(count), _arena(arena) {}

  // Copies cells: a raw (overlap-safe) move within one arena, else re-encoded cell by cell.
  static void copyCells(const CellStoragePage& source, int64_t sourceIndex,
                        int64_t destinationIndex, int64_t count,
                        const CellStoragePage& destination);

  int64_t count() const { return _count; }
  CellArena* arena() const { return _arena; }
  PackedCell* data() const { return _cells; }
  std::span<PackedCell> cells() const { return {_cells, static_cast<size_t>(_count)}; }
  PackedCell& operator[](int64_t index) const { return _cells[index]; }

private:
  PackedCell* _cells;
  int64_t _count;
  CellArena* _arena;
};

} // namespace vantrel
