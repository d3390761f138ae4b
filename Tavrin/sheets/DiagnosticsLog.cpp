// journalctl's JSON lines to the pane's log text.
#include "Tavrin/sheets/DiagnosticsLog.hpp"

#include "Log/LogFile.hpp"
#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tavrin::sheets::diagnostics {

namespace {

using nlohmann::json;

// A field's bytes: a string as is, a byte array (a value that is not UTF-8) as its bytes, a
// field the entry holds several times as its first value; anything else is empty.
std::string fieldBytes(const json& value, int depth = 0) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array() || value.empty()) return {};
  // Only whole numbers from 0 to 255 count as bytes, so [72, 105] becomes "Hi". One other item
  // makes the array a list of values.
  const bool bytes = std::all_of(value.begin(), value.end(), [](const json& item) {
    return item.is_number_unsigned() && item.get<std::uint64_t>() <= 255;
  });
  if (bytes) {
    std::string out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(static_cast<char>(item.get<std::uint64_t>()));
    return out;
  }
  // Goes down one level only: ["a", "b"] gives "a" and [[72, 105], "x"] gives "Hi", while deeper
  // nesting gives an empty text and cannot recurse further.
  return depth == 0 ? fieldBytes(value.front(), 1) : std::string();
}

std::string field(const json& entry, const char* name) {
  const auto found = entry.find(name);
  return found == entry.end() ? std::string() : fieldBytes(*found);
}

// The code point of a character that must be written out at `i` and its length in bytes: C0
// controls but tab, DEL, C1 controls, and the line and paragraph separators, which break a
// line in the viewer as a line feed does.
using Escape = std::pair<unsigned, std::size_t>;
// Expects valid UTF-8 and `i` at the start of a character. Bytes past the end read as 0, which
// matches none of the sequences.
std::optional<Escape> escapedAt(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return Escape{byte, 1};
  const auto next = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  // After the lead byte c2 the code point equals the second byte: c2 85 is U+0085.
  if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return Escape{next(1), 2};
  // The last byte picks the separator: e2 80 a9 gives 0x2028 + 0xa9 - 0xa8 = 0x2029.
  if (byte == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9))
    return Escape{0x2028u + next(2) - 0xa8, 3};
  return std::nullopt;
}

// Valid UTF-8 with those characters written as "\u{hex}", so one entry stays one line.
void appendShown(std::string& out, std::string_view raw) {
  const std::string text = ossel::text::repairUtf8(raw);
  char escape[16];
  for (std::size_t i = 0; i < text.size();) {
    const auto escaped = escapedAt(text, i);
    if (!escaped) {
      out.push_back(text[i++]);
      continue;
    }
    const int n = std::snprintf(escape, sizeof escape, "\\u{%x}", escaped->first);
    out.append(escape, static_cast<std::size_t>(n));
    i += escaped->second;
  }
}

// Local time to the millisecond; "-" when the entry carries no usable time.
std::string localTime(const std::string& microseconds) {
  std::uint64_t value = 0;
  const auto* end = microseconds.data() + microseconds.size();
  const auto [ptr, error] = std::from_chars(microseconds.data(), end, value);
  // The whole field must be one number: an empty text, "12x" or a value too large for 64 bits
  // gives "-".
  if (error != std::errc() || ptr != end || microseconds.empty()) return "-";
  const auto seconds = static_cast<std::time_t>(value / 1'000'000);
  std::tm parts{};
  if (value / 1'000'000 > 253'402'300'799ULL || !::localtime_r(&seconds, &parts)) return "-";
  char buffer[64];
  // Milliseconds are cut, not rounded: 1'500'250'999 microseconds are 1500 seconds and 250
  // milliseconds.
  const int n =
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03u",
                    parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                    parts.tm_min, parts.tm_sec, static_cast<unsigned>((value / 1000) % 1000));
  return std::string(buffer, static_cast<std::size_t>(n));
}

} // namespace

// journalctl joins matches on the same field with "or" and on different fields with "and", so
// either subsystem will do but the user must match. --reverse lets JournalText stop early and
// still hold the newest lines. Without --all, large fields would come as null and show as empty.
std::vector<std::string> journalArguments(uid_t uid,
                                          const std::optional<std::filesystem::path>& file) {
  std::vector<std::string> args{"_UID=" + std::to_string(uid),
                                "SUBSYSTEM=pellmoor",
                                "SUBSYSTEM=ossel",
                                "--since=-30min",
                                "-o",
                                "json",
                                "--all",
                                "--reverse",
                                "-q",
                                "--no-pager"};
  if (file) args.push_back("--file=" + file->string());
  return args;
}

std::optional<std::string> journalLine(std::string_view text) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value. Missing
  // fields do not reject an entry: "{}" becomes "- : ".
  const json entry = json::parse(text, nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
  std::string line = localTime(field(entry, "__REALTIME_TIMESTAMP"));
  line.push_back(' ');
  appendShown(line, field(entry, "SUBSYSTEM"));
  line.push_back(':');
  appendShown(line, field(entry, "CATEGORY"));
  line.push_back(' ');
  appendShown(line, field(entry, "MESSAGE"));
  return line;
}

// Entries that give no line are skipped and do not count towards the limit.
void JournalText::take(std::string_view text) {
  if (full()) return;
  if (auto line = journalLine(text)) add(std::move(*line));
}

void JournalText::add(std::string line) {
  if (full()) return;
  // Every line but the first adds one for its line feed: "abc" and then "de" count 3, then 3 + 2 +
  // 1 = 6. A line that passes the limit is kept whole here and cut in finish().
  _count += ossel::text::graphemeCount(line) + (_newestFirst.empty() ? 0 : 1);
  _newestFirst.push_back(std::move(line));
}

std::optional<std::string> fileLine(std::string_view text, std::int64_t sinceMicroseconds) {
  const auto parsed = pellmoor::log::LogFile::parse(text);
  if (!parsed || parsed->microseconds < sinceMicroseconds) return std::nullopt;
  // "subsystem.category [level] message": shown as the journal's lines are.
  const std::string_view rest = parsed->text;
  // "net.http [info] started" splits into "net", "http" and "started". Without a space the whole
  // rest is the name and the message is empty; without a dot the category stays empty. The
  // bracketed level is dropped only when "] " closes it.
  const auto space = rest.find(' ');
  const auto name = rest.substr(0, space);
  const auto dot = name.find('.');
  std::string_view message = space == std::string_view::npos ? "" : rest.substr(space + 1);
  if (message.starts_with('[')) {
    const auto close = message.find("] ");
    if (close != std::string_view::npos) message.remove_prefix(close + 2);
  }
  std::string line = localTime(std::to_string(parsed->microseconds));
  line.push_back(' ');
  appendShown(line, name.substr(0, dot));
  line.push_back(':');
  if (dot != std::string_view::npos) appendShown(line, name.substr(dot + 1));
  line.push_back(' ');
  appendShown(line, message);
  return line;
}

std::string logTextFromFile(std::string_view contents, std::int64_t sinceMicroseconds,
                            std::size_t limit) {
  JournalText text(limit);
  // Newest first, as the journal gives them.
  while (!contents.empty() && !text.full()) {
    // Each round takes the last line off the view: "a\nb\n" gives "b", then "a". It always removes
    // a line feed or a non-empty line, so blank lines cannot stall the loop.
    if (contents.back() == '\n') contents.remove_suffix(1);
    const auto start = contents.rfind('\n');
    const std::string_view last =
        start == std::string_view::npos ? contents : contents.substr(start + 1);
    if (auto line = fileLine(last, sinceMicroseconds)) text.add(std::move(*line));
    contents.remove_suffix(last.size());
  }
  return text.finish();
}

// Chunks may end anywhere in a line. The unfinished end waits in _partial and is joined with the
// next chunk; a line lying whole in one chunk is parsed without a copy.
bool JournalText::feed(std::string_view bytes) {
  while (!bytes.empty() && !full()) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      _partial.append(bytes);
      break;
    }
    if (_partial.empty()) {
      take(bytes.substr(0, end));
    } else {
      _partial.append(bytes.substr(0, end));
      take(_partial);
      _partial.clear();
    }
    bytes.remove_prefix(end + 1);
  }
  return full();
}

std::string JournalText::finish() {
  // Output without a closing line feed leaves its last, oldest entry here, so it is taken before
  // the lines are joined.
  if (!_partial.empty()) {
    take(_partial);
    _partial.clear();
  }
  std::string out;
  for (auto line = _newestFirst.rbegin(); line != _newestFirst.rend(); ++line) {
    // The iterator test matters when the first line is empty: `out` is then still empty, but the
    // next line needs its line feed.
    if (!out.empty() || line != _newestFirst.rbegin()) out.push_back('\n');
    out += *line;
  }
  if (_count > _limit) {
    // With a limit of 5, "de\nabc" counts 6, so one character goes and "e\nabc" stays. The cut is
    // measured in user-perceived characters, but erase() needs its size in bytes.
    const auto dropped = ossel::text::cutGraphemes(out, _count - _limit).kept.size();
    out.erase(0, dropped);
  }
  _newestFirst.clear();
  _count = 0;
  return out;
}

std::string logTextFromJournal(std::string_view output, std::size_t limit) {
  JournalText text(limit);
  text.feed(output);
  return text.finish();
}

} // namespace tavrin::sheets::diagnostics
