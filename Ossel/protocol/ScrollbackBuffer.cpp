// ScrollbackBuffer append and trim.
#include "Ossel/protocol/ScrollbackBuffer.hpp"

#include <algorithm>

namespace ossel {

ScrollbackBuffer::ScrollbackBuffer(std::int64_t capacity)
    : _capacity(std::max<std::int64_t>(capacity, 1)) {}

void ScrollbackBuffer::append(std::span<const std::uint8_t> bytes) {
  _storage.insert(_storage.end(), bytes.begin(), bytes.end());
  auto cap = static_cast<std::size_t>(_capacity);
  if (_storage.size() > 2 * cap) {
    // A fresh, compact copy, so one huge chunk does not keep its allocation alive.
    Bytes fresh;
    fresh.reserve(2 * cap);
    fresh.assign(_storage.end() - static_cast<std::ptrdiff_t>(cap), _storage.end());
    _storage.swap(fresh);
  }
}

void ScrollbackBuffer::append(std::string_view bytes) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size()));
}

Bytes ScrollbackBuffer::contents() const {
  auto n = std::min(_storage.size(), static_cast<std::size_t>(_capacity));
  return Bytes(_storage.end() - static_cast<std::ptrdiff_t>(n), _storage.end());
}

} // namespace ossel
