// Small helpers shared by the control-function files: parameter access with the defaults the
// CSI functions use, screen-row access on the active buffer, and the printed forms that the
// diagnostics show. Internal to the terminal library.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/parser/CsiParameters.hpp"
#include "Vantrel/screen/Buffer.hpp"
#include "Vantrel/screen/BufferLine.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace vantrel::control {

// Parameter i, or the fallback when the sequence has fewer.
inline std::int64_t parameter(const CsiParameters& pars, std::int64_t i,
                              std::int64_t fallback = 0) {
  return i < pars.size() ? pars[i] : fallback;
}

// A count: absent, 0 and 1 all mean 1.
inline std::int64_t countParameter(const CsiParameters& pars) {
  const std::int64_t n = parameter(pars, 0, 1);
  return n < 1 ? 1 : n;
}

inline bool collectIs(std::span<const std::uint8_t> collect, std::uint8_t byte) {
  return collect.size() == 1 && collect[0] == byte;
}

// The line of screen row y in a buffer (a blank line is made for an empty ring slot).
inline BufferLine& screenLine(Buffer& buffer, std::int64_t y) {
  return *buffer.lines().lineAt(buffer.yBase() + y);
}

// Drops a line's inline images, keeping the buffer's count of lines with images right.
inline void dropImages(Buffer& buffer, BufferLine& line) {
  if (line.dropImages()) buffer.adjustLinesWithImagesCount(-1);
}

// Clears a line's wrap flag when the line exists (bidi paragraph boundaries).
inline void clearWrapIfPresent(Buffer& buffer, std::int64_t index) {
  if (index < 0 || index >= buffer.lines().count()) return;
  buffer.lines().lineAt(index)->setIsWrapped(false);
}

// "[1, 2, 3]": the printed form of a parameter list or of collected bytes in diagnostics.
template <typename Range> std::string printedList(const Range& values) {
  std::string text = "[";
  bool first = true;
  for (auto v : values) {
    if (!first) text += ", ";
    first = false;
    text += std::to_string(static_cast<std::int64_t>(v));
  }
  return text + "]";
}

} // namespace vantrel::control
