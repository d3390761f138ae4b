// The hot-path forms of the wire's base64 (Base64.hpp): written into and read into memory the
// caller keeps from message to message, and that memory itself.
#pragma once

#include "Ossel/protocol/Base64.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ossel {

constexpr std::size_t base64Length(std::size_t size) {
  return (size + 2) / 3 * 4;
}

// Writes exactly base64Length(size) characters at `out`; returns the end.
char* base64EncodeTo(const std::uint8_t* data, std::size_t size, char* out);
// The same with every "/" written as "\/", as the JSON writers of the wire spell it; `out` must
// have room for twice base64Length(size). Returns the end.
char* base64EncodeEscapedTo(const std::uint8_t* data, std::size_t size, char* out);

// base64Decode into `out`, whose memory is reused (it is only filled where it grows); false,
// and `out` unspecified, for anything that is not canonical base64.
bool base64DecodeInto(std::string_view text, Bytes& out);
// The same for JSON string text whose only escape is "\\/", undone as it is read.
bool base64DecodeEscapedInto(std::string_view text, Bytes& out);

// Memory reused from message to message on the hot paths: it grows, never shrinks and is never
// cleared, so a message costs neither a fresh heap block nor filling one with zeros.
class ScratchBuffer {
public:
  // At least `size` bytes whose contents are unspecified.
  char* reserve(std::size_t size) {
    if (size > _capacity) {
      _data.reset(new char[size]);
      _capacity = size;
    }
    return _data.get();
  }

private:
  std::unique_ptr<char[]> _data;
  std::size_t _capacity = 0;
};

} // namespace ossel
