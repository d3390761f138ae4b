// Operations the dispatch tables already route to whose behaviour belongs to the control
// functions built next (erasing, editing, modes, graphic rendition, reports, window operations,
// cursor saving, rectangular areas, status strings, semantic prompts, program status and the
// OSC colour, directory, hyperlink, clipboard and notification handlers).
//
// Until each is filled in it changes nothing; the CSI ones print the unknown-sequence line
// (when silentLog is off) so a trace shows what a program asked for. Fill a body in here (or
// move it to its own file) without touching the tables.
#include "Vantrel/core/terminal/Terminal.hpp"

namespace vantrel {

#define VANTREL_PENDING_CSI(name, final)                                      \
  void Terminal::name(const CsiParameters& pars, Collect collect) {           \
    logUnknownCsi(static_cast<std::uint8_t>(final), pars, collect);           \
  }


#undef VANTREL_PENDING_CSI








}  // namespace vantrel
