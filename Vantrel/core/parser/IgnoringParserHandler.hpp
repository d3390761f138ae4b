// IgnoringParserHandler: a parser sink that ignores every event. Sinks that take only some
// events (the bare terminal core, benchmarks, test sinks) derive from it and override those.
#pragma once

#include "Vantrel/core/parser/ParserHandler.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace vantrel {

class IgnoringParserHandler : public ParserHandler {
public:
  void print(std::span<const std::uint8_t>) override {}
  void execute(std::uint8_t) override {}
  void escDispatch(std::span<const std::uint8_t>, std::uint8_t) override {}
  void csiDispatch(std::uint8_t, CsiParameters, std::span<const std::uint8_t>) override {}
  void oscDispatch(std::int64_t, std::span<const std::uint8_t>, std::uint8_t) override {}
  std::unique_ptr<DcsHandler> dcsHook(std::span<const std::uint8_t>, std::uint8_t,
                                      CsiParameters) override {
    return nullptr;
  }
  void apcDispatch(std::uint8_t, std::span<const std::uint8_t>) override {}
  void error(const ParsingState&) override {}
  void emptyReadingBuffer() override {}
};

} // namespace vantrel
