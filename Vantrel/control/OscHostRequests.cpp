// Requests a program makes of the host: clipboard writes and reads (OSC 52), desktop
// notifications (OSC 777), progress (OSC 9;4) and iTerm2's protocol (OSC 1337: inline images,
// the capabilities query, anything else passed through). The terminal only validates and
// decodes; the delegate decides what happens.
#include "Vantrel/control/OscText.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/core/terminal/ClipboardSelectionDelegate.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

namespace {

using control::FieldScanner;
using control::rawText;

// Parses requests addressed to the host and passes the decoded result to the delegate, or sends an
// answer back to the program. Each handler views its payload as raw text, splits it at separators
// and gives up on malformed input before the delegate sees anything. The helpers report bad input
// as an empty optional, or as automatic for image sizes, so no exception is needed for it.
// Clipboard contents and the capabilities list are what can travel back; the latter comes from the
// options and needs no delegate.
bool isText(std::string_view raw) {
  return UnicodeUtil::isAscii(raw) || UnicodeUtil::isValidUtf8(raw);
}

// Standard padded base64 that skips nothing: any other character, a line break included, or
// misplaced padding fails.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  // Empty text passes this test and decodes to an empty vector, which is a success and not a
  // failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two '=' are cut off; a third would stay in the data and is left to appendBase64Digits
  // to judge.
  const std::string_view data = text.substr(0, text.size() - padding);
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 3 / 4);
  if (!control::appendBase64Digits(data, out)) return std::nullopt;
  return out;
}

// A decimal integer with an optional sign; none when it is not one or does not fit.
std::optional<std::int64_t> decimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed here. "+-5" must be
  // refused by hand, or it would be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "12x".
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ImageSizeRequest sizeRequest(const std::optional<std::string>& value) {
  const ImageSizeRequest automatic;
  if (!value || *value == "auto") return automatic;
  const std::string_view text = *value;
  const auto counted = [&](std::string_view number, ImageSizeRequest::Unit unit,
                           std::int64_t highest) {
    const std::optional<std::int64_t> n = decimal(number);
    // Out-of-range numbers fall back to automatic and are not clamped: "100%" is kept, "101%" and
    // "0" are not.
    if (!n || *n < 1 || *n > highest) return automatic;
    return ImageSizeRequest{unit, *n};
  };
  if (text.ends_with('%'))
    return counted(text.substr(0, text.size() - 1), ImageSizeRequest::Unit::percent, 100);
  if (text.ends_with("px"))
    return counted(text.substr(0, text.size() - 2), ImageSizeRequest::Unit::pixels, 4095);
  return counted(text, ImageSizeRequest::Unit::cells, 199);
}

} // namespace

// ----- OSC 52 -------------------------------------------------------------------------------

void TerminalControlFunctions::clipboard(Payload payload) {
  const std::string_view raw = rawText(payload);
  const std::size_t separator = raw.find(';');
  // Only the first ';' separates: "c;SGk=" gives selection "c" and data "SGk=". Without one the
  // request is dropped.
  if (separator == std::string_view::npos) return;
  const std::string_view given = raw.substr(0, separator);
  const std::string selection =
      given.empty() || !UnicodeUtil::isAscii(given) ? "c" : std::string(given);
  const std::string_view data = raw.substr(separator + 1);
  // Locked once, so the delegate stays alive through the calls below, including those made through
  // the raw pointer of the cast.
  const std::shared_ptr<TerminalDelegate> delegate = _terminal._delegate.lock();

  if (data == "?") {
    // When clipboardReadRequest returns true, nothing more is done here. Otherwise clipboardRead
    // is asked at once, and no content means no reply.
    if (!delegate || delegate->clipboardReadRequest(_terminal, selection)) return;
    if (std::optional<std::vector<std::uint8_t>> content = delegate->clipboardRead(_terminal))
      _terminal.completeClipboardRead(selection, *content);
    return;
  }
  // Compares encoded lengths, so an oversized write is refused before any memory is spent on
  // decoding. The limit rounds up to whole groups: 4 bytes would allow (4 + 2) / 3 * 4 = 8
  // characters.
  if (data.size() > (Terminal::maximumClipboardWriteBytes + 2) / 3 * 4) {
    _core.logNote("a clipboard write (OSC 52) over " +
                  std::to_string(Terminal::maximumClipboardWriteBytes >> 20) + " MiB was refused");
    return;
  }
  if (!delegate) return;
  std::optional<std::vector<std::uint8_t>> content = decodeBase64(data);
  if (!content) return;
  // Only a delegate that also implements ClipboardSelectionDelegate learns the selection; others
  // get the content alone.
  if (auto* targeted = dynamic_cast<ClipboardSelectionDelegate*>(delegate.get()))
    targeted->clipboardCopyTo(_terminal, std::move(*content), selection);
  else
    delegate->clipboardCopy(_terminal, std::move(*content));
}

// ----- OSC 777 ------------------------------------------------------------------------------

void TerminalControlFunctions::notification(Payload payload) {
  const std::string_view raw = rawText(payload);
  if (!isText(raw)) return;
  FieldScanner fields(raw, ';');
  if (fields.next() != "notify") return;
  const std::optional<std::string_view> title = fields.next();
  // "notify;Build;ok;done" yields the title "Build" and the body "ok;done"; a title with nothing
  // left after it is dropped.
  if (!title || fields.atEnd()) return;
  // The body is the rest, separators and all.
  const std::string body(fields.rest());
  _terminal.callDelegate(
      [&](TerminalDelegate& d) { d.notify(_terminal, std::string(*title), body); });
}

// ----- OSC 9 --------------------------------------------------------------------------------

namespace {

std::optional<ProgressReport> parseProgressReport(std::span<const std::uint8_t> payload) {
  const std::string_view raw = rawText(payload);
  if (raw.size() <= 1 || !raw.starts_with("4;") || !UnicodeUtil::isAscii(raw)) return std::nullopt;
  FieldScanner fields(raw.substr(2), ';');
  const std::string_view state = *fields.next();
  if (state.size() != 1 || state[0] < '0' || state[0] > '4') return std::nullopt;
  ProgressReport report;
  // The digit is cast straight to the enum, so the values of ProgressReportState must keep
  // matching the digits 0 to 4.
  report.state = static_cast<ProgressReportState>(state[0] - '0');
  if (report.state == ProgressReportState::set) report.progress = 0;
  if (const std::optional<std::string_view> progress = fields.next();
      progress && !progress->empty()) {
    const std::optional<std::int64_t> value = decimal(*progress);
    // A bad number voids the whole report, even for the remove state, which ignores a valid one.
    // Numbers outside 0 to 100 are clamped instead: 150 becomes 100.
    if (!value) return std::nullopt;
    if (report.state != ProgressReportState::remove)
      report.progress = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*value, 0, 100));
  }
  return report;
}

} // namespace

void TerminalControlFunctions::progressReport(Payload payload) {
  if (std::optional<ProgressReport> report = parseProgressReport(payload))
    _terminal.callDelegate([&](TerminalDelegate& d) { d.progressReport(_terminal, *report); });
  else
    _core.logInfo("Vantrel: Unknown OSC code: 9");
}

// ----- OSC 1337 -----------------------------------------------------------------------------

void TerminalControlFunctions::keyValueCommand(Payload payload) {
  const std::string_view raw = rawText(payload);
  if (raw == "Capabilities") {
    const std::optional<std::string>& report = _core.options().featureReport;
    // Only ASCII letters and digits may go into the reply, so the report cannot end the control
    // sequence early. An empty report counts as plain and is sent; an unset one gets no answer.
    const bool plain =
        report && std::all_of(report->begin(), report->end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
    if (plain)
      _core.sendResponse(_terminal.oscIntroducer() + "1337;Capabilities=" + *report +
                         _terminal.stringTerminator());
    return;
  }
  const std::size_t equals = raw.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = raw.substr(0, equals);
  // Only the key has to be text; what follows the '=' may be arbitrary bytes and is passed through
  // unchecked.
  if (!isText(key)) return;
  const auto passThrough = [&] {
    _terminal.callDelegate([&](TerminalDelegate& d) { d.iTermContent(_terminal, payload); });
  };
  if (key != "File") {
    passThrough();
    return;
  }

  // The first colon after the '=' ends the arguments and starts the data, as in
  // "File=inline=1;width=50%:SGk=".
  const std::size_t colon = raw.find(':', equals + 1);
  if (colon == std::string_view::npos) return;
  // Only the arguments read below are kept, so a flood of others costs no memory.
  std::map<std::string, std::string, std::less<>> arguments;
  FieldScanner pieces(raw.substr(equals + 1, colon - equals - 1), ';');
  while (const std::optional<std::string_view> piece = pieces.next()) {
    const std::size_t at = piece->find('=');
    // A malformed piece ends the reading and is not skipped: in "width=10;;inline=1" the width is
    // kept but inline is never seen, so the file is passed through.
    if (piece->empty() || at == std::string_view::npos || !isText(*piece)) break;
    const std::string_view name = piece->substr(0, at);
    if (name == "inline" || name == "width" || name == "height" || name == "preserveAspectRatio")
      arguments.insert_or_assign(std::string(name), std::string(piece->substr(at + 1)));
  }
  const auto argument = [&](std::string_view name) -> std::optional<std::string> {
    auto it = arguments.find(name);
    if (it == arguments.end()) return std::nullopt;
    return it->second;
  };
  // An absent argument also differs from "1", so a file is passed on whole unless it asks to be
  // shown inline.
  if (argument("inline") != "1") {
    passThrough();
    return;
  }
  const std::optional<std::vector<std::uint8_t>> data = decodeBase64(raw.substr(colon + 1));
  if (!data) return;
  const std::optional<std::string> preserve = argument("preserveAspectRatio");
  // The aspect ratio is kept by default; any given value other than "1" turns that off.
  const bool preserveAspectRatio = !preserve || *preserve == "1";
  _terminal.callDelegate([&](TerminalDelegate& d) {
    d.createImage(_terminal, *data, sizeRequest(argument("width")), sizeRequest(argument("height")),
                  preserveAspectRatio);
  });
}

} // namespace vantrel
