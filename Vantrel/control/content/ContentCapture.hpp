// Taking content and input-state snapshots of a live terminal, and the plain text of one ring
// line for the render owner.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/content/TerminalContentSnapshot.hpp"
#include "Vantrel/screen/Buffer.hpp"

#include <cstdint>
#include <string>

namespace vantrel {

// The caller must hold the terminal lock; any other caller stops the process.
TerminalInputStateSnapshot captureInputState(Terminal& terminal);
// A region of a buffer (active: the one shown). The caller must hold the terminal lock; any
// other caller stops the process. Regions are clamped to what the ring holds.
TerminalContentSnapshot captureContent(Terminal& terminal, const TerminalContentRegion& region,
                                       Terminal::BufferKind buffer);

// Take the terminal lock around the capture; the calling thread must not hold it.
TerminalInputStateSnapshot inputStateSnapshot(Terminal& terminal);
TerminalContentSnapshot contentSnapshot(Terminal& terminal, const TerminalContentRegion& region,
                                        Terminal::BufferKind buffer);

// The text of a ring line up to a column limit: trailing cells without a character dropped,
// right halves of wide characters skipped, empty cells inside as spaces. The caller holds the
// terminal lock.
std::string plainRowText(Buffer& buffer, std::int64_t index, std::int64_t columnLimit);

} // namespace vantrel
