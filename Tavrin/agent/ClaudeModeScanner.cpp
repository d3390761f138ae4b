// Reading the agent's permission-mode banner out of raw terminal output.
#include "Tavrin/agent/ClaudeModeScanner.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <unicode/ucasemap.h>
#include <utility>

namespace tavrin {

namespace {

using ossel::ClaudePermissionMode;

// In the order they are tried; on equal positions the earlier entry wins.
constexpr std::array<std::pair<std::string_view, ClaudePermissionMode>, 4> kBanners{{
    {"accept edits on", ClaudePermissionMode::acceptEdits},
    {"plan mode on", ClaudePermissionMode::plan},
    {"auto mode on", ClaudePermissionMode::autoMode},
    {"bypass permissions on", ClaudePermissionMode::bypassPermissions},
}};

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

// Full Unicode lower-casing without a locale; the banners are ASCII but the text around them
// need not be.
std::string lowercased(const std::string& utf8) {
  // Pure ASCII text, where no byte has the high bit set, needs no case map and is folded byte by
  // byte.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out = utf8;
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return utf8;
  // Lower-casing can lengthen UTF-8 text, so 16 spare bytes are a first guess; on overflow ICU
  // reports the length it needs and the second call gets exactly that. The missing terminator then
  // is only a warning, which U_FAILURE does not count.
  std::string out(utf8.size() + 16, '\0');
  auto length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    length = ucasemap_utf8ToLower(map.get(), out.data(), length, utf8.data(),
                                  static_cast<int32_t>(utf8.size()), &status);
  }
  if (U_FAILURE(status)) return utf8;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

} // namespace

// Works in two passes: the first drops control sequences byte by byte, the second repairs the
// UTF-8 and collapses blanks. Line feeds survive both, so a banner broken over two lines does not
// match.
std::string ClaudeModeScanner::visibleText(std::string_view bytes) {
  std::string kept;
  kept.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // Bytes of multi-byte characters pass here one at a time; a character cut at either end of the
    // input is left to repairUtf8.
    if (byte >= 0x20) {
      kept += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte == '\t' || byte == '\r') {
      kept += ' ';
      ++i;
      continue;
    }
    if (byte == '\n') {
      kept += '\n';
      ++i;
      continue;
    }
    if (byte != kEsc) {
      ++i;
      continue;
    }
    // A lone escape at the end yields nothing now; feed keeps the raw bytes, so the next chunk can
    // complete it.
    if (i + 1 >= bytes.size()) break;
    const char introducer = bytes[i + 1];
    if (introducer == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[j]);
        // Parameters lie below this range: in ESC [ 3 1 m the scan passes 3 and 1 and stops at m.
        if (c >= 0x40 && c <= 0x7e) break;
        ++j;
      }
      if (j >= bytes.size()) break; // unfinished: swallows the rest
      const char final = bytes[j];
      // Cursor forward, to a column, or to a position: the agent draws gaps with these.
      if (final == 'C' || final == 'G' || final == 'H' || final == 'f') kept += ' ';
      i = j + 1;
    } else if (introducer == ']') {
      std::size_t j = i + 2;
      // Without a terminator (BEL or ESC \) the string runs to the end of the input and hides
      // everything after it.
      std::size_t end = bytes.size();
      while (j < bytes.size()) {
        if (bytes[j] == kBel) {
          end = j + 1;
          break;
        }
        if (bytes[j] == kEsc && j + 1 < bytes.size() && bytes[j + 1] == '\\') {
          end = j + 2;
          break;
        }
        ++j;
      }
      i = end;
    } else {
      // Skips intermediate bytes before the final one: ESC ( B takes three bytes, ESC 7 two.
      std::size_t j = i + 1;
      while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 &&
             static_cast<unsigned char>(bytes[j]) <= 0x2f)
        ++j;
      i = j + 1; // the final byte
    }
  }

  const std::string text = ossel::text::repairUtf8(kept);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const auto blank = text.find(' ', start);
    const auto end = blank == std::string::npos ? text.size() : blank;
    if (end > start) {
      if (!out.empty()) out += ' ';
      out.append(text, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

std::optional<ossel::ClaudePermissionMode> ClaudeModeScanner::feed(std::string_view bytes) {
  // The tail holds raw bytes rather than cleaned text, so a sequence split between chunks is
  // parsed whole.
  std::string buffer = _tail;
  buffer.append(bytes);
  _tail = buffer.size() > tailCapacity ? buffer.substr(buffer.size() - tailCapacity) : buffer;

  const std::string text = lowercased(visibleText(buffer));
  std::optional<std::pair<std::size_t, ClaudePermissionMode>> answer;
  for (const auto& [banner, mode] : kBanners) {
    const auto at = text.rfind(banner);
    if (at == std::string::npos) continue;
    // Positions are in the cleaned text, so the banner written last wins: "plan mode on accept
    // edits on" finds them at 0 and 13 and gives acceptEdits.
    if (!answer || at > answer->first) answer = {at, mode};
  }
  if (!answer) return std::nullopt;
  return answer->second;
}

} // namespace tavrin
