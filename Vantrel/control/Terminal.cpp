// The complete terminal's set-up and full reset, and its parser sink: every control byte,
// escape sequence, control sequence and OSC string is looked up in the dispatch tables, which
// call the terminal's control functions; DCS and APC strings are routed by their final byte.
#include "Vantrel/control/Terminal.hpp"

#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/control/TerminalDispatch.hpp"
#include "Vantrel/core/parser/EscapeSequenceParserLoop.hpp"
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"
#include "Vantrel/core/terminal/UnknownSequenceText.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <algorithm>
#include <string>

namespace vantrel {

using unknown_sequence::characterOf;
using unknown_sequence::collectList;

// The core's reports as the host and the graphics code receive them, with the whole terminal.
class CoreEventsToHost final : public TerminalCoreEvents {
public:
  // Keeps references to the terminal's own members, not copies, so hooks installed later through
  // setGraphicsHooks are used here at once. The object must therefore not outlive the terminal.
  CoreEventsToHost(Terminal& terminal, const std::weak_ptr<TerminalDelegate>& delegate,
                   const std::unique_ptr<TerminalGraphicsHooks>& graphics)
      : _terminal(terminal), _delegate(delegate), _graphics(graphics) {}

  void send(std::span<const std::uint8_t> bytes) override {
    host([&](TerminalDelegate& d) { d.send(_terminal, bytes); });
  }
  void bell() override {
    host([&](TerminalDelegate& d) { d.bell(_terminal); });
  }
  void windowCommand(const WindowManipulationCommand& command) override {
    host([&](TerminalDelegate& d) { (void)d.windowCommand(_terminal, command); });
  }
  void foregroundColorChanged(const Color& color) override {
    host([&](TerminalDelegate& d) { d.setForegroundColor(_terminal, color); });
  }
  void backgroundColorChanged(const Color& color) override {
    host([&](TerminalDelegate& d) { d.setBackgroundColor(_terminal, color); });
  }
  void cursorColorChanged(const std::optional<Color>& color) override {
    host([&](TerminalDelegate& d) { d.setCursorColor(_terminal, color); });
  }
  void paletteChanged() override {
    host([&](TerminalDelegate& d) { d.colorChanged(_terminal, std::nullopt); });
  }
  void selectionChanged() override {
    host([&](TerminalDelegate& d) { d.selectionChanged(_terminal); });
  }
  void synchronizedOutputChanged(bool active) override {
    host([&](TerminalDelegate& d) { d.synchronizedOutputChanged(_terminal, active); });
  }
  // The size stays empty when the delegate is gone, so callers must cope with an unknown cell
  // size.
  std::optional<CellPixelSize> cellSizeInPixels() override {
    std::optional<CellPixelSize> size;
    host([&](TerminalDelegate& d) { size = d.cellSizeInPixels(_terminal); });
    return size;
  }
  // Placements go first, so that images shown only on the alternate screen count as unplaced when
  // the second call looks for them.
  void removeAlternateScreenImages() override {
    _graphics->removeKittyPlacementsForBuffer(_terminal, true);
    _graphics->deleteUnplacedKittyImages(_terminal);
  }
  void scheduleImageAnimation() override { _graphics->scheduleKittyAnimationTimer(_terminal); }
  void scrollImagePlacements(std::int64_t top, std::int64_t bottom, std::int64_t left,
                             std::int64_t right, std::int64_t by) override {
    _graphics->scrollKittyPlacements(_terminal, top, bottom, left, right, by);
  }
  void shiftImagePlacementsUp() override { _graphics->shiftKittyPlacementsUp(_terminal); }
  void willSwitchScreenBuffer() override { _terminal.willSwitchScreenBuffer(); }
  std::uint16_t printPayloadCode() override { return _terminal.printPayloadCode(); }
  void scrollPositionChanged() override { _terminal.scrollPositionChanged(); }
  bool applySynchronizedOutputWatchdog(bool active, std::uint64_t generation) override {
    _terminal.applySynchronizedOutputWatchdog(active, generation);
    return true;
  }

private:
  // Locking keeps the delegate alive until the call returns, even if the host lets go of its last
  // reference meanwhile. With the delegate gone, the report is dropped.
  template <typename Call> void host(Call&& call) {
    if (std::shared_ptr<TerminalDelegate> delegate = _delegate.lock()) call(*delegate);
  }
  Terminal& _terminal;
  const std::weak_ptr<TerminalDelegate>& _delegate;
  const std::unique_ptr<TerminalGraphicsHooks>& _graphics;
};

Terminal::Terminal(std::weak_ptr<TerminalDelegate> delegate, TerminalOptions options)
    : _core(std::move(options), {programStatusOscCode, programStatusOscBytes}),
      _delegate(std::move(delegate)), _graphics(std::make_unique<TerminalGraphicsHooks>()),
      _coreEvents(std::make_unique<CoreEventsToHost>(*this, _delegate, _graphics)),
      _controlFunctions(std::make_unique<TerminalControlFunctions>(*this, _core)) {
  // Events and parser sink are connected after the members they lead to exist, and before setup,
  // whose mode resets may already have something to report.
  _core.setEvents(_coreEvents.get());
  _core.setParserHandler(this);
  setup(false);
  _core.captureLineChanges();
}

// The graphics code is told first, while the whole terminal still exists: its asynchronous
// work may be using it and must finish or stop before anything is torn down.
Terminal::~Terminal() {
  graphics().detach(*this);
  // Both pointers are cleared before the members are destroyed, so the core does not keep pointing
  // at an events object or a terminal that is going away.
  _core.setEvents(nullptr);
  _core.setParserHandler(nullptr);
}

// Keeps _graphics non-null by putting a default hooks object in place of a null argument; the
// other methods call through it without a check.
void Terminal::setGraphicsHooks(std::unique_ptr<TerminalGraphicsHooks> hooks) {
  _graphics = hooks ? std::move(hooks) : std::make_unique<TerminalGraphicsHooks>();
}

KittyGraphicsRenderSnapshot Terminal::kittyGraphicsRenderSnapshot() {
  return _graphics->kittyGraphicsRenderSnapshot(*this);
}

// Does nothing once the host is gone, so a caller must not count on its callback having run.
void Terminal::callDelegate(const std::function<void(TerminalDelegate&)>& call) {
  if (std::shared_ptr<TerminalDelegate> delegate = _delegate.lock()) call(*delegate);
}

void Terminal::willSwitchScreenBuffer() {
  semanticNoteAlternateScreenSwitch();
}

void Terminal::softReset() {
  _controlFunctions->softReset();
}

// The program must ask for paste events again under the clipboard support it now has.
void Terminal::dropPasteEvents() {
  // Turning the mode off is not enough: a value saved earlier could switch it on again, so that
  // entry is erased as well.
  applyDECPrivateMode(5522, false);
  _core.modes.savedPrivateModes.erase(5522);
}

void Terminal::setEnableOsc8Hyperlinks(bool value) {
  // An unchanged value returns early and costs no full redraw.
  if (_core.options().enableOsc8Hyperlinks == value) return;
  _core.mutableOptions().enableOsc8Hyperlinks = value;
  if (!value) setHasActiveHyperlink(false);
  _core.updateFullScreen();
}

// ----- Set-up -------------------------------------------------------------------------------

void Terminal::setup(bool isReset) {
  // The grid size comes from the options, which is why resetToInitialState copies the present size
  // into them before it calls setup.
  _core.takeGridFromOptions();

  if (isReset) {
    clearProgramStatuses();
    // The normal buffer is renewed and made active before the alternate one is cleared, so the
    // alternate buffer is no longer in use when it is emptied.
    _core.resetNormalBuffer();
    _core.activateNormalBuffer(false);
    _graphics->removeKittyPlacementsForBuffer(*this, true);
    _graphics->deleteUnplacedKittyImages(*this);
    _core.altBuffer().clear();
    resetSemanticPromptState(true);
  } else {
    _core.fitBuffersToGrid();
  }

  _core.modes.cursorHidden = false;
  _core.modes.applicationKeypad = false;
  _core.modes.applicationCursor = false;
  _core.modes.keyboardActionMode = false;
  _core.modes.sendReceiveMode = true;
  _core.modes.backarrowKeyMode = false;
  // The host hears of a colour change only if colours really were reversed. The flag is cleared
  // before the call, so a delegate that reads the terminal from its callback sees the new state.
  if (_core.modes.reverseColors) {
    _core.modes.reverseColors = false;
    _core.updateFullScreen();
    callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
  }
  _core.modes.originMode = false;
  _core.modes.marginMode = false;
  _core.setInsertMode(false);
  _core.modes.characterProtectionMode = CharacterProtectionMode::off;
  _core.setCharacterProtection(false);
  // Wraparound is held in the modes and again in both buffers. The copies have to be set together,
  // as softReset also does, or a buffer would go on wrapping by an old setting.
  _core.modes.wraparound = true;
  for (Buffer* b : {&_core.normalBuffer(), &_core.altBuffer()}) {
    b->wraparound = true;
  }
  // Modes 2004, 2026, 2031, 2033, 2048 and 5522 reset through the mode handler, in this order.
  applyDECPrivateMode(2004, false);
  _core.modes.alternateScrollMode = true;
  for (std::int64_t mode : {2026, 2031, 2033, 2048, 5522}) applyDECPrivateMode(mode, false);
  // Assigning an empty value puts these fields back to their initial values, among them the
  // attributeChangeExtent that the DECRQSS handler reports.
  reportedOnly = {};
  if (isReset) {
    _core.modes.savedPrivateModes.clear();
    _graphics->resetKittyClipboard(*this);
  }
  _core.resetKeyboardModes();
  _core.charsets.gCharsets = {};
  // The active charset is copied from slot 0, so the table has to be emptied first. The two zeros
  // below then name that same slot.
  _core.charsets.charset = _core.charsets.gCharsets[0];
  _core.charsets.gcharset = 0;
  _core.charsets.gLevel = 0;

  _core.resetRendition();

  _core.mouse.mouseMode = MouseMode::off;
  // The host is told even if the mouse mode was already off. Since the constructor also runs
  // setup, a delegate can get this call before the terminal's construction has finished, and
  // before the assignments below.
  callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
  _core.mouse.mouseShiftCapture = false;
  // On a reset the active buffer is the normal one by now, so these bounds go there. They are
  // inclusive: 24 rows give a bottom of 23.
  _core.buffer().setScrollTop(0);
  _core.buffer().setScrollBottom(_core.rows() - 1);
  _core.buffer().setMarginLeft(0);
  _core.buffer().setMarginRight(_core.cols() - 1);
  _core.reports.send8bit = false;
  _core.reports.conformance = TerminalConformance::vt500;
  _core.modes.allow80To132 = false;
  _core.modes.noClearOnColumnChange = false;
  _core.titles.xtermTitleSetUtf = _core.titles.xtermTitleSetHex = _core.titles.xtermTitleQueryUtf =
      _core.titles.xtermTitleQueryHex = false;
  setHasActiveHyperlink(false);
  _core.modes.cursorBlink = false;
  _core.titles.hostCurrentDirectory.reset();
  _core.modes.lineFeedMode = _core.options().convertEol;
}

void Terminal::resetToInitialState() {
  _core.currentBidiState() = _core.options().initialBidiState;
  // The defaults are replaced before setup renews the buffers, so the old bidi settings are
  // already gone at that point.
  _core.normalBuffer().defaultBidiState = _core.options().initialBidiState;
  _core.altBuffer().defaultBidiState = _core.options().initialBidiState;
  // There may be no line under the cursor; then just the defaults above take effect.
  if (BufferLine* line = TerminalBufferOps::cursorLine(_core.buffer()))
    line->setBidiState(_core.currentBidiState());
  _core.updateFullScreen();
  _core.modes.bidiArrowKeySwap = _core.options().initialBidiArrowKeySwap;
  // Setup reads the grid size from the options. Without this copy, a terminal created with 80
  // columns and since resized to 100 would fall back to 80 on a reset.
  _core.mutableOptions().rows = _core.rows();
  _core.mutableOptions().cols = _core.cols();
  // Setup clears cursorHidden, so the value is carried around it: a cursor hidden before a full
  // reset stays hidden, whereas softReset shows it.
  const bool wasHidden = _core.modes.cursorHidden;
  setup(true);
  _graphics->resetKittyGraphics(*this);
  // The core keeps its own note of whether placements exist, which has to be cleared along with
  // the graphics code's data.
  _core.setHasKittyPlacements(false);
  _core.modes.cursorHidden = wasHidden;
  _core.updateRange(0);
  _core.updateRange(_core.rows() - 1);
  callDelegate([&](TerminalDelegate& d) { d.bufferActivated(*this); });
}

// ----- Parser sink --------------------------------------------------------------------------

void Terminal::execute(std::uint8_t control) {
  if (!TerminalDispatch::dispatchControl(*_controlFunctions, control))
    _core.logInfo("Vantrel: Unknown EXECUTE code");
}

void Terminal::escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) {
  if (TerminalDispatch::dispatchEsc(*_controlFunctions, collect, final)) return;
  _core.logInfo("Vantrel: Unknown ESC Code: ESC + " + characterOf(final) +
                " txt=" + collectList(collect));
}

// The finals csiDispatch leaves to this, out of line: erasing in one call, the rest by table.
void Terminal::dispatchCsiOutOfLine(std::uint8_t final, CsiParameters parameters,
                                    std::span<const std::uint8_t> collect) {
  // The shortcut holds only without collected bytes. With one, as in CSI ? K, the same final is a
  // different control and has to go through the table.
  if (collect.empty()) {
    // A missing parameter reads as 0, so CSI K and CSI 0 K both erase from the cursor to the end
    // of the line.
    const auto at = [&](std::int64_t i) { return i < parameters.size() ? parameters[i] : 0; };
    switch (final) {
    case 'K':
      _controlFunctions->eraseInLine(at(0));
      return;
    case 'J':
      _controlFunctions->eraseInDisplay(at(0));
      return;
    default:
      break;
    }
  }
  dispatchCsiByTable(final, parameters, collect);
}

// The parser's loop for this sink, which calls its print, reading-buffer and CSI handlers
// directly.
template void EscapeSequenceParser::parseDirect<Terminal>(std::span<const std::uint8_t>, Terminal&);

// Out of line, so the hot finals above reach the core without a frame of their own.
[[gnu::noinline]] void Terminal::dispatchCsiByTable(std::uint8_t final, CsiParameters parameters,
                                                    std::span<const std::uint8_t> collect) {
  if (!TerminalDispatch::dispatchCsi(*_controlFunctions, final, parameters, collect))
    logUnhandledCsi(final, parameters, collect);
}

// The notes for sequences no row takes keep the wording each family of finals has always had in
// the log; finals whose other forms were always ignored quietly stay quiet.
void Terminal::logUnhandledCsi(std::uint8_t final, const CsiParameters& pars,
                               std::span<const std::uint8_t> collect) const {
  switch (final) {
  case 'h':
    // Writes one note per parameter, so a sequence with three unknown modes leaves three lines in
    // the log.
    for (std::int64_t mode : pars)
      _core.logInfo("Unhandled setMode (SM) with " + std::to_string(mode) + " and " +
                    control::printedList(collect));
    return;
  case 't':
    _core.logInfo("Unhandled csiT " + control::printedList(collect));
    return;
  case 'x':
    _core.logInfo("Not implemented CSI x with collect: collect=" + control::printedList(collect) +
                  " and pars=" + control::printedList(pars));
    return;
  case 'p': {
    std::string bytes;
    // Collected bytes are logged as decimal numbers run together, so an exclamation mark shows up
    // as 33.
    for (std::uint8_t b : collect) bytes += std::to_string(b);
    _core.logInfo("Unhandled CSI " + bytes + " with pars=" + control::printedList(pars));
    return;
  }
  case 'T':
  case 'k':
  case 'l':
  case 's':
  case '|':
  case '~':
    return;
  default:
    _core.logUnknownCsi(final, pars, collect);
  }
}

// Picks the handler from the final q and the collected bytes: a dollar sign for DECRQSS, a plus
// for XTGETTCAP, none for Sixel graphics. The first two get a new object per string, so no data
// carries over between queries. Null means that no handler takes the string.
std::unique_ptr<DcsHandler> Terminal::dcsHook(std::span<const std::uint8_t> collect,
                                              std::uint8_t final, CsiParameters) {
  if (final != 'q') return nullptr;
  if (collect.size() == 1 && collect[0] == '$') return makeDecrqssHandler();
  if (collect.size() == 1 && collect[0] == '+') return makeXtgettcapHandler();
  if (collect.empty()) return _graphics->makeSixelHandler(*this);
  return nullptr;
}

void Terminal::apcDispatch(std::uint8_t code, std::span<const std::uint8_t> payload) {
  if (code == 'G') {
    _graphics->handleKittyGraphicsApc(*this, payload);
    return;
  }
  _core.logInfo("Vantrel: Unknown APC code: " + characterOf(code));
}

void Terminal::oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                           std::uint8_t terminator) {
  dispatchOsc(code, payload, terminator);
}

// Works in three stages. The event is published first, with the cursor position as it was before a
// handler could move it, and goes out even for numbers nothing handles. A handler registered with
// the parser then replaces the built-in one completely. Otherwise the dispatch table is tried, and
// a number it does not take is logged.
void Terminal::dispatchOsc(std::int64_t number, std::span<const std::uint8_t> payload,
                           std::uint8_t terminator) {
  _core.oscEventDispatcher().publish(number, payload, _core.buffer().x(), _core.buffer().y());
  if (const EscapeSequenceParser::OscHandler* handler = _core.parser().oscHandler(number)) {
    (*handler)(payload);
    return;
  }
  if (!TerminalDispatch::dispatchOsc(*_controlFunctions, number, payload, terminator))
    _core.logInfo("Vantrel: Unknown OSC code: " + std::to_string(number));
}

// Both the width and the width state code are derived from size, so the two cannot disagree in the
// new cell. Code that changes one later has to keep the other in step.
CharData Terminal::makeCharData(const Attribute& attribute, std::int32_t code, std::int8_t size) {
  CharData data;
  data.code = code;
  data.width = size;
  data.attribute = attribute;
  data.widthStateCode = widthStateCodeForSize(size);
  return data;
}

} // namespace vantrel
