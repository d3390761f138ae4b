/*
 * Formats terminal reply bytes and a notice text purely from the arguments; a command that a
 * function does not handle gives an empty optional.
 */
#include "Vantrel/view/WindowReplies.hpp"

namespace vantrel::view {

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

} // namespace

std::optional<std::vector<std::uint8_t>>
windowCommandReply(const WindowManipulationCommand& command, std::optional<CellPixelSize> cell,
                   std::int64_t cols, std::int64_t rows, const std::string& csi) {
  using Kind = WindowManipulationCommand::Kind;
  // Both reports need the cell size, so without one there is no reply at all rather than one with
  // zeros.
  if (!cell) return std::nullopt;
  switch (command.kind) {
  case Kind::reportTextAreaPixelDimension:
    // Height goes before width: 24 rows by 80 columns of integer cells 16 high and 8 wide give
    // "4;384;640t" after csi.
    return bytes(csi + "4;" + std::to_string(cell->height * rows) + ";" +
                 std::to_string(cell->width * cols) + "t");
  case Kind::reportCellSizeInPixels:
    return bytes(csi + "6;" + std::to_string(cell->height) + ";" + std::to_string(cell->width) +
                 "t");
  default:
    return std::nullopt;
  }
}

std::optional<std::string> windowCommandNotice(const WindowManipulationCommand& command) {
  if (command.kind != WindowManipulationCommand::Kind::resizeWindowTo) return std::nullopt;
  return "Request to resize to " + std::to_string(command.a) + "x" + std::to_string(command.b);
}

} // namespace vantrel::view
