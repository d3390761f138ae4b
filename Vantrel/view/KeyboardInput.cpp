/*
 * Turns Qt key presses and releases, and committed text, into the bytes the host sends. keyFacts
 * first reduces an event to plain values; keyPress then takes the legacy path when the terminal's
 * keyboard flags are zero and the Kitty path otherwise. What neither path encodes itself goes
 * through interpret to doCommand or insertText, which find the key behind the command or text in
 * _pending during a Kitty press. _reportedPresses remembers the keys whose release is owed, and
 * _pendingRelease holds a release back until it is clear that no repeat follows.
 */
#include "Vantrel/view/KeyboardInput.hpp"

#include "Vantrel/core/unicode/Utf8.hpp"

#include <QKeyEvent>
#include <array>
#include <utility>

namespace vantrel::view {

namespace {

using K = KittyFunctionalKey;
namespace M = KittyModifiers;

constexpr std::uint32_t xLockMask = 0x2; // the X11 state bit of Caps Lock

// XKB keysyms that tell the sides of a modifier and the ISO level shifts apart.
std::optional<K> modifierKeyFromKeysym(std::uint32_t keysym) {
  switch (keysym) {
  case 0xffe1:
    return K::leftShift;
  case 0xffe2:
    return K::rightShift;
  case 0xffe3:
    return K::leftControl;
  case 0xffe4:
    return K::rightControl;
  case 0xffe5:
    return K::capsLock;
  case 0xffe7:
    return K::leftMeta;
  case 0xffe8:
    return K::rightMeta;
  case 0xffe9:
    return K::leftAlt;
  case 0xffea:
    return K::rightAlt;
  case 0xffeb:
    return K::leftSuper;
  case 0xffec:
    return K::rightSuper;
  case 0xffed:
    return K::leftHyper;
  case 0xffee:
    return K::rightHyper;
  case 0xfe03:
    return K::isoLevel3Shift;
  case 0xfe11:
    return K::isoLevel5Shift;
  case 0xff7f:
    return K::numLock;
  default:
    return std::nullopt;
  }
}

// Digits are mapped by their distance from 0, so keypad0 to keypad9 must stay consecutive in the
// enum. Keys without a keypad form give nullopt, and functionalKey then tries the ordinary table.
std::optional<K> keypadKey(int key, std::uint32_t keysym) {
  if (key >= Qt::Key_0 && key <= Qt::Key_9)
    return static_cast<K>(static_cast<int>(K::keypad0) + (key - Qt::Key_0));
  switch (key) {
  case Qt::Key_Period:
    return K::keypadDecimal;
  case Qt::Key_Comma:
    // Qt reports the same comma for the separator key and for a decimal key that prints a comma;
    // the keysym tells them apart.
    return keysym == 0xffac ? K::keypadSeparator : K::keypadDecimal;
  case Qt::Key_Slash:
    return K::keypadDivide;
  case Qt::Key_Asterisk:
    return K::keypadMultiply;
  case Qt::Key_Minus:
    return K::keypadSubtract;
  case Qt::Key_Plus:
    return K::keypadAdd;
  case Qt::Key_Enter:
    return K::keypadEnter;
  case Qt::Key_Equal:
    return K::keypadEqual;
  case Qt::Key_Left:
    return K::keypadLeft;
  case Qt::Key_Right:
    return K::keypadRight;
  case Qt::Key_Up:
    return K::keypadUp;
  case Qt::Key_Down:
    return K::keypadDown;
  case Qt::Key_PageUp:
    return K::keypadPageUp;
  case Qt::Key_PageDown:
    return K::keypadPageDown;
  case Qt::Key_Home:
    return K::keypadHome;
  case Qt::Key_End:
    return K::keypadEnd;
  case Qt::Key_Insert:
    return K::keypadInsert;
  case Qt::Key_Delete:
    return K::keypadDelete;
  // Qt names the middle keypad key Clear when Num Lock is off.
  case Qt::Key_Clear:
    return K::keypadBegin;
  default:
    return std::nullopt;
  }
}

// The keypad table goes first so that, for instance, a keypad arrow is not taken for the main one.
// F keys are mapped by offset, F13 being f1 + 12, so f1 to f35 must stay consecutive in the enum.
std::optional<K> functionalKey(int key, bool keypad, std::uint32_t keysym) {
  if (keypad)
    if (std::optional<K> found = keypadKey(key, keysym)) return found;
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
    return static_cast<K>(static_cast<int>(K::f1) + (key - Qt::Key_F1));
  switch (key) {
  case Qt::Key_Escape:
    return K::escape;
  case Qt::Key_Return:
  case Qt::Key_Enter:
    return K::enter;
  case Qt::Key_Tab:
  case Qt::Key_Backtab:
    return K::tab;
  case Qt::Key_Backspace:
    return K::backspace;
  case Qt::Key_Insert:
    return K::insert;
  case Qt::Key_Delete:
    return K::delete_;
  case Qt::Key_Up:
    return K::up;
  case Qt::Key_Down:
    return K::down;
  case Qt::Key_Left:
    return K::left;
  case Qt::Key_Right:
    return K::right;
  case Qt::Key_Home:
    return K::home;
  case Qt::Key_End:
    return K::end;
  case Qt::Key_PageUp:
    return K::pageUp;
  case Qt::Key_PageDown:
    return K::pageDown;
  case Qt::Key_Menu:
    return K::menu;
  case Qt::Key_CapsLock:
    return K::capsLock;
  case Qt::Key_ScrollLock:
    return K::scrollLock;
  case Qt::Key_NumLock:
    return K::numLock;
  case Qt::Key_Print:
    return K::printScreen;
  case Qt::Key_Pause:
    return K::pause;
  case Qt::Key_MediaPlay:
    return K::mediaPlay;
  case Qt::Key_MediaPause:
    return K::mediaPause;
  case Qt::Key_MediaTogglePlayPause:
    return K::mediaPlayPause;
  case Qt::Key_MediaStop:
    return K::mediaStop;
  case Qt::Key_AudioForward:
    return K::mediaFastForward;
  case Qt::Key_AudioRewind:
    return K::mediaRewind;
  case Qt::Key_MediaNext:
    return K::mediaTrackNext;
  case Qt::Key_MediaPrevious:
    return K::mediaTrackPrevious;
  case Qt::Key_MediaRecord:
    return K::mediaRecord;
  case Qt::Key_VolumeDown:
    return K::volumeDown;
  case Qt::Key_VolumeUp:
    return K::volumeUp;
  case Qt::Key_VolumeMute:
    return K::volumeMute;
  // The modifiers below get here when the keysym did not tell their side; Shift, Control, Alt and
  // Meta then count as the left key.
  case Qt::Key_Shift:
    return K::leftShift;
  case Qt::Key_Control:
    return K::leftControl;
  case Qt::Key_Alt:
    return K::leftAlt;
  case Qt::Key_Meta:
  case Qt::Key_Super_L:
    return K::leftSuper;
  case Qt::Key_Super_R:
    return K::rightSuper;
  case Qt::Key_Hyper_L:
    return K::leftHyper;
  case Qt::Key_Hyper_R:
    return K::rightHyper;
  case Qt::Key_AltGr:
    return K::isoLevel3Shift;
  default:
    return std::nullopt;
  }
}

// The keys whose legacy form is one control byte. keypadEnter is not among them, so it takes the
// path of the other functional keys.
bool isTextless(K key) {
  return key == K::escape || key == K::enter || key == K::tab || key == K::backspace;
}

// Call it with a key that passed isTextless: the default branch stands for Backspace, and any
// other key would become 127 too.
char32_t textlessScalar(K key) {
  switch (key) {
  case K::escape:
    return 27;
  case K::enter:
    return 13;
  case K::tab:
    return 9;
  default:
    return 127;
  }
}

// Leaves out the C0 controls, DEL and the C1 controls 128 to 159.
bool printable(char32_t s) {
  return s >= 32 && !(s >= 127 && s <= 159);
}

std::optional<std::u32string> scalarsOf(const std::string& text) {
  return UnicodeUtil::decodeUtf8(text);
}

std::optional<char32_t> firstScalar(const std::string& text) {
  const std::optional<std::u32string> decoded = scalarsOf(text);
  if (!decoded || decoded->empty()) return std::nullopt;
  return (*decoded)[0];
}

// Unlike firstScalar, this refuses text of several scalars, such as a letter followed by a
// combining accent, because one key code could not stand for it.
std::optional<char32_t> singleScalar(const std::string& text) {
  const std::optional<std::u32string> decoded = scalarsOf(text);
  if (!decoded || decoded->size() != 1) return std::nullopt;
  return (*decoded)[0];
}

// Maps one scalar to one scalar; a character without a single-scalar counterpart comes back
// unchanged, as ß does from upper.
char32_t lower(char32_t s) {
  return static_cast<char32_t>(QChar::toLower(static_cast<uint>(s)));
}
char32_t upper(char32_t s) {
  return static_cast<char32_t>(QChar::toUpper(static_cast<uint>(s)));
}

// Keys without a bit here, Num Lock and the ISO level shifts among them, give 0, which leaves the
// mask in modifierKey as it was.
std::uint32_t modifierBit(K key) {
  switch (key) {
  case K::leftShift:
  case K::rightShift:
    return M::shift;
  case K::leftControl:
  case K::rightControl:
    return M::ctrl;
  case K::leftAlt:
  case K::rightAlt:
    return M::alt;
  case K::leftSuper:
  case K::rightSuper:
    return M::super;
  case K::leftHyper:
  case K::rightHyper:
    return M::hyper;
  case K::leftMeta:
  case K::rightMeta:
    return M::meta;
  case K::capsLock:
    return M::capsLock;
  default:
    return 0;
  }
}

} // namespace

// The table is indexed by the code itself: 16 gives q, 30 gives a, 57 gives the space. The
// literals are split after the leading zeros because \0 followed directly by digits would be read
// as one octal escape.
std::optional<char32_t> usLayoutCharacter(std::uint32_t evdevCode) {
  // evdev codes 2 … 57 of the main block, as a US keyboard prints them; 0 for none.
  static constexpr char table[] = "\0\0"
                                  "1234567890-=\0\0"
                                  "qwertyuiop[]\0\0"
                                  "asdfghjkl;'`\0\\"
                                  "zxcvbnm,./\0\0\0 ";
  // The length is given explicitly, as the table starts with a zero byte and a view built from the
  // pointer alone would be empty. The minus one drops the terminator.
  constexpr std::string_view rows(table, sizeof table - 1);
  if (evdevCode >= rows.size() || rows[evdevCode] == '\0') return std::nullopt;
  return static_cast<char32_t>(rows[evdevCode]);
}

// Gives the byte Control makes of a key. Letters of either case land on 1 to 26, so c is 99 - 96 =
// 3; some digits and symbols share the remaining codes, so 3 and [ both give Escape. Keys such as
// 1 or 9 have no code.
std::optional<std::uint8_t> controlCharacterByte(char32_t key) {
  if (key >= 'A' && key <= 'Z') return static_cast<std::uint8_t>(key - 64);
  if (key >= 'a' && key <= 'z') return static_cast<std::uint8_t>(key - 96);
  switch (key) {
  case '\\':
  case '4':
    return 28;
  case '_':
  case '/':
  case '7':
    return 31;
  case ']':
  case '5':
    return 29;
  case '[':
  case '3':
    return 27;
  case '^':
  case '6':
    return 30;
  case ' ':
  case '@':
  case '2':
    return 0;
  case '?':
  case '8':
    return 127;
  default:
    return std::nullopt;
  }
}

// Copies what is needed out of the event, because a held release is handled after the event is
// gone.
KeyFacts keyFacts(const QKeyEvent& event) {
  KeyFacts facts;
  facts.qtKey = event.key();
  const Qt::KeyboardModifiers mods = event.modifiers();
  facts.shift = mods.testFlag(Qt::ShiftModifier);
  facts.ctrl = mods.testFlag(Qt::ControlModifier);
  facts.alt = mods.testFlag(Qt::AltModifier);
  facts.super = mods.testFlag(Qt::MetaModifier);
  // Qt's modifier flags have no Caps Lock, so it is read from the native state.
  facts.capsLock = (event.nativeModifiers() & xLockMask) != 0;
  facts.autoRepeat = event.isAutoRepeat();
  facts.text = event.text().toStdString();
  const std::uint32_t keysym = event.nativeVirtualKey();
  const std::uint32_t scanCode = event.nativeScanCode();
  // The scan code names the physical key, so press and release match even if Shift was let go in
  // between and the key changed from ! to 1. Without a scan code the Qt key has to do.
  facts.identity = scanCode != 0 ? scanCode : static_cast<std::uint32_t>(event.key());

  // The keysym is asked first because Qt gives one key value for both sides of a modifier.
  if (std::optional<K> side = modifierKeyFromKeysym(keysym))
    facts.functional = side;
  else
    facts.functional = functionalKey(event.key(), mods.testFlag(Qt::KeypadModifier), keysym);
  facts.deadKey =
      event.key() >= Qt::Key_Dead_Grave && event.key() <= Qt::Key_Dead_Longsolidusoverlay;

  // XKB key codes lie 8 above the evdev ones: scan code 24 is evdev 16, the US q. The bound also
  // keeps the subtraction from wrapping.
  const std::optional<char32_t> base =
      scanCode > 8 ? usLayoutCharacter(scanCode - 8) : std::optional<char32_t>();
  // Qt's special keys have values above the Unicode range, so this lets through just those keys
  // whose value is a character.
  if (!facts.functional && !facts.deadKey && event.key() > 0 && event.key() < 0x110000) {
    const auto key = static_cast<char32_t>(event.key());
    // A key counts as a letter if either case mapping changes it. Shift+1 on a US layout arrives
    // as !, which is no letter, so keyScalar becomes 1 from the table and shiftedKey becomes !.
    const bool letter = lower(key) != key || upper(key) != key;
    // Qt reports a shifted symbol as the key itself; a US layout knows the unshifted one.
    facts.keyScalar = (facts.shift && !letter && base) ? *base : lower(key);
    if (facts.shift) {
      // With Control held the text can be a control character: Ctrl+Shift+A may carry 1, which is
      // not printable, so the shifted key is then worked out from the Qt key as A.
      const std::optional<char32_t> typed = firstScalar(facts.text);
      facts.shiftedKey = (typed && printable(*typed)) ? *typed : (letter ? upper(key) : key);
    }
  }
  // Kept only where the layouts differ: a Cyrillic с (0x441) on evdev key 46 gets the base key c,
  // while a US c gets none.
  if (base && facts.keyScalar && *base != *facts.keyScalar) facts.baseLayoutKey = base;
  return facts;
}

// Looks at the functional key and, for Tab and Page Down, at Shift; Control and Alt are ignored
// here. Keypad keys other than Enter give no command, so interpret falls back to their text.
std::optional<EditingCommand> editingCommandFor(const KeyFacts& key) {
  if (!key.functional) return std::nullopt;
  switch (*key.functional) {
  case K::enter:
  case K::keypadEnter:
    return EditingCommand::insertNewline;
  case K::escape:
    return EditingCommand::cancelOperation;
  case K::backspace:
    return EditingCommand::deleteBackward;
  case K::tab:
    // Qt reports Shift+Tab as a key of its own, Backtab, so either sign is enough.
    return (key.shift || key.qtKey == Qt::Key_Backtab) ? EditingCommand::insertBacktab
                                                       : EditingCommand::insertTab;
  case K::up:
    return EditingCommand::moveUp;
  case K::down:
    return EditingCommand::moveDown;
  case K::left:
    return EditingCommand::moveLeft;
  case K::right:
    return EditingCommand::moveRight;
  case K::home:
    return EditingCommand::scrollToBeginningOfDocument;
  case K::end:
    return EditingCommand::scrollToEndOfDocument;
  case K::pageUp:
    return EditingCommand::scrollPageUp;
  case K::pageDown:
    return key.shift ? EditingCommand::pageDownAndModifySelection : EditingCommand::scrollPageDown;
  default:
    return std::nullopt;
  }
}

QList<QKeySequence> KeyboardInput::defaultReservedKeySequences() {
  return {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
          QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V),
          QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), QKeySequence(Qt::SHIFT | Qt::Key_Insert)};
}

// True claims the key for the terminal before Qt's shortcuts see it; false leaves it to them.
// Reserved sequences must match exactly, so Ctrl+Shift+C is left alone while Ctrl+C is claimed.
bool KeyboardInput::acceptsShortcutOverride(const QKeyEvent& event) const {
  const QKeySequence typed(event.keyCombination());
  for (const QKeySequence& reserved : _reserved)
    if (reserved.matches(typed) == QKeySequence::ExactMatch) return false;
  if (event.modifiers().testFlag(Qt::MetaModifier)) {
    if (!shouldSendCommandKeyToTerminal) return false;
    // With no Kitty flags set a Super chord is refused whatever the callback would say, since
    // legacyKeyPress sends nothing for Super.
    return _host.readState().flags != 0 && shouldSendCommandKeyToTerminal(event);
  }
  return true;
}

KeyEncoderSettings KeyboardInput::encoderSettings(const KeyboardState& state) const {
  return {state.flags, state.applicationCursor, state.applicationKeypad,
          state.backarrowKeyMode || backspaceSendsControlH};
}

// Decides whether Alt is a modifier to report or part of typing a character. The second option
// limits Meta to functional keys and is suspended during a composition.
bool KeyboardInput::optionIsMeta(const KeyFacts& key) const {
  if (optionAsMetaKey) return true;
  if (!optionAsMetaKeyForFunctionalKeys || _composing) return false;
  return key.functional.has_value();
}

// Alt is left out when it does not act as Meta, so a character typed with its help is not reported
// as an Alt chord.
std::uint32_t KeyboardInput::modifiers(const KeyFacts& key) const {
  return (key.shift ? M::shift : 0) | (key.ctrl ? M::ctrl : 0) |
         (key.alt && optionIsMeta(key) ? M::alt : 0) | (key.super ? M::super : 0) |
         (key.capsLock ? M::capsLock : 0);
}

// Builds an event keyed by a character. Escape, Enter, Tab and Backspace have no keyScalar and use
// their control codes, Enter being 13; other functional keys give nullopt.
std::optional<KittyKeyEvent> KeyboardInput::textEvent(const KeyFacts& key,
                                                      KittyKeyboardEventType type,
                                                      std::optional<std::string> text) const {
  std::optional<char32_t> scalar = key.keyScalar;
  if (!scalar && key.functional && isTextless(*key.functional))
    scalar = textlessScalar(*key.functional);
  if (!scalar) return std::nullopt;
  KittyKeyEvent event;
  event.key = *scalar;
  event.modifiers = modifiers(key);
  event.eventType = type;
  event.text = std::move(text);
  // Ctrl+Shift+Space is sent without a shifted key.
  if (key.shift && !(key.ctrl && *scalar == U' ')) event.shiftedKey = key.shiftedKey;
  event.baseLayoutKey = key.baseLayoutKey;
  event.composing = _composing;
  return event;
}

// A functional key is sent under its enum value; other keys go through textEvent, without text.
std::optional<KittyKeyEvent> KeyboardInput::keyEvent(const KeyFacts& key,
                                                     KittyKeyboardEventType type) const {
  if (!key.functional) return textEvent(key, type, std::nullopt);
  KittyKeyEvent event;
  event.key = *key.functional;
  event.modifiers = modifiers(key);
  event.eventType = type;
  event.composing = _composing;
  return event;
}

void KeyboardInput::send(std::string_view bytes) {
  _host.send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Encodes with the terminal state of this moment. False means the encoder had no bytes and nothing
// was sent, which callers take as the sign to try their next form.
bool KeyboardInput::sendEvent(const KittyKeyEvent& event, std::optional<std::uint32_t> identity) {
  const KeyboardState state = _host.readState();
  const std::optional<std::vector<std::uint8_t>> bytes = encodeKey(event, encoderSettings(state));
  if (!bytes) return false;
  _host.send(*bytes);
  // Without an explicit identity the press belongs to the key that keyPress is handling now.
  if (!identity) identity = _keyDownIdentity;
  // Records that a release is owed. Releases themselves and events that carry no key, as
  // insertText may build, are left out because no later release would match them.
  if ((state.flags & KittyFlags::reportEvents) &&
      event.eventType != KittyKeyboardEventType::release && identity &&
      !std::holds_alternative<std::monostate>(event.key))
    _reportedPresses.insert(*identity);
  return true;
}

bool KeyboardInput::sendFunctionalKey(KittyFunctionalKey key, std::uint32_t modifiers) {
  KittyKeyEvent event;
  event.key = key;
  event.modifiers = modifiers;
  event.composing = _composing;
  // During a Kitty press _pending names the key that led to the command, so its release can be
  // matched later.
  if (!sendEvent(event, _pending ? std::optional(_pending->key.identity) : std::nullopt))
    return false;
  return true;
}

// Sends Escape, Enter, Tab or Backspace with Alt set. False for other keys, or when nothing could
// be encoded, so the caller goes on with its own handling.
bool KeyboardInput::sendMetaTextlessKey(const KeyFacts& key, KittyKeyboardEventType type) {
  if (!key.functional || !isTextless(*key.functional)) return false;
  KittyKeyEvent event;
  event.key = *key.functional;
  event.modifiers = (modifiers(key) & ~M::alt) | M::alt;
  event.eventType = type;
  event.composing = _composing;
  return sendEvent(event, std::nullopt);
}

// The command comes before the text: Enter carries a carriage return as text, yet it has to reach
// doCommand to be encoded as a key.
void KeyboardInput::interpret(const KeyFacts& key) {
  if (std::optional<EditingCommand> command = editingCommandFor(key)) {
    doCommand(*command);
    return;
  }
  if (!key.text.empty()) insertText(key.text);
}

void KeyboardInput::keyPress(const QKeyEvent& event) {
  KeyFacts key = keyFacts(event);
  if (_pendingRelease) {
    // X repeats a held key as a release and a press with one time stamp; Qt does not always
    // pair them up itself.
    if (_pendingRelease->key.identity == key.identity &&
        _pendingRelease->timestamp == event.timestamp()) {
      // The held release is dropped unsent, so the key stays in _reportedPresses and this press
      // goes on as a repeat.
      _pendingRelease.reset();
      key.autoRepeat = true;
    } else {
      // Another key, or a later press of the same one, proves the release real; it is sent first
      // to keep the order of events.
      flushPendingRelease();
    }
  }
  // A fresh press clears an old record, so a release is owed only if this press is reported in its
  // turn.
  if (!key.autoRepeat) _reportedPresses.erase(key.identity);
  const KeyboardState state = _host.readState();
  // Modifiers stop here in both modes; modifierKey sends nothing unless the program asked for all
  // keys.
  if (key.functional && isModifierKey(*key.functional)) {
    modifierKey(key, true, state);
    return;
  }
  // While an input method composes, keys are its own; a dead key only starts a composition
  // and the composed character comes as committed text.
  if (_composing || (key.deadKey && key.text.empty())) return;
  // sendEvent files reported presses under this identity. The old value is put back at the end, so
  // a nested press leaves the outer one intact.
  const std::optional<std::uint32_t> saved = std::exchange(_keyDownIdentity, key.identity);
  if (state.flags == 0)
    legacyKeyPress(key, state);
  else
    kittyKeyPress(key, state, event);
  _keyDownIdentity = saved;
}

// Handles a press while no Kitty flags are set. The order matters: Super, Alt with arrows, local
// scrolling, functional keys, Meta, plain keys, and Control last; each step assumes the earlier
// ones did not take the key.
void KeyboardInput::legacyKeyPress(const KeyFacts& key, const KeyboardState& state) {
  if (key.super) {
    // A Super chord the application did not take; Super+Alt+O switches Alt as Meta.
    if (key.alt && key.keyScalar == U'o') optionAsMetaKey = !optionAsMetaKey;
    return;
  }
  // Alt with an arrow works even when Alt is not Meta. Left and Right send Escape with b or f, the
  // usual word moves of shell line editors; Up and Down go out as plain arrows.
  const bool altOnly = key.alt && !key.shift && !key.ctrl;
  if (altOnly && !_composing && key.functional) {
    switch (*key.functional) {
    case K::left:
      send("\x1b"
           "b");
      return;
    case K::right:
      send("\x1b"
           "f");
      return;
    case K::down:
      sendKeyDown();
      return;
    case K::up:
      sendKeyUp();
      return;
    default:
      break;
    }
  }
  // The host may take Shift with Page Up, Page Down, Home or End for scrolling. If it returns
  // false, the key goes on to the program.
  const bool shiftOnly = key.shift && !key.alt && !key.ctrl;
  if (shiftOnly && key.functional && _host.scrollKey &&
      (*key.functional == K::pageUp || *key.functional == K::pageDown ||
       *key.functional == K::home || *key.functional == K::end) &&
      _host.scrollKey(*key.functional))
    return;
  const bool meta = key.alt && optionIsMeta(key);
  // With Alt held but not acting as Meta, the key skips the encoder and reaches interpret, or the
  // Control branch, further down.
  if (key.functional && !isTextless(*key.functional) && (!key.alt || meta)) {
    const std::uint32_t mods =
        (key.shift ? M::shift : 0) | (key.ctrl ? M::ctrl : 0) | (meta ? M::alt : 0);
    // A bare Page Up or Page Down is handed to the host's paging unless the program switched on
    // application cursor mode.
    if (mods == 0 && !state.applicationCursor &&
        (*key.functional == K::pageUp || *key.functional == K::pageDown)) {
      if (*key.functional == K::pageUp)
        _host.pageUp();
      else
        _host.pageDown();
      return;
    }
    KittyKeyEvent event;
    event.key = *key.functional;
    event.modifiers = mods | (key.capsLock ? M::capsLock : 0);
    event.eventType =
        key.autoRepeat ? KittyKeyboardEventType::repeatPress : KittyKeyboardEventType::press;
    // The range test needs keypad0 to keypadAdd to be contiguous in the enum; Equal and Separator
    // are tested separately below.
    if (!key.text.empty() && *key.functional >= K::keypad0 && *key.functional <= K::keypadAdd)
      event.text = key.text;
    if (*key.functional == K::keypadEqual || *key.functional == K::keypadSeparator)
      if (!key.text.empty()) event.text = key.text;
    event.composing = _composing;
    if (sendEvent(event, std::nullopt)) return;
  }
  // Meta puts Escape before the key: Alt+x sends 1b 78 and Ctrl+Alt+C sends 1b 03. If Control has
  // no code for the key, as with 1, nothing is sent. The typed text is preferred over keyScalar
  // because it keeps the case, so Alt+Shift+X sends a capital X.
  if (meta) {
    if (sendMetaTextlessKey(key, key.autoRepeat ? KittyKeyboardEventType::repeatPress
                                                : KittyKeyboardEventType::press))
      return;
    if (!key.keyScalar) return;
    std::string bytes = "\x1b";
    if (key.ctrl) {
      if (std::optional<std::uint8_t> code = controlCharacterByte(*key.keyScalar))
        bytes += static_cast<char>(*code);
      else
        return;
    } else if (!key.text.empty()) {
      bytes += key.text;
    } else {
      UnicodeUtil::appendUtf8(bytes, *key.keyScalar);
    }
    send(bytes);
    return;
  }
  if (!key.ctrl) {
    interpret(key);
    return;
  }
  if (key.keyScalar == U' ') {
    // The length is spelled out because a view made from the literal alone would end at the zero
    // byte and be empty.
    send(std::string_view("\0", 1));
    return;
  }
  // From here on Control is held. The key's own character is tried first, then its text or
  // textless code, then the US letter. Ctrl+Enter takes the second step and sends 13; Ctrl+1 fails
  // all three and sends nothing.
  std::optional<std::uint8_t> code;
  if (key.keyScalar && *key.keyScalar < 0x80) code = controlCharacterByte(*key.keyScalar);
  if (!code) {
    std::optional<char32_t> typed = singleScalar(key.text);
    if (key.functional && isTextless(*key.functional)) typed = textlessScalar(*key.functional);
    if (typed && (*typed < 32 || *typed == 127)) {
      code = static_cast<std::uint8_t>(*typed);
      // Backspace gives 8 instead of 127 if the local option or the terminal mode asks for it.
      if (*typed == 127 && (backspaceSendsControlH || state.backarrowKeyMode)) code = 0x08;
    }
  }
  // Control on a non-Latin layout: the code of the US letter on the same key.
  if (!code && key.keyScalar && *key.keyScalar >= 0x80 && key.baseLayoutKey)
    code = controlCharacterByte(*key.baseLayoutKey);
  if (code) send(std::string(1, static_cast<char>(*code)));
}

// Handles a press while Kitty flags are set. Functional keys and chords with Control or Meta are
// encoded at once; the remaining keys go through interpret with _pending set, so the resulting
// command or text can be tied back to this key.
void KeyboardInput::kittyKeyPress(const KeyFacts& key, const KeyboardState& state,
                                  const QKeyEvent& qtEvent) {
  const auto press = KittyKeyboardEventType::press;
  const auto repeat = KittyKeyboardEventType::repeatPress;
  if (key.super) {
    const bool toTerminal =
        shouldSendCommandKeyToTerminal && shouldSendCommandKeyToTerminal(qtEvent);
    // Super+Alt+O switches Alt as Meta here too, unless the callback claims the chord for the
    // terminal.
    if (key.alt && key.keyScalar == U'o' && !toTerminal) {
      optionAsMetaKey = !optionAsMetaKey;
      return;
    }
    if (std::optional<KittyKeyEvent> event = keyEvent(key, key.autoRepeat ? repeat : press))
      if (sendEvent(*event, std::nullopt)) return;
  }
  _pending.reset();
  if (_composing) return;
  const bool reportEvents = (state.flags & KittyFlags::reportEvents) != 0;
  // If the program did not ask for event types, a held key is sent as a row of presses.
  const KittyKeyboardEventType type = key.autoRepeat && reportEvents ? repeat : press;
  if (key.functional && !isTextless(*key.functional)) {
    KittyKeyEvent event;
    event.key = *key.functional;
    event.modifiers = modifiers(key);
    event.eventType = type;
    const bool keypadText = (*key.functional >= K::keypad0 && *key.functional <= K::keypadAdd) ||
                            *key.functional == K::keypadEqual ||
                            *key.functional == K::keypadSeparator;
    if (keypadText && !key.text.empty()) event.text = key.text;
    event.composing = _composing;
    if (sendEvent(event, std::nullopt)) return;
  }
  const bool meta = key.alt && optionIsMeta(key);
  if (meta && sendMetaTextlessKey(key, type)) return;
  // Sent without text, since what Qt reports under Control can be a control character and not what
  // the key prints.
  if (key.ctrl || meta)
    if (std::optional<KittyKeyEvent> event = textEvent(key, type, std::nullopt))
      if (sendEvent(*event, std::nullopt)) return;
  const bool allKeys = (state.flags & KittyFlags::reportAllKeys) != 0;
  // For text a repeat is marked only if the program asked for both event types and all keys.
  _pending = Pending{key, key.autoRepeat && reportEvents && allKeys ? repeat : press};
  interpret(key);
  // insertText takes _pending itself but doCommand may leave it; clearing it keeps later
  // input-method text from being credited to this key.
  _pending.reset();
}

// Reports a modifier going down or up; key.functional must be set. It needs the flag for all keys,
// a release also the one for events, and nothing is sent during a composition.
bool KeyboardInput::modifierKey(const KeyFacts& key, bool press, const KeyboardState& state) {
  if (!(state.flags & KittyFlags::reportAllKeys) || _composing) return false;
  if (!press && !(state.flags & KittyFlags::reportEvents)) return false;
  // The modifiers as they are after this key went down or up.
  std::uint32_t mods = (key.shift ? M::shift : 0) | (key.alt ? M::alt : 0) |
                       (key.ctrl ? M::ctrl : 0) | (key.super ? M::super : 0) |
                       (key.capsLock ? M::capsLock : 0);
  const std::uint32_t own = modifierBit(*key.functional);
  // Qt's state may not yet include the key itself: pressing Shift with Control held gives ctrl and
  // becomes ctrl | shift. Caps Lock is a toggle, so its bit is taken as reported.
  if (*key.functional != K::capsLock) mods = press ? (mods | own) : (mods & ~own);
  KittyKeyEvent event;
  event.key = *key.functional;
  event.modifiers = mods;
  event.eventType = press ? KittyKeyboardEventType::press : KittyKeyboardEventType::release;
  event.composing = _composing;
  return sendEvent(event, std::nullopt);
}

void KeyboardInput::keyRelease(const QKeyEvent& qtEvent) {
  const KeyFacts key = keyFacts(qtEvent);
  // A held key repeats as release-press pairs; only the last release is real.
  if (key.autoRepeat) return;
  // There is room for one held release, so an earlier one goes out before this one takes its
  // place.
  flushPendingRelease();
  // Waiting pays off just for keys whose release could be sent. The others, and a host without
  // timers, are dealt with at once.
  const bool reportable =
      (key.functional && isModifierKey(*key.functional)) || _reportedPresses.contains(key.identity);
  if (!reportable || !_host.after) {
    release(key);
    return;
  }
  // The serial ties a timer to its release. If release 4 was cancelled by a repeat and release 5
  // is now held, the timer of 4 sees the mismatch and leaves 5 to its own. The callbacks hold a
  // bare this, so the object must be alive when they run.
  const std::uint64_t serial = ++_releaseSerial;
  _pendingRelease = PendingRelease{key, qtEvent.timestamp(), serial};
  // On a busy machine the loop can come back after the settle time with the paired press
  // already read from the display; a loop turn fires its timers before it hands out the
  // display's events, so the release waits for one more turn.
  _host.after(releaseSettleMs, [this, serial] {
    if (!_pendingRelease || _pendingRelease->serial != serial) return;
    _host.after(0, [this, serial] {
      if (_pendingRelease && _pendingRelease->serial == serial) flushPendingRelease();
    });
  });
}

void KeyboardInput::flushPendingRelease() {
  if (!_pendingRelease) return;
  // Taken out and cleared before release runs, so a late timer finds nothing and the key is not
  // released twice.
  const KeyFacts key = std::move(_pendingRelease->key);
  _pendingRelease.reset();
  release(key);
}

void KeyboardInput::release(const KeyFacts& key) {
  const KeyboardState state = _host.readState();
  if (key.functional && isModifierKey(*key.functional)) {
    modifierKey(key, false, state);
    return;
  }
  // The record is used up even if the flags now forbid a report, as the program may have switched
  // event reporting off while the key was down.
  if (_reportedPresses.erase(key.identity) == 0) return;
  if (!(state.flags & KittyFlags::reportEvents)) return;
  const std::optional<KittyKeyEvent> event = keyEvent(key, KittyKeyboardEventType::release);
  if (!event) return;
  const bool allKeys = (state.flags & KittyFlags::reportAllKeys) != 0;
  if (const char32_t* scalar = std::get_if<char32_t>(&event->key))
    if (!allKeys && (*scalar == 9 || *scalar == 13 || *scalar == 127)) return;
  sendEvent(*event, std::nullopt);
}

// Carries out an editing command from interpret in two stages: outside a composition it first
// tries to encode the matching key, then it falls back to fixed legacy bytes.
void KeyboardInput::doCommand(EditingCommand command) {
  using C = EditingCommand;
  const KeyboardState state = _host.readState();
  // In Kitty mode a command during a composition is swallowed. In legacy mode it goes on to the
  // fixed bytes.
  if (_composing && state.flags != 0) {
    _pending.reset();
    return;
  }
  if (!_composing) {
    // The legacy path sets no _pending, so the modifiers are 0 there and Shift+Enter is sent like
    // Enter.
    const std::uint32_t mods = _pending ? modifiers(_pending->key) : 0;
    std::optional<K> key;
    std::uint32_t extra = 0;
    switch (command) {
    case C::insertNewline:
      key = K::enter;
      break;
    case C::cancelOperation:
      key = K::escape;
      break;
    case C::deleteBackward:
      key = K::backspace;
      break;
    case C::moveUp:
      key = K::up;
      break;
    case C::moveDown:
      key = K::down;
      break;
    case C::moveLeft:
      key = K::left;
      break;
    case C::moveRight:
      key = K::right;
      break;
    case C::insertTab:
      key = K::tab;
      break;
    case C::insertBacktab:
      key = K::tab;
      // Backtab is Tab with Shift, so the bit is added even if no pending key supplies it.
      extra = M::shift;
      break;
    case C::moveToBeginningOfLine:
    case C::scrollToBeginningOfDocument:
      key = K::home;
      break;
    case C::moveToEndOfLine:
    case C::scrollToEndOfDocument:
      key = K::end;
      break;
    case C::scrollPageUp:
    case C::pageUp:
      // Outside application cursor mode paging belongs to the host, and the encoder is not asked.
      if (!state.applicationCursor) {
        _host.pageUp();
        return;
      }
      key = K::pageUp;
      break;
    case C::scrollPageDown:
    case C::pageDown:
      if (!state.applicationCursor) {
        _host.pageDown();
        return;
      }
      key = K::pageDown;
      break;
    default:
      break;
    }
    if (key && sendFunctionalKey(*key, mods | extra)) return;
  }
  // Reached during a legacy composition, for commands without a key above, or when the encoder had
  // no bytes.
  switch (command) {
  case C::insertNewline:
    send("\r");
    break;
  case C::cancelOperation:
    send("\x1b");
    break;
  case C::deleteBackward:
    send(backspaceSendsControlH || state.backarrowKeyMode ? "\x08" : "\x7f");
    break;
  case C::moveUp:
    sendKeyUp();
    break;
  case C::moveDown:
    sendKeyDown();
    break;
  case C::moveLeft:
    sendKeyLeft();
    break;
  case C::moveRight:
    sendKeyRight();
    break;
  case C::insertTab:
    send("\t");
    break;
  case C::insertBacktab:
    send("\x1b[Z");
    break;
  case C::moveToBeginningOfLine:
  case C::scrollToBeginningOfDocument:
    // Application cursor mode changes the introducer from Escape [ to Escape O, here and for the
    // arrows.
    send(state.applicationCursor ? "\x1bOH" : "\x1b[H");
    break;
  case C::moveToEndOfLine:
  case C::scrollToEndOfDocument:
    send(state.applicationCursor ? "\x1bOF" : "\x1b[F");
    break;
  case C::scrollPageUp:
  case C::pageUp:
    if (state.applicationCursor)
      send("\x1b[5~");
    else
      _host.pageUp();
    break;
  case C::scrollPageDown:
  case C::pageDown:
    if (state.applicationCursor)
      send("\x1b[6~");
    else
      _host.pageDown();
    break;
  case C::pageDownAndModifySelection:
    if (!state.applicationCursor) send("\x1b[6~");
    break;
  case C::moveToLeftEndOfLine:
    send("\x1b"
         "b");
    break;
  case C::moveToRightEndOfLine:
    send("\x1b"
         "f");
    break;
  }
}

// Takes text from a key press or an input method's commit. It ends the composition, and in legacy
// mode the text goes out unchanged.
void KeyboardInput::insertText(const std::string& text) {
  const bool wasComposing = std::exchange(_composing, false);
  const KeyboardState state = _host.readState();
  if (state.flags == 0) {
    send(text);
    return;
  }
  // Taken out as it is read, so one key press can label no more than one piece of text.
  const std::optional<Pending> pending = std::exchange(_pending, std::nullopt);
  const std::optional<char32_t> single = singleScalar(text);
  // A deletion the input method confirmed as it ended its composition.
  if (wasComposing && single && (*single == 127 || *single == 8)) return;
  // Alt served here to type a character and not as Meta, so printable text is sent as it is
  // instead of as a key event.
  if (pending && pending->key.alt && !optionIsMeta(pending->key) && !pending->key.ctrl &&
      !pending->key.super) {
    const std::optional<std::u32string> decoded = scalarsOf(text);
    if (decoded && std::all_of(decoded->begin(), decoded->end(), printable)) {
      send(text);
      return;
    }
  }
  std::optional<KittyKeyEvent> event;
  // A key event fits if a key is known and the text is one scalar. Longer text, or text without a
  // pending key, is sent below as an event that carries just the text.
  if (pending && single) event = textEvent(pending->key, pending->eventType, text);
  if (!event) {
    event = KittyKeyEvent{};
    event->text = text;
  }
  sendEvent(*event, pending ? std::optional(pending->key.identity) : std::nullopt);
}

void KeyboardInput::sendKeyUp() {
  send(_host.readState().applicationCursor ? "\x1bOA" : "\x1b[A");
}
void KeyboardInput::sendKeyDown() {
  send(_host.readState().applicationCursor ? "\x1bOB" : "\x1b[B");
}
void KeyboardInput::sendHorizontalKey(bool left) {
  // The swap is settled before the sequence is chosen, so both cursor modes follow it; the host
  // may leave the callback unset.
  if (_host.swapsHorizontalArrows && _host.swapsHorizontalArrows()) left = !left;
  const bool application = _host.readState().applicationCursor;
  if (left)
    send(application ? "\x1bOD" : "\x1b[D");
  else
    send(application ? "\x1bOC" : "\x1b[C");
}

} // namespace vantrel::view
