// TextUtil: the protocol's text rules in one place. Wherever a record counts, cuts or trims
// "characters" it means user-perceived characters (extended grapheme clusters), and search
// folding ignores case and diacritics without a locale. Backed by ICU.
//
// Inputs are UTF-8. Text that comes from Linux (file names, branch names, titles, terminal
// text) may not be valid UTF-8: records pass it through repairUtf8 where they are built.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel::text {

// Each ill-formed sequence becomes U+FFFD (one per maximal invalid subpart, as the Unicode
// standard recommends); valid text is returned unchanged.
std::string repairUtf8(std::string_view bytes);
// repairUtf8 of a text that may be absent.
std::optional<std::string> repairUtf8IfPresent(std::optional<std::string_view> bytes);
bool isValidUtf8(std::string_view bytes);

// The number of user-perceived characters.
std::size_t graphemeCount(std::string_view utf8);

// The first `limit` characters of a text, never splitting one.
struct GraphemeCut {
  std::string_view kept;  // a prefix of the input
  std::size_t count = 0;  // characters in `kept`
  bool truncated = false; // the input had more than `limit` characters
};
GraphemeCut cutGraphemes(std::string_view utf8, std::size_t limit);
// The text cut to at most `limit` characters.
std::string truncated(std::string_view utf8, std::size_t limit);

// Character sets of the trimming rules.
// White space: space separators (Zs) and the tab.
bool isWhitespace(char32_t c);
// White space and line breaks: all separators (Z*), U+0009...U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c);

std::string_view trimWhitespace(std::string_view utf8);
std::string_view trimWhitespaceAndNewlines(std::string_view utf8);
// The pieces between runs of white space and line breaks; no empty pieces.
std::vector<std::string> splitOnWhitespaceAndNewlines(std::string_view utf8);

// Locale-independent case folding and removal of diacritical marks, for search; U+0111 (d with
// stroke, also what its capital folds to) becomes a plain d.
std::string foldForSearch(std::string_view utf8);

} // namespace ossel::text
