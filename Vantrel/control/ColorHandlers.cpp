// OSC colour handlers: palette entries (OSC 4, 104), the default foreground, background and
// cursor colours (OSC 10, 11, 12), and the colour-scheme report of DSR 996 and mode 2031.
// Replies always end with the string terminator, whatever terminator the request used.
#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/OscText.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"

#include <string_view>

namespace vantrel {

namespace {

// The view borrows the payload's bytes without copying, so nothing cut from it may outlive the
// payload.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Accepts plain digits only: empty text, a sign or a space gives nothing, while "007" gives 7. The
// nine-character limit caps the value at 999999999, so the arithmetic cannot overflow; range
// checks are left to the callers.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The non-empty pieces between ';' one at a time: handlers stop at the first they cannot use.
class NonEmptyPieces {
public:
  explicit NonEmptyPieces(std::string_view text) : _fields(text, ';') {}
  std::optional<std::string_view> next() {
    while (const std::optional<std::string_view> piece = _fields.next())
      if (!piece->empty()) return piece;
    return std::nullopt;
  }

private:
  control::FieldScanner _fields;
};

} // namespace

// Reads index and spec pairs from left to right. "1;red;2;?" tries to set entry 1, then replies
// with entry 2. Entries are written at once, so a query sees what earlier pairs in the same
// sequence have set.
void TerminalControlFunctions::changeColorIndex(Payload payload) {
  const std::string_view text = textOf(payload);
  // The replies of one sequence leave in batches of about this size, not one send each: a
  // program may ask for an entry a million times in one sequence.
  constexpr std::size_t replyBatchBytes = 16 * 1024;
  const std::string introducer = _terminal.oscIntroducer() + "4;";
  const std::string terminator = _terminal.stringTerminator();
  std::string replies;
  // Entries change as they are read; the host hears once, after the last field.
  std::optional<std::int64_t> firstChanged;
  // Together with firstChanged this tells one changed entry from several without keeping a list:
  // setting 3 twice still counts as one, setting 3 and then 5 as several.
  bool severalChanged = false;
  auto sendReplies = [&] {
    if (!replies.empty()) _core.sendResponse(replies);
    replies.clear();
  };
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t semicolon = text.find(';', position);
    // A bad or unpaired index ends the reading with a break, not a return, because replies already
    // gathered and entries already changed must still be sent and announced below.
    if (semicolon == std::string_view::npos) break;
    const std::optional<std::int64_t> index = decimal(text.substr(position, semicolon - position));
    if (!index || *index > 255) break;
    const std::size_t specStart = semicolon + 1;
    if (specStart < text.size() && text[specStart] == '?') {
      replies += introducer;
      replies += std::to_string(*index);
      replies += ';';
      _core.ansiColors()[static_cast<std::size_t>(*index)].appendFormatted(replies);
      replies += terminator;
      if (replies.size() >= replyBatchBytes) sendReplies();
      // Only the '?' is consumed, and the ';' after it is optional: "1;?;2;?" and "1;?2;?" both
      // read as queries for entries 1 and 2.
      position = specStart + 1;
      if (position < text.size() && text[position] == ';') ++position;
      continue;
    }
    std::size_t specEnd = text.find(';', specStart);
    const bool atEnd = specEnd == std::string_view::npos;
    if (atEnd) specEnd = text.size();
    // A spec that does not parse leaves its entry alone, but the pair is still consumed and
    // reading goes on with the next one.
    if (std::optional<Color> color = Color::parse(text.substr(specStart, specEnd - specStart))) {
      _core.ansiColors()[static_cast<std::size_t>(*index)] = *color;
      // The comparison must come before firstChanged is filled in; it is the first index that
      // later ones are measured against.
      if (firstChanged && *firstChanged != *index) severalChanged = true;
      if (!firstChanged) firstChanged = *index;
    }
    if (atEnd) break;
    position = specEnd + 1;
  }
  sendReplies();
  // An absent index tells the host that more than one entry changed; if none changed, it is not
  // called.
  if (firstChanged) _terminal.announcePaletteChange(severalChanged ? std::nullopt : firstChanged);
}

// startAt is 0, 1 or 2 for foreground, background or cursor. Empty pieces take no target, so the
// n-th non-empty piece belongs to target startAt + n - 1.
void TerminalControlFunctions::setDynamicColors(Payload payload, std::int64_t startAt) {
  NonEmptyPieces pieces(textOf(payload));
  std::optional<std::string_view> next = pieces.next();
  if (!next) return;
  // The colours to report are taken once, before any piece is applied: the core's own, unless the
  // host supplies its pair.
  TerminalDelegate::Colors current{_core.foregroundColor(), _core.backgroundColor()};
  _terminal.callDelegate([&](TerminalDelegate& d) {
    if (std::optional<TerminalDelegate::Colors> host = d.getColors(_terminal)) current = *host;
  });
  // Each piece sets the next of the three colours; pieces past the cursor colour are not read.
  for (std::int64_t target = startAt; next && target <= 2; ++target, next = pieces.next()) {
    const std::string_view piece = *next;
    // front() needs a non-empty piece, which next() guarantees.
    if (piece.front() == '?') {
      const Color color = target == 0   ? current.foreground
                          : target == 1 ? current.background
                                        : _core.cursorColor().value_or(current.foreground);
      // The reply carries the number of the colour it describes, not of the request: the second
      // piece of an OSC 10 is target 1 and is answered as 11.
      _core.sendResponse(_terminal.oscIntroducer() + std::to_string(10 + target) + ";" +
                         color.formatted() + _terminal.stringTerminator());
      continue;
    }
    const std::optional<Color> color = Color::parse(piece);
    // The loop header still advances the target, so after an unreadable first piece in OSC 10 the
    // second one sets the background.
    if (!color) continue;
    if (target == 0) {
      _core.setForegroundColor(*color);
      _terminal.callDelegate([&](TerminalDelegate& d) { d.setForegroundColor(_terminal, *color); });
    } else if (target == 1) {
      _core.setBackgroundColor(*color);
      _terminal.callDelegate([&](TerminalDelegate& d) { d.setBackgroundColor(_terminal, *color); });
    } else {
      _core.setCursorColor(*color);
      _terminal.callDelegate([&](TerminalDelegate& d) { d.setCursorColor(_terminal, *color); });
    }
  }
}

void TerminalControlFunctions::resetColors(Payload payload) {
  if (payload.empty()) {
    _terminal.resetAllColors();
    return;
  }
  // One byte outside ASCII rejects the whole payload, and this is checked before any entry is
  // restored, so there is no partial reset.
  for (std::uint8_t b : payload)
    if (b >= 0x80) return;
  // A piece that is not an index is passed over; the rest still count. The host hears once.
  NonEmptyPieces pieces(textOf(payload));
  std::optional<std::int64_t> firstReset;
  bool severalReset = false;
  while (const std::optional<std::string_view> piece = pieces.next()) {
    const std::optional<std::int64_t> index = decimal(*piece);
    // An index that is not a number or lies outside the palette is skipped and does not count
    // towards the announcement.
    if (!index || !_terminal.restoreDefaultColor(*index)) continue;
    if (firstReset && *firstReset != *index) severalReset = true;
    if (!firstReset) firstReset = *index;
  }
  if (firstReset) _terminal.announcePaletteChange(severalReset ? std::nullopt : firstReset);
}

void Terminal::resetAllColors() {
  _core.resetAnsiColors();
  callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
}

void Terminal::resetColor(std::int64_t index) {
  if (restoreDefaultColor(index)) announcePaletteChange(index);
}

// Restores one entry without telling the host, so that resetColors can restore many and announce
// once, while resetColor announces straight away. The index must lie in both the live and the
// default palette, because it is used in both; otherwise nothing changes and the result is false.
bool Terminal::restoreDefaultColor(std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(_core.ansiColors().size()) ||
      index >= static_cast<std::int64_t>(_core.defaultAnsiColors().size()))
    return false;
  _core.ansiColors()[static_cast<std::size_t>(index)] =
      _core.defaultAnsiColors()[static_cast<std::size_t>(index)];
  return true;
}

void Terminal::announcePaletteChange(std::optional<std::int64_t> index) {
  callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, index); });
}

void Terminal::reportColorScheme() {
  // Dark is reported as 1 and any other scheme as 2, so a dark terminal sends "?997;1n" after the
  // introducer.
  _core.sendResponse(_core.csiIntroducer() + "?997;" +
                     (_core.reports.colorScheme == TerminalColorScheme::dark ? "1" : "2") + "n");
}

// The scheme is stored even when no report goes out, since reportColorScheme reads the stored
// value whenever it is next asked.
void Terminal::updateColorScheme(TerminalColorScheme scheme, bool notify) {
  _core.reports.colorScheme = scheme;
  if (notify && _core.reports.colorSchemeUpdatesEnabled) reportColorScheme();
}

// Repeats the stored scheme under the same condition as updateColorScheme: the program must have
// enabled updates.
void Terminal::notifyColorScheme() {
  if (_core.reports.colorSchemeUpdatesEnabled) reportColorScheme();
}

std::optional<Color> Terminal::paletteColor(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(_core.ansiColors().size()))
    return std::nullopt;
  return _core.ansiColors()[static_cast<std::size_t>(index)];
}

} // namespace vantrel
