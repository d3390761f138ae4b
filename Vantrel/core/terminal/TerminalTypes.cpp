/*
 * Expands clipboard aliases into full representations, comparing type names through a lowercased
 * copy so that spellings differing only in ASCII case count as one.
 */
#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <unordered_set>

namespace vantrel {

namespace {

std::string lowercased(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

} // namespace

std::vector<KittyClipboardRepresentation> KittyClipboardWriteContent::flattened() const {
  std::vector<KittyClipboardRepresentation> result = representations;
  std::unordered_set<std::string> present;
  for (const KittyClipboardRepresentation& representation : representations)
    present.insert(lowercased(representation.mimeType));
  for (const KittyClipboardAlias& alias : aliases) {
    std::string name = lowercased(alias.name);
    if (present.contains(name)) continue;
    const std::string target = lowercased(alias.target);
    // Only the original representations are searched, so an alias naming another alias finds no
    // data.
    for (const KittyClipboardRepresentation& representation : representations) {
      if (lowercased(representation.mimeType) != target) continue;
      // Recording the name makes the first alias that resolves win over later duplicates.
      present.insert(std::move(name));
      result.push_back({alias.name, representation.data});
      break;
    }
  }
  return result;
}

} // namespace vantrel
