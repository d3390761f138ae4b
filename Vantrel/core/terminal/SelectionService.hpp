// The least a selection must offer the terminal: the fields editing operations read and reset,
// and the in-place scroll adjustment. The view's selection code derives from it and supplies
// the adjustment; the terminal only registers, counts and invalidates selections.
#pragma once

#include "Vantrel/screen/Position.hpp"

#include <cstdint>
#include <optional>

namespace vantrel {

class SelectionService {
public:
  enum class Mode : std::uint8_t { character, word, row };

  virtual ~SelectionService() = default;

  // After rows top…bottom (absolute) of the active buffer scrolled in place by count lines
  // (positive: content moved up), an active selection follows its text. The view's
  // selection implements it; this default leaves the selection alone.
  virtual void adjustForInPlaceScroll(std::int64_t top, std::int64_t bottom, std::int64_t count);

  bool isActive() const { return _active; }

  Position start{};
  Position end{};
  std::optional<Position> pivot;
  std::optional<Position> wordSelectionAnchor;
  std::optional<std::int64_t> rowSelectionAnchor;
  bool isBlock = false;
  bool selectingRows = false;
  Mode selectionMode = Mode::character;

protected:
  friend class TerminalCore;
  bool _active = false;
};

} // namespace vantrel
