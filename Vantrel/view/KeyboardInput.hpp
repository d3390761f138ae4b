// Keyboard routing of the terminal view. One table turns a QKeyEvent into the encoder's key,
// text and modifiers; the routing then decides whether the key becomes fixed legacy bytes, an
// encoded key event, an editing command or typed text. Input-method commits arrive as typed
// text; while an input method composes, only modifier keys are reported. Main thread only; the
// host callbacks read the terminal under its lock and send bytes through the view's send.
#pragma once

#include "Vantrel/control/KeyEncoder.hpp"

#include <QKeySequence>
#include <QList>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

class QKeyEvent;

namespace vantrel::view {

// The facts of one key event that routing and encoding need.
struct KeyFacts {
  int qtKey = 0;
  std::optional<KittyFunctionalKey> functional;
  // The key without modifiers, lower-cased; the shifted key when Shift is held; the key of a
  // US layout at the same place.
  std::optional<char32_t> keyScalar;
  std::optional<char32_t> shiftedKey;
  std::optional<char32_t> baseLayoutKey;
  std::string text;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;   // Alt: Meta when the view says so; AltGr never arrives as Alt
  bool super = false; // Super: the application's chords first
  bool capsLock = false;
  bool autoRepeat = false;
  bool deadKey = false;
  std::uint32_t identity = 0; // which physical key, to pair a release with its press
};

KeyFacts keyFacts(const QKeyEvent& event);
// The character a US layout prints on the key with this evdev code, if any.
std::optional<char32_t> usLayoutCharacter(std::uint32_t evdevCode);
// The control code of Control plus this key; absent when there is none.
std::optional<std::uint8_t> controlCharacterByte(char32_t key);

// What the view's text system would do with a key the routing did not encode itself.
enum class EditingCommand : std::uint8_t {
  insertNewline,
  cancelOperation,
  deleteBackward,
  moveUp,
  moveDown,
  moveLeft,
  moveRight,
  insertTab,
  insertBacktab,
  moveToBeginningOfLine,
  moveToEndOfLine,
  scrollToBeginningOfDocument,
  scrollToEndOfDocument,
  scrollPageUp,
  scrollPageDown,
  pageUp,
  pageDown,
  pageDownAndModifySelection,
  moveToLeftEndOfLine,
  moveToRightEndOfLine,
};

// The editing command bound to a key, if any.
std::optional<EditingCommand> editingCommandFor(const KeyFacts& key);

struct KeyboardState {
  std::uint32_t flags = 0;
  bool applicationCursor = false;
  bool applicationKeypad = false;
  bool backarrowKeyMode = false;
};

class KeyboardInput {
public:
  struct Host {
    std::function<KeyboardState()> readState; // takes the terminal lock
    std::function<void(std::span<const std::uint8_t>)> send;
    std::function<void()> pageUp;
    std::function<void()> pageDown;
    // Shift with Page Up, Page Down, Home or End while the program has not asked for keys:
    // scrolls the viewport; false when there is nothing to scroll (the alternate screen).
    std::function<bool(KittyFunctionalKey)> scrollKey;
    // Runs a step on the main thread after the given milliseconds.
    std::function<void(int, std::function<void()>)> after;
    // Left and right trade places on a right-to-left cursor row when the program asks so.
    std::function<bool()> swapsHorizontalArrows;
  };

  // How long a release waits for the press that would make it part of an auto-repeat.
  static constexpr int releaseSettleMs = 20;

  explicit KeyboardInput(Host host) : _host(std::move(host)) {}

  // Settings.
  bool optionAsMetaKey = true;
  bool optionAsMetaKeyForFunctionalKeys = false;
  bool backspaceSendsControlH = false;
  // Consulted in Kitty mode for Super chords: true sends the chord to the program first.
  std::function<bool(const QKeyEvent&)> shouldSendCommandKeyToTerminal;

  // Sequences the host keeps for itself (copy, paste, find, …): they reach the application's
  // shortcuts before the program.
  const QList<QKeySequence>& reservedKeySequences() const { return _reserved; }
  void setReservedKeySequences(QList<QKeySequence> sequences) { _reserved = std::move(sequences); }
  void addReservedKeySequence(const QKeySequence& sequence) { _reserved.append(sequence); }
  static QList<QKeySequence> defaultReservedKeySequences();

  // True when the view takes the key before the application's shortcuts.
  bool acceptsShortcutOverride(const QKeyEvent& event) const;
  void keyPress(const QKeyEvent& event);
  void keyRelease(const QKeyEvent& event);
  void doCommand(EditingCommand command);
  // Text typed or committed by an input method.
  void insertText(const std::string& text);
  void setComposing(bool composing) { _composing = composing; }
  bool composing() const { return _composing; }
  // A release waits to see whether an auto-repeat press pairs with it.
  bool releasePending() const { return _pendingRelease.has_value(); }
  // Focus left the view: no key stays reported as pressed.
  void focusLost() {
    _pendingRelease.reset();
    _reportedPresses.clear();
  }

  void sendKeyUp();
  void sendKeyDown();
  void sendKeyLeft() { sendHorizontalKey(true); }
  void sendKeyRight() { sendHorizontalKey(false); }
  void sendHorizontalKey(bool left);

private:
  struct Pending {
    KeyFacts key;
    KittyKeyboardEventType eventType;
  };

  KeyEncoderSettings encoderSettings(const KeyboardState& state) const;
  bool optionIsMeta(const KeyFacts& key) const;
  std::uint32_t modifiers(const KeyFacts& key) const;
  std::optional<KittyKeyEvent> textEvent(const KeyFacts& key, KittyKeyboardEventType type,
                                         std::optional<std::string> text) const;
  std::optional<KittyKeyEvent> keyEvent(const KeyFacts& key, KittyKeyboardEventType type) const;
  bool sendEvent(const KittyKeyEvent& event, std::optional<std::uint32_t> identity);
  bool sendFunctionalKey(KittyFunctionalKey key, std::uint32_t modifiers);
  bool sendMetaTextlessKey(const KeyFacts& key, KittyKeyboardEventType type);
  void interpret(const KeyFacts& key);
  void legacyKeyPress(const KeyFacts& key, const KeyboardState& state);
  void kittyKeyPress(const KeyFacts& key, const KeyboardState& state, const QKeyEvent& event);
  bool modifierKey(const KeyFacts& key, bool press, const KeyboardState& state);
  void release(const KeyFacts& key);
  void flushPendingRelease();
  void send(std::string_view bytes);

  Host _host;
  QList<QKeySequence> _reserved = defaultReservedKeySequences();
  std::optional<Pending> _pending;
  std::set<std::uint32_t> _reportedPresses;
  std::optional<std::uint32_t> _keyDownIdentity;
  // A release that X may yet show to be half of an auto-repeat pair (same key, same time).
  struct PendingRelease {
    KeyFacts key;
    std::uint64_t timestamp;
    std::uint64_t serial;
  };
  std::optional<PendingRelease> _pendingRelease;
  std::uint64_t _releaseSerial = 0;
  bool _composing = false;
};

} // namespace vantrel::view
