// Text typed into a pane from outside its view (broadcasts, phones, drops): control characters
// are stripped so pasted text cannot end the paste early or inject control sequences, and
// dropped paths are escaped for the shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

enum class PasteBrackets : std::uint8_t { add, omit };

// Line endings become LF, control characters are stripped (stripControlCharacters), and with
// PasteBrackets::add the text sits between ESC [200~ and ESC [201~.
std::vector<std::uint8_t> bracketedPasteData(std::string_view text,
                                             PasteBrackets brackets = PasteBrackets::add);

// Keeps tab, line feed and every scalar from U+0020 up except U+007F...U+009F. Bytes that are
// not UTF-8 become U+FFFD.
std::string stripControlCharacters(std::string_view text);

// A backslash before each of the 24 characters the shell treats specially. A path holding a
// control character (C0, DEL or C1) or bytes that are not UTF-8 is written as $'...' with
// those bytes as \xHH instead, so a line feed in a file name cannot run the text before it.
std::string shellEscape(std::string_view path);

// The escaped paths joined by blanks, with one more blank after the last; empty for none.
std::string shellEscapePaths(const std::vector<std::string>& paths);

} // namespace tavrin
