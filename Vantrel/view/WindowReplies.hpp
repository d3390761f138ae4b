// The view's answers to the window operations only a host can carry out: the two pixel-size
// reports, and the line printed for a resize request the view does not carry out.
#pragma once

#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::view {

// csi is the introducer the terminal sends ("\x1b[" or "\x9b").
std::optional<std::vector<std::uint8_t>>
windowCommandReply(const WindowManipulationCommand& command, std::optional<CellPixelSize> cell,
                   std::int64_t cols, std::int64_t rows, const std::string& csi);

// The line printed for a resize request, or nothing for other commands.
std::optional<std::string> windowCommandNotice(const WindowManipulationCommand& command);

} // namespace vantrel::view
