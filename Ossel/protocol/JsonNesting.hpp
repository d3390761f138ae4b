// A nesting pre-check for JSON text from outside, run before any parser sees it.
#pragma once

#include <cstddef>
#include <string_view>

namespace ossel {

// Whether no array or object in `text` lies more than `limit` levels deep. A scan, not a parse:
// hostile input never reaches a recursive parser or destructor. Brackets in strings do not count.
inline bool jsonNestingWithin(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

} // namespace ossel
