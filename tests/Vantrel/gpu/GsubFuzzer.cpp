// libFuzzer target: arbitrary bytes as a GSUB table for the substitution walk, with glyph ids
// that real fonts give ASCII. The walk must answer, never read outside the bytes or hang.
#include "Vantrel/gpu/PlainTextFont.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unordered_set<std::uint16_t> glyphs = [] {
    std::unordered_set<std::uint16_t> set;
    for (std::uint16_t g = 3; g < 98; ++g) set.insert(g);
    return set;
  }();
  vantrel::gpu::OpenTypeSubstitutionCheck::affectsGlyphs(glyphs, std::span(data, size));
  return 0;
}
