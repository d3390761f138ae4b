/*
 * Builds up a logical line from fragments and renders it as text for debugging.
 */
#include "Vantrel/screen/LineFragment.hpp"

namespace vantrel {

std::string Line::debugDescription() const {
  if (_fragments.empty()) return "[]";
  std::string out = std::to_string(_fragments.size()) + "/" + std::to_string(_length) + ": [";
  for (const LineFragment& fragment : _fragments) {
    if (fragment.text) out += *fragment.text == "\n" ? std::string("\\n") : *fragment.text;
    out += "][";
  }
  return out;
}

int64_t Line::append(LineFragment fragment) {
  // The total relies on the fragment's own length field; the text is not measured.
  _length += fragment.length;
  _fragments.push_back(std::move(fragment));
  return _length;
}

} // namespace vantrel
