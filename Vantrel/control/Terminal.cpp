// The complete terminal's set-up and full reset, and its parser sink: every control byte,
// escape sequence, control sequence and OSC string is looked up in the dispatch tables, which
// call the terminal's control functions; DCS and APC strings are routed by their final byte.
#include "Vantrel/control/Terminal.hpp"

#include "Vantrel/control/ControlSupport.hpp"
#include "Vantrel/control/TerminalControlFunctions.hpp"
#include "Vantrel/control/TerminalDispatch.hpp"
#include "Vantrel/core/terminal/TerminalBufferOps.hpp"
#include "Vantrel/core/terminal/UnknownSequenceText.hpp"
#include "Vantrel/core/unicode/UnicodeUtil.hpp"

#include <string>

namespace vantrel {

using unknown_sequence::characterOf;
using unknown_sequence::collectList;

namespace {

// The core's reports as the host and the graphics code receive them, with the whole terminal.
class CoreEventsToHost final : public TerminalCoreEvents {
public:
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
  std::optional<CellPixelSize> cellSizeInPixels() override {
    std::optional<CellPixelSize> size;
    host([&](TerminalDelegate& d) { size = d.cellSizeInPixels(_terminal); });
    return size;
  }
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

private:
  template <typename Call> void host(Call&& call) {
    if (std::shared_ptr<TerminalDelegate> delegate = _delegate.lock()) call(*delegate);
  }
  Terminal& _terminal;
  const std::weak_ptr<TerminalDelegate>& _delegate;
  const std::unique_ptr<TerminalGraphicsHooks>& _graphics;
};

} // namespace

Terminal::Terminal(std::weak_ptr<TerminalDelegate> delegate, TerminalOptions options)
    : TerminalCore(std::move(options), {programStatusOscCode, programStatusOscBytes}),
      _delegate(std::move(delegate)), _graphics(std::make_unique<TerminalGraphicsHooks>()),
      _coreEvents(std::make_unique<CoreEventsToHost>(*this, _delegate, _graphics)),
      _controlFunctions(std::make_unique<TerminalControlFunctions>(*this)) {
  setEvents(_coreEvents.get());
  setup(false);
  lineChanges.capture(*_buffer, _rows);
}

// The graphics code is told first, while the whole terminal still exists: its asynchronous
// work may be using it and must finish or stop before anything is torn down.
Terminal::~Terminal() {
  graphics().detach(*this);
  setEvents(nullptr);
}

void Terminal::setGraphicsHooks(std::unique_ptr<TerminalGraphicsHooks> hooks) {
  _graphics = hooks ? std::move(hooks) : std::make_unique<TerminalGraphicsHooks>();
}

KittyGraphicsRenderSnapshot Terminal::kittyGraphicsRenderSnapshot() {
  return _graphics->kittyGraphicsRenderSnapshot(*this);
}

void Terminal::callDelegate(const std::function<void(TerminalDelegate&)>& call) {
  if (std::shared_ptr<TerminalDelegate> delegate = _delegate.lock()) call(*delegate);
}

void Terminal::willSwitchScreenBuffer() {
  semanticNoteAlternateScreenSwitch();
}

void Terminal::setEnableOsc8Hyperlinks(bool value) {
  if (_options.enableOsc8Hyperlinks == value) return;
  _options.enableOsc8Hyperlinks = value;
  if (!value) _hasActiveHyperlink = false;
  updateFullScreen();
}

// ----- Set-up -------------------------------------------------------------------------------

void Terminal::setup(bool isReset) {
  _cols = std::min(_options.cols >= 3 ? _options.cols : 2, BufferLine::maximumColumns);
  _rows = _options.rows >= 2 ? _options.rows : 1;

  if (isReset) {
    clearProgramStatuses();
    resetNormalBuffer();
    activateNormalBuffer(false);
    _graphics->removeKittyPlacementsForBuffer(*this, true);
    _graphics->deleteUnplacedKittyImages(*this);
    _altBuffer->clear();
    resetSemanticPromptState(true);
  } else {
    TerminalBufferOps::resize(*this, _normalBuffer, _cols, _rows);
    TerminalBufferOps::resize(*this, _altBuffer, _cols, _rows);
    if (isCurrentBufferAlternate())
      _buffer = _altBuffer.get();
    else
      _buffer = _normalBuffer.get();
  }

  modes.cursorHidden = false;
  modes.applicationKeypad = false;
  modes.applicationCursor = false;
  modes.keyboardActionMode = false;
  modes.sendReceiveMode = true;
  modes.backarrowKeyMode = false;
  if (modes.reverseColors) {
    modes.reverseColors = false;
    updateFullScreen();
    callDelegate([&](TerminalDelegate& d) { d.colorChanged(*this, std::nullopt); });
  }
  modes.originMode = false;
  modes.marginMode = false;
  setInsertMode(false);
  modes.characterProtectionMode = CharacterProtectionMode::off;
  setCharacterProtection(false);
  modes.wraparound = true;
  for (Buffer* b : {_normalBuffer.get(), _altBuffer.get()}) {
    b->wraparound = true;
  }
  // Modes 2004, 2026, 2031, 2033, 2048 and 5522 reset through the mode handler, in this order.
  applyDECPrivateMode(2004, false);
  modes.alternateScrollMode = true;
  for (std::int64_t mode : {2026, 2031, 2033, 2048, 5522}) applyDECPrivateMode(mode, false);
  reportedOnly = {};
  if (isReset) {
    modes.savedPrivateModes.clear();
    _graphics->resetKittyClipboard(*this);
  }
  keyboardModeNormal = KeyboardModeState{};
  keyboardModeAlt = KeyboardModeState{};
  charsets.gCharsets = {};
  charsets.charset = charsets.gCharsets[0];
  charsets.gcharset = 0;
  charsets.gLevel = 0;

  if (!(curAttr == Attribute{})) {
    const bool hadBackground = !(curAttr.bg == Attribute::Color::defaultColor());
    curStyleID = _cellArena->internAttribute(Attribute{}).value_or(0);
    curTextCell = PackedCell::make({.attributeId = curStyleID});
    curAttr = Attribute{};
    _curAttrKey = InternedAttributeKey{};
    _eraseCellsStale = false;
    if (hadBackground) {
      currentEraseAttribute = Attribute{};
      currentEraseBlankCell = PackedCell::make({.attributeId = curStyleID});
      currentEraseSpaceCell = PackedCell::make({.payload = 0x20, .attributeId = curStyleID});
    }
  }

  mouse.mouseMode = MouseMode::off;
  callDelegate([&](TerminalDelegate& d) { d.mouseModeChanged(*this); });
  mouse.mouseShiftCapture = false;
  _buffer->setScrollTop(0);
  _buffer->setScrollBottom(_rows - 1);
  _buffer->setMarginLeft(0);
  _buffer->setMarginRight(_cols - 1);
  reports.send8bit = false;
  reports.conformance = TerminalConformance::vt500;
  modes.allow80To132 = false;
  modes.noClearOnColumnChange = false;
  titles.xtermTitleSetUtf = titles.xtermTitleSetHex = titles.xtermTitleQueryUtf =
      titles.xtermTitleQueryHex = false;
  _hasActiveHyperlink = false;
  modes.cursorBlink = false;
  titles.hostCurrentDirectory.reset();
  modes.lineFeedMode = _options.convertEol;
}

void Terminal::resetToInitialState() {
  _currentBidiState = _options.initialBidiState;
  _normalBuffer->defaultBidiState = _options.initialBidiState;
  _altBuffer->defaultBidiState = _options.initialBidiState;
  if (BufferLine* line = TerminalBufferOps::cursorLine(*_buffer))
    line->setBidiState(_currentBidiState);
  updateFullScreen();
  modes.bidiArrowKeySwap = _options.initialBidiArrowKeySwap;
  _options.rows = _rows;
  _options.cols = _cols;
  const bool wasHidden = modes.cursorHidden;
  setup(true);
  _graphics->resetKittyGraphics(*this);
  _hasKittyPlacements = false;
  modes.cursorHidden = wasHidden;
  updateRange(0);
  updateRange(_rows - 1);
  callDelegate([&](TerminalDelegate& d) { d.bufferActivated(*this); });
}

void Terminal::escFullReset() {
  // Reached from the parser, whose running pass is already in ground with empty accumulators
  // after ESC c. Resetting the parser from inside that pass would make it drop whatever the
  // rest of the same input starts (a CSI cut off at the end of the chunk), so the outcome
  // would depend on how the output was chunked. Only a reset outside a pass goes through.
  if (_parser->parseDepth() == 0)
    _parser->reset(*this);
  else
    emptyReadingBuffer();
  if (modes.allow80To132 && _cols == 132) resize(80, _rows, std::nullopt);
  resetToInitialState();
}

// ----- Parser sink --------------------------------------------------------------------------

void Terminal::execute(std::uint8_t control) {
  if (!TerminalDispatch::dispatchControl(*_controlFunctions, control))
    logInfo("Vantrel: Unknown EXECUTE code");
}

void Terminal::escDispatch(std::span<const std::uint8_t> collect, std::uint8_t final) {
  if (TerminalDispatch::dispatchEsc(*_controlFunctions, collect, final)) return;
  logInfo("Vantrel: Unknown ESC Code: ESC + " + characterOf(final) +
          " txt=" + collectList(collect));
}

void Terminal::csiDispatch(std::uint8_t final, CsiParameters parameters,
                           std::span<const std::uint8_t> collect) {
  // SGR is most of what colourful output sends: it skips the table.
  if (final == 'm' && collect.empty()) {
    cmdSelectGraphicRendition(parameters);
    return;
  }
  if (!TerminalDispatch::dispatchCsi(*_controlFunctions, final, parameters, collect))
    logUnhandledCsi(final, parameters, collect);
}

// The notes for sequences no row takes keep the wording each family of finals has always had in
// the log; finals whose other forms were always ignored quietly stay quiet.
void Terminal::logUnhandledCsi(std::uint8_t final, const CsiParameters& pars,
                               std::span<const std::uint8_t> collect) const {
  switch (final) {
  case 'h':
    for (std::int64_t mode : pars)
      logInfo("Unhandled setMode (SM) with " + std::to_string(mode) + " and " +
              control::printedList(collect));
    return;
  case 't':
    logInfo("Unhandled csiT " + control::printedList(collect));
    return;
  case 'x':
    logInfo("Not implemented CSI x with collect: collect=" + control::printedList(collect) +
            " and pars=" + control::printedList(pars));
    return;
  case 'p': {
    std::string bytes;
    for (std::uint8_t b : collect) bytes += std::to_string(b);
    logInfo("Unhandled CSI " + bytes + " with pars=" + control::printedList(pars));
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
    logUnknownCsi(final, pars, collect);
  }
}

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
  logInfo("Vantrel: Unknown APC code: " + characterOf(code));
}

void Terminal::oscDispatch(std::int64_t code, std::span<const std::uint8_t> payload,
                           std::uint8_t terminator) {
  dispatchOsc(code, payload, terminator);
}

void Terminal::dispatchOsc(std::int64_t number, std::span<const std::uint8_t> payload,
                           std::uint8_t terminator) {
  _oscEventDispatcher->publish(number, payload, _buffer->x(), _buffer->y());
  if (const EscapeSequenceParser::OscHandler* handler = _parser->oscHandler(number)) {
    (*handler)(payload);
    return;
  }
  if (!TerminalDispatch::dispatchOsc(*_controlFunctions, number, payload, terminator))
    logInfo("Vantrel: Unknown OSC code: " + std::to_string(number));
}

void Terminal::oscTitle(std::int64_t number, std::span<const std::uint8_t> payload) {
  std::string_view raw(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::string text;
  if (UnicodeUtil::isAscii(raw) || UnicodeUtil::isValidUtf8(raw)) text.assign(raw);
  // Both setters keep at most titleByteLimit bytes.
  if (number == 1)
    setIconTitle(text);
  else
    setTitle(text);
}

void Terminal::escDeviceAttributes() {
  cmdPrimaryDeviceAttributes(0);
}

void Terminal::cmdBackIndex() {
  cursorStartsNewGrapheme = true;
  if (_buffer->x() == _buffer->marginLeft())
    columnScroll(true, _buffer->x());
  else
    cursorBackward(1);
}

CharData Terminal::makeCharData(const Attribute& attribute, std::int32_t code, std::int8_t size) {
  CharData data;
  data.code = code;
  data.width = size;
  data.attribute = attribute;
  data.widthStateCode = widthStateCodeForSize(size);
  return data;
}

} // namespace vantrel
