// The terminal's side of program status reports (OSC 7501): the query answer, store updates
// and the notification of the ordered list after every change.
#include "Vantrel/control/ProgramStatusStore.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"

namespace vantrel {

namespace {

void notify(Terminal& terminal, const TerminalProgramStatusStore& store) {
  if (std::shared_ptr<TerminalDelegate> delegate = terminal.delegate())
    delegate->programStatusChanged(terminal, store.orderedStatuses());
}

} // namespace

void TerminalControlFunctions::programStatus(Payload payload, std::uint8_t terminator) {
  if (payload.size() > programStatusPayloadLimit) return;
  if (payload.size() == 1 && payload[0] == '?') {
    // The answer repeats the query's terminator and is always 7-bit.
    _core.sendResponse(terminator == 0x07 ? std::string_view("\x1b]7501;?\x07")
                                          : std::string_view("\x1b]7501;?\x1b\\"));
    return;
  }
  std::optional<ProgramStatusReport> report = parseProgramStatusReport(payload);
  if (!report) return;
  if (report->clear) {
    if (_terminal.programStatusStore.clear(report->id))
      notify(_terminal, _terminal.programStatusStore);
    return;
  }
  _terminal.programStatusStore.upsert(std::move(*report->record));
  notify(_terminal, _terminal.programStatusStore);
}

void Terminal::clearProgramStatus(std::string_view id) {
  if (programStatusStore.clear(id)) notify(*this, programStatusStore);
}

void Terminal::clearProgramStatuses() {
  clearProgramStatus("");
}

void Terminal::programStatusProcessExited() {
  if (programStatusStore.removeActiveStatuses()) notify(*this, programStatusStore);
}

} // namespace vantrel
