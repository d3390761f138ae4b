// libFuzzer entry point: arbitrary bytes through the parser, fed whole and again in pieces,
// with a sink that only touches what it is handed.
#include "Vantrel/core/parser/EscapeSequenceParser.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace {

using namespace vantrel;

// Handlers fold the bytes and numbers they receive into this one total. Being volatile, it keeps
// the compiler from dropping the reads, so a span that points at bad memory is really read during
// the callback. The entry point runs each input through two fresh parsers, first whole and then in
// pieces.
volatile std::uint64_t sink = 0;

void touch(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = bytes.size();
  for (std::uint8_t b : bytes) sum += b;
  sink = sink + sum;
}

class TouchingDcsHandler : public DcsHandler {
public:
  void hook(std::span<const std::uint8_t> collect, CsiParameters parameters,
            std::uint8_t) override {
    touch(collect);
    // The cast makes a negative value wrap instead of risking signed overflow in the sum.
    for (std::int64_t v : parameters) sink = sink + static_cast<std::uint64_t>(v);
  }
  void put(std::span<const std::uint8_t> data) override { touch(data); }
  void unhook() override { sink = sink + 1; }
};

class TouchingHandler : public ParserHandler {
public:
  explicit TouchingHandler(EscapeSequenceParser& parser) : _parser(parser) {}
  void print(std::span<const std::uint8_t> bytes) override { touch(bytes); }
  void execute(std::uint8_t control) override { sink = sink + control; }
  void escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) override {
    touch(collect);
    // RIS resets the parser mid-call, as the terminal does.
    if (collect.empty() && final == 'c') _parser.reset(*this);
  }
  void csiDispatch(std::uint8_t, CsiParameters parameters,
                   std::span<const std::uint8_t> collect) override {
    touch(collect);
    for (std::int64_t v : parameters) sink = sink + static_cast<std::uint64_t>(v);
    sink = sink + _parser.colonMask();
  }
  void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                   std::uint8_t) override {
    touch(payload);
    sink = sink + static_cast<std::uint64_t>(code);
  }
  std::unique_ptr<DcsHandler> dcsHook(std::span<const std::uint8_t>, std::uint8_t final,
                                      CsiParameters) override {
    // Final byte 'p' takes the path where the parser gets no handler for the string.
    if (final == 'p') return nullptr;
    return std::make_unique<TouchingDcsHandler>();
  }
  void apcDispatch(std::uint8_t code, std::span<const std::uint8_t> payload) override {
    touch(payload);
    sink = sink + code;
  }
  void error(const ParsingState& state) override {
    touch(state.osc);
    touch(state.apc);
    touch(state.collect);
  }
  void emptyReadingBuffer() override {}

private:
  // Held by reference, so the parser must be declared before its handler and outlive it.
  EscapeSequenceParser& _parser;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  {
    EscapeSequenceParser parser(4096, {7501, 4092});
    TouchingHandler handler(parser);
    parser.parse(input, handler);
  }
  {
    // Pieces whose lengths come from the input itself, so splits move with the data.
    EscapeSequenceParser parser(64, {7501, 4092});
    TouchingHandler handler(parser);
    std::size_t k = 0;
    // An empty input skips this loop, while the block above still parses an empty span.
    while (k < size) {
      // A length is 1 to 7, so the loop always advances: byte 27 gives 1 + 27 % 7 = 7, cut to 3 if
      // only 3 bytes remain.
      const std::size_t piece = std::min<std::size_t>(size - k, 1 + data[k] % 7);
      // The same parser takes each piece, so a sequence cut between two calls has to resume from
      // kept state.
      parser.parse(input.subspan(k, piece), handler);
      k += piece;
    }
  }
  // The two passes are not compared; only a crash or a sanitizer report fails an input.
  return 0;
}
