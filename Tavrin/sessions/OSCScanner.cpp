// Scanning pane output for shell-integration sequences and reading their payloads.
#include "Tavrin/sessions/OSCScanner.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavrin {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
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

std::optional<ShellMarker> OSCScanner::parse(std::string_view payload) {
  // Folder names arrive as UTF-8; bytes that are not cannot name the folder a shell is in.
  if (startsWith(payload, "7;") && !ossel::text::isValidUtf8(payload)) return std::nullopt;
  const std::string text = ossel::text::repairUtf8(payload);
  const std::string_view view = text;
  if (startsWith(view, "133;")) {
    const auto rest = view.substr(4);
    const auto semicolon = rest.find(';');
    const auto kind = rest.substr(0, semicolon);
    const std::optional<std::string_view> argument =
        semicolon == std::string_view::npos ? std::nullopt
                                            : std::optional(rest.substr(semicolon + 1));
    if (kind == "A") return ShellMarker::prompt();
    if (kind == "C")
      return ShellMarker::commandStarted(argument ? cleanCommand(*argument) : std::nullopt);
    if (kind == "D") return ShellMarker::commandFinished(argument ? exitCodeOf(*argument) : 0);
    return std::nullopt;
  }
  const std::string agentExit = std::to_string(kAgentExitOsc) + ";";
  if (startsWith(view, agentExit))
    return ShellMarker::agentExited(exitCodeOf(view.substr(agentExit.size())));
  if (startsWith(view, "7;")) {
    auto path = filePath(view.substr(2));
    if (path && startsWith(*path, "/")) return ShellMarker::directory(std::move(*path));
  }
  return std::nullopt;
}

bool OSCScanner::skipSequence(std::string_view buffer, std::size_t from, std::size_t& resume) {
  // BEL or ST ends the sequence; any other ESC cancels it and starts what comes next.
  for (std::size_t j = from; j < buffer.size(); ++j) {
    if (buffer[j] == kBel) {
      resume = j + 1;
      _skipping = false;
      return true;
    }
    if (buffer[j] != kEsc) continue;
    if (j + 1 == buffer.size()) {
      _pending.assign(1, kEsc);
      _skipping = true;
      return false;
    }
    resume = buffer[j + 1] == '\\' ? j + 2 : j;
    _skipping = false;
    return true;
  }
  _skipping = true;
  return false;
}

std::vector<ShellMarker> OSCScanner::scan(std::string_view bytes) {
  // Most chunks carry nothing over; only a carried sequence start costs a copy.
  std::string joined;
  std::string_view buffer = bytes;
  if (!_pending.empty()) {
    joined = std::move(_pending);
    joined.append(bytes);
    buffer = joined;
  }
  _pending.clear();

  std::vector<ShellMarker> markers;
  std::size_t i = 0;
  if (_skipping && !skipSequence(buffer, 0, i)) return markers;
  while (i < buffer.size()) {
    if (buffer[i] != kEsc) {
      ++i;
      continue;
    }
    if (i + 1 == buffer.size()) {
      _pending.assign(1, kEsc);
      break;
    }
    if (buffer[i + 1] != ']') {
      ++i;
      continue;
    }
    const std::size_t payloadStart = i + 2;
    // Terminator starts are looked for at payload offsets 0 through maxPending only.
    const std::size_t searchEnd = std::min(buffer.size(), payloadStart + maxPending + 1);
    std::size_t payloadEnd = std::string::npos;
    std::size_t resume = 0;
    for (std::size_t j = payloadStart; j < searchEnd; ++j) {
      if (buffer[j] == kBel) {
        payloadEnd = j;
        resume = j + 1;
        break;
      }
      if (buffer[j] == kEsc && j + 1 < buffer.size() && buffer[j + 1] == '\\') {
        payloadEnd = j;
        resume = j + 2;
        break;
      }
    }
    if (payloadEnd == std::string::npos) {
      // Unfinished: keep it for the next chunk unless it is already too long to be ours.
      if (buffer.size() - i <= maxPending) {
        _pending = std::string(buffer.substr(i));
        break;
      }
      if (!skipSequence(buffer, searchEnd, i)) break;
      continue;
    }
    if (auto marker = parse(buffer.substr(payloadStart, payloadEnd - payloadStart)))
      markers.push_back(std::move(*marker));
    i = resume;
  }
  return markers;
}

} // namespace tavrin
