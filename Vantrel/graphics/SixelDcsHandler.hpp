// DEC sixel images (DCS q). The handler collects the body within fixed limits, then decodes it
// in two passes, measuring and drawing, into an RGBA bitmap on a transparent background that
// it hands to the terminal's host. Nothing is drawn into cells; an image that breaks a limit
// is dropped without a word to the program.
#pragma once

#include "Vantrel/core/parser/DcsHandler.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vantrel {

class Terminal;

class SixelDcsHandler final : public DcsHandler {
public:
  struct Limits {
    std::int64_t maximumInputBytes = 67'108'864;
    std::int64_t maximumPixels = 16'777'216;
    std::int64_t maximumPixelWrites = 67'108'864;
  };

  SixelDcsHandler(Terminal& terminal, Limits limits);

  void hook(std::span<const std::uint8_t> collect, CsiParameters parameters,
            std::uint8_t final) override;
  void put(std::span<const std::uint8_t> data) override;
  void unhook() override;

  // An RGB or HLS colour definition (selector 2 or 1) as RGBA, red in the high byte; nothing
  // for another selector.
  static std::optional<std::uint32_t> defineColor(std::int64_t selector, std::int64_t px,
                                                  std::int64_t py, std::int64_t pz);

private:
  // Walks the body's grammar and hands each form to the pass; false when the body is invalid.
  template <typename Pass> bool walk(Pass& pass);
  bool measure();
  void decodeSixels();
  std::uint32_t registerColor(std::int64_t index) const;
  void clear();

  Terminal& _terminal;
  Limits _limits;
  std::vector<std::uint8_t> _data;
  bool _invalid = false;
  std::int64_t _pixelWrites = 0;
  std::unordered_map<std::int64_t, std::uint32_t> _palette;
  std::vector<std::uint8_t> _pixels;
  std::int64_t _x = 0;
  std::int64_t _y = 0;
  std::int64_t _maxX = 0;
  std::int64_t _maxY = 0;
};

} // namespace vantrel
