// The least a line needs of an inline image anchored on it. Lines keep, copy or drop their
// images and never look inside; the graphics code implements this.
#pragma once

#include <cstdint>

namespace vantrel {

class TerminalImage {
public:
  virtual ~TerminalImage() = default;
  virtual int64_t pixelWidth() const = 0;
  virtual int64_t pixelHeight() const = 0;
  virtual int64_t col() const = 0;
  virtual void setCol(int64_t col) = 0;
};

// The pixels that the slices of one picture share. A buffer counts them against its image
// memory and takes them from its oldest pictures when a new one would pass the limit.
class TerminalImagePixels {
public:
  virtual ~TerminalImagePixels() = default;
  virtual int64_t pixelBytes() const = 0; // 0 once discarded
  virtual void discardPixels() = 0;
};

} // namespace vantrel
