// ScrollbackBuffer: the newest raw output bytes of one pane (escape sequences and all), kept
// for a phone that subscribes later. Trims only when it holds more than twice its capacity,
// so copying costs a constant amount per appended byte. A value; no locking inside.
#pragma once

#include "Ossel/protocol/Base64.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ossel {

class ScrollbackBuffer {
public:
  static constexpr std::int64_t paneCapacity = 262144; // 256 KiB per pane

  // `capacity` must be positive; smaller values are taken as 1.
  explicit ScrollbackBuffer(std::int64_t capacity);

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes);

  // The newest bytes, at most capacity() of them, as a copy. The cut ignores character and
  // escape-sequence boundaries: the first bytes may be the middle of either.
  Bytes contents() const;

  std::int64_t capacity() const { return _capacity; }
  // Bytes held now: at most twice the capacity between calls.
  std::size_t storedBytes() const { return _storage.size(); }

private:
  std::int64_t _capacity;
  Bytes _storage;
};

} // namespace ossel
