// Reading the shell-integration sequences the terminal reports into markers.
#include "Tavrin/sessions/ShellMarker.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"

#include <cctype>
#include <charconv>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavrin {

namespace {

constexpr std::size_t kMaxCommandLength = 200; // user-perceived characters

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Control and format characters (newlines and tabs among them) removed, then blanks trimmed.
std::optional<std::string> cleanCommand(std::string_view text) {
  std::string kept;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    const auto category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) continue;
    kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  const auto trimmed = ossel::text::trimWhitespace(kept);
  if (trimmed.empty()) return std::nullopt;
  return ossel::text::truncated(trimmed, kMaxCommandLength);
}

// An optional sign followed by decimal digits that fit a signed 32-bit integer; else 0.
std::int32_t exitCodeOf(std::string_view text) {
  const auto head = ossel::text::cutGraphemes(text, 4).kept;
  std::string_view digits = head;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::int32_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value); // at most 4 digits
  return negative ? -value : value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSchemeCharacter(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The decoded path of a file URL ("file://host/path", "file:/path"). Everything after the host
// is the path: the integration scripts percent-encode "?", "#" and "%" in folder names, so no
// query or fragment is split off, and a folder named "a?b#c" comes back whole. A "%" not
// followed by two hex digits stays literal.
std::optional<std::string> filePath(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!isSchemeCharacter(url[i], i == 0)) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file") return std::nullopt;

  std::string_view rest = url.substr(colon + 1);
  if (startsWith(rest, "//")) {
    rest.remove_prefix(2);
    const auto pathStart = rest.find('/');
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }

  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // A path that is not text, or that holds NUL, cannot name a folder.
  if (!ossel::text::isValidUtf8(path) || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

} // namespace

vantrel::TerminalOscFilter ShellMarker::oscFilter() {
  // Counted as fromOsc counts: the code, its separator and the payload.
  return {{133, 7, kAgentExitOsc, kEditingInLineOsc}, maxOscBytes};
}

std::optional<ShellMarker> ShellMarker::fromOsc(std::int64_t code,
                                                std::span<const std::uint8_t> payload) {
  const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::string number = std::to_string(code);
  // Counted as the whole sequence between its introducer and terminator.
  if (number.size() + 1 + bytes.size() > maxOscBytes) return std::nullopt;
  // Folder names arrive as UTF-8; bytes that are not cannot name the folder a shell is in.
  if (code == 7 && !ossel::text::isValidUtf8(bytes)) return std::nullopt;
  const std::string text = ossel::text::repairUtf8(bytes);
  const std::string_view view = text;
  if (code == 133) {
    const auto semicolon = view.find(';');
    const auto kind = view.substr(0, semicolon);
    const std::optional<std::string_view> argument =
        semicolon == std::string_view::npos ? std::nullopt
                                            : std::optional(view.substr(semicolon + 1));
    if (kind == "A") return ShellMarker::prompt();
    if (kind == "C")
      return ShellMarker::commandStarted(argument ? cleanCommand(*argument) : std::nullopt);
    // "D" alone (or with an empty status): the line ended, and its status is not known.
    if (kind == "D")
      return argument && !argument->empty() ? ShellMarker::commandFinished(exitCodeOf(*argument))
                                            : ShellMarker::commandEnded();
    return std::nullopt;
  }
  if (code == kAgentExitOsc) return ShellMarker::agentExited(exitCodeOf(view));
  if (code == kEditingInLineOsc) return ShellMarker::editingInLine();
  if (code == 7) {
    auto path = filePath(view);
    if (path && startsWith(*path, "/")) return ShellMarker::directory(std::move(*path));
  }
  return std::nullopt;
}

} // namespace tavrin
