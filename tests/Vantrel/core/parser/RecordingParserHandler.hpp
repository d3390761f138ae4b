// A parser sink that writes every event as one readable line, for table-driven parser tests.
#pragma once

#include "Vantrel/core/parser/EscapeSequenceParser.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantrel::testing {

// Bytes as text; controls, DEL and bytes from 0x80 up as <XX>.
inline std::string show(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", b);
      out += hex;
    }
  }
  return out;
}

inline std::string show(CsiParameters parameters) {
  std::string out;
  for (std::int64_t v : parameters) {
    if (!out.empty()) out += ',';
    out += std::to_string(v);
  }
  return out;
}

inline std::string hexByte(std::uint8_t b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X", b);
  return hex;
}

class RecordingParserHandler : public ParserHandler {
public:
  class RecordingDcsHandler : public DcsHandler {
  public:
    explicit RecordingDcsHandler(std::vector<std::string>& log) : _log(log) {}
    void hook(std::span<const std::uint8_t> collect, CsiParameters parameters,
              std::uint8_t final) override {
      _log.push_back("dcs " + show(collect) + " " + show(parameters) + " " +
                     static_cast<char>(final));
    }
    void put(std::span<const std::uint8_t> data) override { _log.push_back("put " + show(data)); }
    void unhook() override { _log.push_back("unhook"); }

  private:
    std::vector<std::string>& _log;
  };

  // The parser this sink belongs to, so that ESC c can reset it the way the terminal does.
  EscapeSequenceParser* parser = nullptr;
  bool recordReadingBufferClears = false;
  std::vector<std::string> events;

  void print(std::span<const std::uint8_t> bytes) override {
    events.push_back("print " + show(bytes));
  }
  void execute(std::uint8_t control) override { events.push_back("exec " + hexByte(control)); }
  void escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) override {
    events.push_back("esc " + show(collect) + static_cast<char>(final));
    if (collect.empty() && final == 'c' && parser != nullptr) parser->reset(*this);
  }
  void csiDispatch(std::uint8_t final, CsiParameters parameters,
                   std::span<const std::uint8_t> collect) override {
    std::string line = "csi " + show(collect) + show(parameters) + static_cast<char>(final);
    if (final == 'm' && parser != nullptr && parser->colonMask() != 0)
      line += " colons=" + std::to_string(parser->colonMask());
    events.push_back(line);
  }
  void oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                   std::uint8_t terminator) override {
    events.push_back("osc " + std::to_string(code) + " " + show(payload) +
                     " end=" + hexByte(terminator));
  }
  std::unique_ptr<DcsHandler> dcsHook(std::span<const std::uint8_t>, std::uint8_t final,
                                      CsiParameters) override {
    // 'p' stands for a DCS no handler takes: the string must vanish without a trace.
    if (final == 'p') return nullptr;
    return std::make_unique<RecordingDcsHandler>(events);
  }
  void apcDispatch(std::uint8_t code, std::span<const std::uint8_t> payload) override {
    events.push_back(std::string("apc ") + static_cast<char>(code) + " " + show(payload));
  }
  void error(const ParsingState& state) override {
    events.push_back("error " + std::to_string(static_cast<int>(state.currentState)) + " " +
                     hexByte(state.code));
  }
  void emptyReadingBuffer() override {
    if (recordReadingBufferClears) events.push_back("clear");
  }
};

// Events with adjacent print runs and DCS data pieces joined: how input was split between
// parse calls may change where runs are cut, never what they hold.
inline std::vector<std::string> joined(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    const bool isPrint = e.rfind("print ", 0) == 0;
    const bool isPut = e.rfind("put ", 0) == 0;
    if (!out.empty() && ((isPrint && out.back().rfind("print ", 0) == 0) ||
                         (isPut && out.back().rfind("put ", 0) == 0))) {
      out.back() += e.substr(isPrint ? 6 : 4);
    } else if (!(e == "clear" && !out.empty() && out.back() == "clear")) {
      out.push_back(e);
    }
  }
  return out;
}

} // namespace vantrel::testing
