// The read position shared by the compact frame scanners: they read only frames as this side
// writes them (no white space, base64 whose only escape is "\/") and leave anything else to the
// general JSON reader.
#pragma once

#include "Ossel/protocol/Base64Buffers.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

class CompactJsonCursor {
protected:
  explicit CompactJsonCursor(std::string_view s) : _s(s) {}

  bool take(char c) {
    if (_i < _s.size() && _s[_i] == c) {
      ++_i;
      return true;
    }
    return false;
  }

  bool atEnd() const { return _i == _s.size(); }

  // A base64 string whose only escape is "\/"; the alphabet is checked by the decoder.
  bool bytes(std::optional<Bytes>& out) {
    if (!take('"')) return false;
    std::string_view rest = _s.substr(_i);
    std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return false;
    _i += close + 1;
    out.emplace();
    return base64DecodeEscapedInto(rest.substr(0, close), *out);
  }

  std::string_view _s;
  std::size_t _i = 0;
};

} // namespace ossel
