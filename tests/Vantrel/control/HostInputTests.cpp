// The host input calls: key lookup by web key and code names, when a key is left to the host,
// what reaches the encoder, and cursor visibility and title calls.
#include "Vantrel/control/HostInput.hpp"
#include "tests/Vantrel/control/ControlFixture.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

// Records each event and answers with the event's text, or "K" for a key without text.
class RecordingEncoder : public KittyKeyboardEncoder {
public:
  // The event is recorded before the silent check, so a call that yields no bytes still shows up
  // in events. That lets a test tell a key the encoder refused from a key that was not passed to
  // it.
  std::optional<std::vector<std::uint8_t>> encode(const KittyKeyEvent& event, std::uint32_t flags,
                                                  std::uint32_t modeWord) const override {
    events.push_back(event);
    lastFlags = flags;
    lastModeWord = modeWord;
    if (silent) return std::nullopt;
    const std::string text = event.text.value_or("K");
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  // Mutable because encode is const in the interface it overrides, yet has to record what it was
  // given.
  mutable std::vector<KittyKeyEvent> events;
  mutable std::uint32_t lastFlags = 0;
  mutable std::uint32_t lastModeWord = 0;
  // When set, encode answers nullopt, which stands for a key that has nothing to send.
  bool silent = false;
};

using HostInput::KeyResult;

// The key gives the function and the code gives the place on the keyboard. "ArrowLeft" with code
// Numpad4 is keypadLeft but with code ArrowLeft is left, and Numpad5 is keypadBegin for "Clear"
// and keypad5 for "5". With an empty code the key alone decides, so "Meta" falls back to the left
// key and "AltGraph" to the right Alt. A key that just types a letter yields nullopt.
TEST(HostInputTests, KeyLookup) {
  struct Case {
    const char* key;
    const char* code;
    std::optional<KittyFunctionalKey> expected;
  } cases[] = {
      {"ArrowLeft", "Numpad4", KittyFunctionalKey::keypadLeft},
      {"ArrowLeft", "ArrowLeft", KittyFunctionalKey::left},
      {"Clear", "Numpad5", KittyFunctionalKey::keypadBegin},
      {"5", "Numpad5", KittyFunctionalKey::keypad5},
      {",", "NumpadComma", KittyFunctionalKey::keypadSeparator},
      {"Shift", "ShiftRight", KittyFunctionalKey::rightShift},
      {"Meta", "", KittyFunctionalKey::leftSuper},
      {"AltGraph", "", KittyFunctionalKey::rightAlt},
      {"F35", "F35", KittyFunctionalKey::f35},
      {"AudioVolumeMute", "", KittyFunctionalKey::volumeMute},
      {"a", "KeyA", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HostInput::functionalKey(c.key, c.code), c.expected);
  }
}

// Covers the ways encodeHostKey ends before the encoder is asked. With no keyboard flags and no
// modifiers, a press of "a" with its text is notHandled, so the host types it, while its release
// is nothingToDo. "ab" is neither one character nor a known key name and is treated the same way.
// Event types 0 and 4 lie outside the range 1 to 3 and give nothingToDo even for Enter.
TEST(HostInputTests, KeysTheHostTypesItself) {
  ControlFixture fx;
  RecordingEncoder encoder;
  Terminal& t = *fx.terminal;
  struct Case {
    const char* key;
    const char* code;
    int eventType;
    std::optional<std::string> text;
    KeyResult result;
  } cases[] = {
      {"a", "KeyA", 1, "a", KeyResult::notHandled},
      {"a", "KeyA", 3, "a", KeyResult::nothingToDo},
      {"ab", "", 1, std::nullopt, KeyResult::notHandled},
      {"ab", "", 3, std::nullopt, KeyResult::nothingToDo},
      {"Enter", "Enter", 0, std::nullopt, KeyResult::nothingToDo},
      {"Enter", "Enter", 4, std::nullopt, KeyResult::nothingToDo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.eventType));
    const HostInput::HostKey key =
        HostInput::encodeHostKey(t, encoder, c.key, c.code, 0, c.eventType, c.text, 0, 0);
    EXPECT_EQ(key.result, c.result);
    EXPECT_TRUE(key.bytes.empty());
  }
  // Checked once after the loop, because the encoder is shared by all rows and a single forwarded
  // event would remain recorded.
  EXPECT_TRUE(encoder.events.empty());
  EXPECT_EQ(fx.control->replies, "");
}

TEST(HostInputTests, KeysGoThroughTheEncoder) {
  ControlFixture fx;
  RecordingEncoder encoder;
  Terminal& t = *fx.terminal;
  // Turns on application cursor keys, the application keypad and the backarrow mode, so that each
  // contributes its own bit to the mode word checked below: 1 + 256 + 65536.
  fx.feed("\x1b[?1h\x1b=\x1b[?67h");
  const HostInput::HostKey key =
      HostInput::encodeHostKey(t, encoder, "a", "KeyA", 4, 1, std::nullopt, 0xD800, 'A');
  EXPECT_EQ(key.result, KeyResult::sent);
  // No text was passed, so RecordingEncoder answers "K"; seeing it here shows that the encoder's
  // bytes are returned to the caller.
  EXPECT_EQ(key.bytes, pasteBytes("K"));
  ASSERT_EQ(encoder.events.size(), 1u);
  EXPECT_EQ(encoder.events[0].key, KittyKey(char32_t{'a'}));
  EXPECT_EQ(encoder.events[0].modifiers, 4u);
  // 0xD800 is a surrogate and not a valid character, so the shifted key is dropped while the rest
  // of the event goes through.
  EXPECT_FALSE(encoder.events[0].shiftedKey.has_value());
  EXPECT_EQ(encoder.events[0].baseLayoutKey, char32_t{'A'});
  EXPECT_EQ(encoder.lastModeWord, 65536u + 256u + 1u);
  // The host sends the bytes: the terminal sends nothing itself.
  EXPECT_EQ(fx.control->replies, "");

  // Pushes keyboard flag 1. A key with plain text now goes to the encoder instead of being left to
  // the host, and "é" counts as one character although it is two bytes in UTF-8.
  fx.feed("\x1b[>1u");
  EXPECT_EQ(HostInput::encodeHostKey(t, encoder, "\xc3\xa9", "", 0, 2, "\xc3\xa9", 0, 0).result,
            KeyResult::sent);
  EXPECT_EQ(encoder.events.back().eventType, KittyKeyboardEventType::repeatPress);
  EXPECT_EQ(encoder.lastFlags, 1u);

  // An encoder with no bytes to give leads to nothingToDo, not notHandled, so the host does not
  // type the key itself.
  encoder.silent = true;
  EXPECT_EQ(
      HostInput::encodeHostKey(t, encoder, "Escape", "Escape", 0, 3, std::nullopt, 0, 0).result,
      KeyResult::nothingToDo);
}

TEST(HostInputTests, TypedText) {
  ControlFixture fx;
  RecordingEncoder encoder;
  EXPECT_EQ(HostInput::encodeHostText(*fx.terminal, encoder, ""), std::nullopt);
  // Armed by hand, so that the last check can tell whether encoding text ending in a carriage
  // return changed the prompt state.
  fx.terminal->buffer().semanticInput = SemanticInputState::armed;
  // RecordingEncoder echoes the event's text, so equal bytes mean the text reached it unaltered,
  // carriage return included.
  EXPECT_EQ(HostInput::encodeHostText(*fx.terminal, encoder, "ls\r"), pasteBytes("ls\r"));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(encoder.events.back().key));
  // Sending and noting is the host's: the terminal neither sends nor submits the prompt.
  EXPECT_EQ(fx.control->replies, "");
  EXPECT_EQ(fx.terminal->buffer().semanticInput, SemanticInputState::armed);
}

TEST(HostInputTests, PastedText) {
  ControlFixture fx;
  EXPECT_EQ(HostInput::pasteHostText(*fx.terminal, "hi", false), pasteBytes("hi"));
  fx.feed("\x1b[?2004h");
  EXPECT_EQ(HostInput::pasteHostText(*fx.terminal, "hi", false),
            pasteBytes("\x1b[200~hi\x1b[201~"));
  fx.feed("\x1b[?2004l");
  // Outside bracketed paste a line break could run a command, so the call refuses with nullopt
  // unless its last argument is true. It then sends the newline as a carriage return, as the Enter
  // key would.
  EXPECT_EQ(HostInput::pasteHostText(*fx.terminal, "a\nb", false), std::nullopt);
  EXPECT_EQ(HostInput::pasteHostText(*fx.terminal, "a\nb", true), pasteBytes("a\rb"));
  EXPECT_EQ(fx.control->replies, "");
}

TEST(HostInputTests, CursorVisibilityAndTitles) {
  ControlFixture fx;
  Terminal& t = *fx.terminal;
  // Hiding a hidden cursor is no change, so two calls reach the host once; showing works the same
  // way. Titles differ: an equal title is passed on again.
  TerminalTestAccess(t).hideCursor();
  TerminalTestAccess(t).hideCursor();
  EXPECT_EQ(fx.control->hides, 1);
  TerminalTestAccess(t).showCursor();
  TerminalTestAccess(t).showCursor();
  EXPECT_EQ(fx.control->shows, 1);
  TerminalTestAccess(t).setTitle("same");
  TerminalTestAccess(t).setTitle("same");
  EXPECT_EQ(fx.control->titles, (std::vector<std::string>{"same", "same"}));
  TerminalTestAccess(t).setIconTitle("icon");
  EXPECT_EQ(TerminalTestAccess(t).core().titles.iconTitle, "icon");
  // Pushes flags 3 on the normal screen and 6 on the alternate one. The word carries the keyboard
  // flags above its low 8 bits, and 6 rather than 3 shows they come from the active screen.
  fx.feed("\x1b[>3u\x1b[?1049h\x1b[>6u");
  EXPECT_EQ(TerminalTestAccess(t).hostInputModes() >> 8, 6u);
}

} // namespace
} // namespace vantrel::testing
