// Cleaning, bracketing and shell-escaping text typed into a pane.
#include "Tavrin/sessions/PasteText.hpp"

#include <array>
#include <optional>

namespace tavrin {

namespace {

// Marker pair of bracketed paste: a program that turned on mode 2004 takes what stands between the
// two as pasted text, not as typed keys.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// shellEscape puts a backslash before each of these. The line feed is missing on purpose: a path
// holding one goes through ansiQuoted instead, since a backslash before a line feed joins lines in
// the shell.
constexpr std::string_view kShellSpecial = " \t\\'\"`$!&*()[]{}<>|;?#~^";
static_assert(kShellSpecial.size() == 24);

// One decoded character and its size in bytes, so that callers can step over it or copy its bytes
// unchanged.
struct Scalar {
  char32_t value;
  std::size_t length; // bytes taken from the input
};

// One UTF-8 scalar at `at`; absent for a byte that does not start a valid, shortest-form
// sequence (the caller then takes that one byte alone).
std::optional<Scalar> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return Scalar{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  // Smallest value that needs this many bytes. The bytes C0 AF decode to 0x2F, below the two-byte
  // minimum 0x80, so this overlong slash is refused.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
  // inside the text.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Surrogates and values past U+10FFFF are no scalars, even when their bytes are well formed.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  return Scalar{value, length};
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool needsAnsiQuoting(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const auto scalar = decode(path, i);
    if (!scalar || isControl(scalar->value)) return true;
    i += scalar->length;
  }
  return false;
}

void appendHexByte(std::string& out, unsigned char byte) {
  static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  // Exactly two digits are written, so a digit that follows in the path is not read as part of the
  // escape.
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

// $'...' as bash and zsh read it: a backslash and a single quote are escaped, control
// characters and stray bytes written as \xHH, everything else as it is.
std::string ansiQuoted(std::string_view path) {
  std::string out = "$'";
  for (std::size_t i = 0; i < path.size();) {
    const auto scalar = decode(path, i);
    const std::size_t length = scalar ? scalar->length : 1;
    if (!scalar || isControl(scalar->value)) {
      // Each byte of a control character gets its own escape: U+0085, stored as C2 85, becomes
      // \xc2\x85.
      for (std::size_t b = 0; b < length; ++b)
        appendHexByte(out, static_cast<unsigned char>(path[i + b]));
    } else if (scalar->value == '\\' || scalar->value == '\'') {
      out += '\\';
      out += static_cast<char>(scalar->value);
    } else {
      out.append(path.substr(i, length));
    }
    i += length;
  }
  out += '\'';
  return out;
}

} // namespace

std::string stripControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = decode(text, i);
    if (!scalar) {
      // U+FFFD in UTF-8. Only one byte is skipped, so valid text right after a stray byte is still
      // found.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const char32_t c = scalar->value;
    if (c == '\t' || c == '\n' || !isControl(c)) out.append(text.substr(i, scalar->length));
    i += scalar->length;
  }
  return out;
}

std::vector<std::uint8_t> bracketedPasteData(std::string_view text, PasteBrackets brackets) {
  std::string lines;
  lines.reserve(text.size());
  // CR LF and a lone CR both become one LF: "a\r\nb\rc" turns into "a\nb\nc". This has to come
  // before the stripping, which would drop each CR and join the lines.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lines += text[i];
      continue;
    }
    lines += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  // Cleaned before the markers are added, since stripping removes ESC: an end marker inside the
  // text shrinks to a harmless-looking "[201~", while the real markers stay whole.
  const std::string cleaned = stripControlCharacters(lines);
  std::string out;
  if (brackets == PasteBrackets::add) out += kPasteStart;
  out += cleaned;
  if (brackets == PasteBrackets::add) out += kPasteEnd;
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

std::string shellEscape(std::string_view path) {
  // An empty path needs no quoting and yields an empty string, not a pair of quotes.
  if (needsAnsiQuoting(path)) return ansiQuoted(path);
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    if (kShellSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string shellEscapePaths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    // Each path is escaped on its own, so the blanks added between paths stay unescaped and
    // separate the arguments.
    out += shellEscape(path);
    out += ' ';
  }
  return out;
}

} // namespace tavrin
