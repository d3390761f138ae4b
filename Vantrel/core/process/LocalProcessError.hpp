// Failures of a local process: start, write channel and write errors.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vantrel {

struct LocalProcessError {
  enum class Kind : std::uint8_t {
    forkFailed,
    writeChannelFailed,
    writeFailed,
    alreadyRunning,
    notRunning
  };

  Kind kind = Kind::notRunning;
  std::int32_t code = 0;         // errno of forkFailed, writeChannelFailed and writeFailed
  std::int64_t bytesWritten = 0; // writeFailed: bytes written before the error

  static LocalProcessError forkFailed(std::int32_t error) { return {Kind::forkFailed, error, 0}; }
  static LocalProcessError writeChannelFailed(std::int32_t error) {
    return {Kind::writeChannelFailed, error, 0};
  }
  static LocalProcessError writeFailed(std::int32_t error, std::int64_t written) {
    return {Kind::writeFailed, error, written};
  }
  static LocalProcessError alreadyRunning() { return {Kind::alreadyRunning, 0, 0}; }
  static LocalProcessError notRunning() { return {Kind::notRunning, 0, 0}; }

  // The case name with its payload: "forkFailed(35)", "writeFailed(code: 5, bytesWritten: 3)",
  // "alreadyRunning".
  std::string description() const;

  friend bool operator==(const LocalProcessError&, const LocalProcessError&) = default;
};

// The outcome of a write: the number of bytes written, or the error.
using LocalProcessSendResult = std::variant<std::int64_t, LocalProcessError>;

} // namespace vantrel
