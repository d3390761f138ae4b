// Program status payload grammar and store (see the header).
#include "Vantrel/control/ProgramStatusStore.hpp"

#include "Vantrel/control/OscText.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

// The position in this array is the enum's numeric value: stateNamed and toString cast between the
// two, so the order here must follow TerminalProgramStatusState. The same holds for kindTexts and
// its enum.
constexpr std::array<std::string_view, 5> stateTexts{"idle", "working", "done", "blocked", "error"};
constexpr std::array<std::string_view, 3> kindTexts{"permission", "question", "auth"};

constexpr std::size_t keyLimit = 16;
// The text limits count base64 digits and the byte limits the decoded result: 2048 bytes need 683
// groups of four digits, 2732 in all, and 192 bytes need 256.
constexpr std::size_t messageTextLimit = 2732;
constexpr std::size_t titleTextLimit = 256;
constexpr std::size_t appLimit = 32;
constexpr std::size_t idLimit = 128;
constexpr std::size_t messageByteLimit = 2048;
constexpr std::size_t titleByteLimit = 192;

bool isTrimmed(char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  return text;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and "+", "-", ".", "_": the characters of id segments and application names.
bool isNameCharacter(char c) {
  return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
}

// The alphabet covers names, ids with "/" and base64 with its padding. A value with any other
// character makes the parser skip the field, not the payload.
bool isValueCharacter(char c) {
  return isAsciiAlnum(c) || c == '_' || c == '.' || c == ',' || c == '+' || c == '/' || c == '=' ||
         c == '-';
}

// The limit on the raw value, before decoding. An oversized value for one of these keys rejects
// the whole payload; other keys have no limit of their own.
std::optional<std::size_t> valueLimit(std::string_view key) {
  if (key == "msg") return messageTextLimit;
  if (key == "title") return titleTextLimit;
  if (key == "app") return appLimit;
  if (key == "id") return idLimit;
  return std::nullopt;
}

// Strict base64 with optional padding, decoded to control-free UTF-8 text of at most `limit`
// bytes; nothing on any fault.
std::optional<std::string> decodeText(std::string_view value, std::size_t limit) {
  const std::size_t padAt = std::min(value.find('='), value.size());
  const std::string_view data = value.substr(0, padAt);
  const std::string_view pad = value.substr(padAt);
  // One digit carries six bits, too few for a byte, so a remainder of one cannot occur in valid
  // base64.
  if (data.size() % 4 == 1) return std::nullopt;
  if (!pad.empty()) {
    if (pad.size() > 2 || pad.find_first_not_of('=') != std::string_view::npos) return std::nullopt;
    // Padding, when present, must complete the last group exactly: "QQ==" passes, "QQ=" fails, and
    // so does any padding after a full group.
    if (value.size() % 4 != 0 || pad.size() != 4 - data.size() % 4) return std::nullopt;
  }
  // The decoded size is known from the digit count, so oversized text is refused before anything
  // is decoded: six digits give 3 + 1 = 4 bytes.
  if (data.size() / 4 * 3 + (data.size() % 4 == 0 ? 0 : data.size() % 4 - 1) > limit)
    return std::nullopt;

  std::string out;
  const std::optional<std::uint32_t> leftover = control::appendBase64Digits(data, out);
  // Unused low bits must be zero, so each text has one spelling: "QQ" decodes to "A", while "QR"
  // leaves a bit over and is refused.
  if (!leftover || *leftover != 0) return std::nullopt;

  // Non-ASCII text is checked by scalar, because the C1 controls U+0080 to U+009F take two bytes
  // in UTF-8 and a byte test would also hit ordinary continuation bytes.
  if (!UnicodeUtil::isAscii(out)) {
    const std::optional<std::u32string> scalars = UnicodeUtil::decodeUtf8(out);
    if (!scalars) return std::nullopt;
    for (char32_t s : *scalars)
      if (s < 0x20 || (s >= 0x7F && s <= 0x9F)) return std::nullopt;
  } else {
    for (char c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  return out;
}

std::optional<TerminalProgramStatusState> stateNamed(std::string_view text) {
  for (std::size_t i = 0; i < stateTexts.size(); ++i)
    if (stateTexts[i] == text) return static_cast<TerminalProgramStatusState>(i);
  return std::nullopt;
}

std::optional<TerminalProgramStatusKind> kindNamed(std::string_view text) {
  for (std::size_t i = 0; i < kindTexts.size(); ++i)
    if (kindTexts[i] == text) return static_cast<TerminalProgramStatusKind>(i);
  return std::nullopt;
}

// Digits only, 0-100; leading zeros allowed.
std::optional<std::int64_t> percentage(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at 1000 keeps a long run of digits from overflowing and still leaves the value above
    // 100: "007" gives 7, "99999" stops at 1000 and is refused.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), 1000);
  }
  if (value > 100) return std::nullopt;
  return value;
}

// "a/b/c" gives "a/b", and "a" gives the empty id, which is the root that resolved looks up last.
std::string_view parentOf(std::string_view id) {
  const std::size_t slash = id.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : id.substr(0, slash);
}

} // namespace

std::string_view toString(TerminalProgramStatusState state) {
  return stateTexts[static_cast<std::size_t>(state)];
}
std::string_view toString(TerminalProgramStatusKind kind) {
  return kindTexts[static_cast<std::size_t>(kind)];
}

bool isValidProgramStatusId(std::string_view id) {
  if (id.empty() || id.size() > idLimit) return false;
  std::size_t segments = 0;
  while (true) {
    const std::size_t slash = id.find('/');
    const std::string_view segment = id.substr(0, slash);
    // An empty segment fails, which rules out a leading, trailing or doubled slash: "a/" leaves an
    // empty piece for the second round.
    if (segment.empty() || segment.size() > 32 || ++segments > 8) return false;
    if (!std::all_of(segment.begin(), segment.end(), isNameCharacter)) return false;
    if (slash == std::string_view::npos) return true;
    id.remove_prefix(slash + 1);
  }
}

// Reads "key=value" fields separated by ":" into optional strings and interprets them only after
// the loop, so field order does not matter. When a key is repeated, the last usable value wins.
std::optional<ProgramStatusReport> parseProgramStatusReport(std::span<const std::uint8_t> payload) {
  std::string_view rest(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::optional<std::string> id, state, kind, progress, app, title, message;

  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view field = rest.substr(0, colon);
    // Only the first "=" separates key from value, so base64 padding stays in the value. A field
    // without "=" is ignored.
    const std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = trim(field.substr(0, equals));
      const std::string_view value = trim(field.substr(equals + 1));
      if (key.size() > keyLimit) return std::nullopt;
      const bool lowerCaseKey =
          std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (lowerCaseKey) {
        if (const std::optional<std::size_t> limit = valueLimit(key);
            limit && value.size() > *limit)
          return std::nullopt;
        // An id that is present but empty or malformed rejects the payload, since skipping it
        // would apply the report to the root id. Only a missing id means the root.
        if (key == "id" && !isValidProgramStatusId(value)) return std::nullopt;
        if (std::all_of(value.begin(), value.end(), isValueCharacter)) {
          if (key == "msg" || key == "title") {
            std::optional<std::string> text =
                decodeText(value, key == "msg" ? messageByteLimit : titleByteLimit);
            if (!text) return std::nullopt;
            (key == "msg" ? message : title) = std::move(text);
          } else if (key == "id") {
            id = std::string(value);
          } else if (key == "state") {
            state = std::string(value);
          } else if (key == "kind") {
            kind = std::string(value);
          } else if (key == "progress") {
            progress = std::string(value);
          } else if (key == "app") {
            app = std::string(value);
          }
        }
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  // State is the one required field; it also carries the clear request, which needs nothing but
  // the id.
  if (!state) return std::nullopt;
  ProgramStatusReport report;
  report.id = id.value_or("");
  if (*state == "clear") {
    report.clear = true;
    return report;
  }
  const std::optional<TerminalProgramStatusState> parsedState = stateNamed(*state);
  if (!parsedState) return std::nullopt;

  TerminalProgramStatus record;
  record.id = report.id;
  record.state = *parsedState;
  // A kind is kept only for blocked, and progress only for working or blocked. An unknown kind or
  // a bad percentage leaves the field absent and the report still stands.
  if (record.state == TerminalProgramStatusState::blocked && kind) record.kind = kindNamed(*kind);
  if ((record.state == TerminalProgramStatusState::working ||
       record.state == TerminalProgramStatusState::blocked) &&
      progress)
    record.progress = percentage(*progress);
  // The value alphabet also admits ",", "/" and "=", so the narrower name alphabet is checked
  // here; an unsuitable name is dropped.
  if (app && !app->empty() && app->size() <= appLimit &&
      std::all_of(app->begin(), app->end(), isNameCharacter))
    record.app = *app;
  record.effectiveApp = record.app;
  record.title = std::move(title);
  record.message = std::move(message);
  report.record = std::move(record);
  return report;
}

// ----- Store ------------------------------------------------------------------------------

void TerminalProgramStatusStore::upsert(TerminalProgramStatus record) {
  // _updateOrder and _records hold the same ids. Removing the old position first keeps each id in
  // the list once when it is appended again below.
  std::erase(_updateOrder, record.id);
  // Updating a stored id does not grow the map, so only a new id evicts. The front of the order is
  // the record that went longest without an update.
  if (!_records.contains(record.id) && _records.size() >= programStatusRecordLimit &&
      !_updateOrder.empty()) {
    _records.erase(_updateOrder.front());
    _updateOrder.erase(_updateOrder.begin());
  }
  _updateOrder.push_back(record.id);
  // The key is copied because the record it comes from is moved in the same call.
  std::string key = record.id;
  _records.insert_or_assign(std::move(key), std::move(record));
}

bool TerminalProgramStatusStore::clear(std::string_view id) {
  const std::size_t before = _updateOrder.size();
  std::erase_if(_updateOrder, [&](const std::string& recordId) {
    const bool removed =
        id.empty() || recordId == id ||
        (recordId.size() > id.size() && recordId.starts_with(id) && recordId[id.size()] == '/');
    // Both containers are changed in the same pass, so they cannot disagree afterwards.
    if (removed) _records.erase(recordId);
    return removed;
  });
  return _updateOrder.size() != before;
}

// Idle, done and error records stay, as they describe a result and not work under way.
bool TerminalProgramStatusStore::removeActiveStatuses() {
  const std::size_t before = _updateOrder.size();
  std::erase_if(_updateOrder, [&](const std::string& recordId) {
    auto it = _records.find(recordId);
    const bool active =
        it != _records.end() && (it->second.state == TerminalProgramStatusState::working ||
                                 it->second.state == TerminalProgramStatusState::blocked);
    if (active) _records.erase(it);
    return active;
  });
  return _updateOrder.size() != before;
}

TerminalProgramStatus
TerminalProgramStatusStore::resolved(const TerminalProgramStatus& record) const {
  // Works on a copy, so the stored record keeps only the application it reported itself and a
  // later change in a parent shows at the next read.
  TerminalProgramStatus result = record;
  std::string_view id = record.id;
  while (true) {
    // The nearest application wins: for "a/b/c" the lookups are "a/b/c", "a/b", "a" and the empty
    // id. Levels without a record or an application are passed over.
    auto it = _records.find(id);
    if (it != _records.end() && it->second.app) {
      result.effectiveApp = it->second.app;
      return result;
    }
    if (id.empty()) return result;
    id = parentOf(id);
  }
}

std::vector<TerminalProgramStatus> TerminalProgramStatusStore::orderedStatuses() const {
  std::vector<TerminalProgramStatus> list;
  list.reserve(_updateOrder.size());
  for (const std::string& id : _updateOrder)
    if (auto it = _records.find(id); it != _records.end()) list.push_back(resolved(it->second));
  return list;
}

// Looks up the exact id only, without the ids below it; the empty id gives the root record.
std::optional<TerminalProgramStatus> TerminalProgramStatusStore::status(std::string_view id) const {
  auto it = _records.find(id);
  if (it == _records.end()) return std::nullopt;
  return resolved(it->second);
}

} // namespace vantrel
