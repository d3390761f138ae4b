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
  std::optional<std::vector<std::uint8_t>> encode(const KittyKeyEvent& event, std::uint32_t flags,
                                                  std::uint32_t modeWord) const override {
    events.push_back(event);
    lastFlags = flags;
    lastModeWord = modeWord;
    if (silent) return std::nullopt;
    const std::string text = event.text.value_or("K");
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  mutable std::vector<KittyKeyEvent> events;
  mutable std::uint32_t lastFlags = 0;
  mutable std::uint32_t lastModeWord = 0;
  bool silent = false;
};

using HostInput::KeyResult;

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

TEST(HostInputTests, KeysTheHostTypesItself) {
  ControlFixture fx;
  RecordingEncoder encoder;
  Terminal& t = *fx.terminal;
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "a", "KeyA", 0, 1, "a", 0, 0),
            KeyResult::notHandled);
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "a", "KeyA", 0, 3, "a", 0, 0),
            KeyResult::nothingToDo);
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "ab", "", 0, 1, std::nullopt, 0, 0),
            KeyResult::notHandled);
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "ab", "", 0, 3, std::nullopt, 0, 0),
            KeyResult::nothingToDo);
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "Enter", "Enter", 0, 0, std::nullopt, 0, 0),
            KeyResult::nothingToDo);
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "Enter", "Enter", 0, 4, std::nullopt, 0, 0),
            KeyResult::nothingToDo);
  EXPECT_TRUE(encoder.events.empty());
  EXPECT_EQ(fx.control->replies, "");
}

TEST(HostInputTests, KeysGoThroughTheEncoder) {
  ControlFixture fx;
  RecordingEncoder encoder;
  Terminal& t = *fx.terminal;
  fx.feed("\x1b[?1h\x1b=\x1b[?67h");
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "a", "KeyA", 4, 1, std::nullopt, 0xD800, 'A'),
            KeyResult::sent);
  ASSERT_EQ(encoder.events.size(), 1u);
  EXPECT_EQ(encoder.events[0].key, KittyKey(char32_t{'a'}));
  EXPECT_EQ(encoder.events[0].modifiers, 4u);
  EXPECT_FALSE(encoder.events[0].shiftedKey.has_value());
  EXPECT_EQ(encoder.events[0].baseLayoutKey, char32_t{'A'});
  EXPECT_EQ(encoder.lastModeWord, 65536u + 256u + 1u);
  EXPECT_EQ(fx.control->replies, "K");

  fx.feed("\x1b[>1u");
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "\xc3\xa9", "", 0, 2, "\xc3\xa9", 0, 0),
            KeyResult::sent);
  EXPECT_EQ(encoder.events.back().eventType, KittyKeyboardEventType::repeatPress);
  EXPECT_EQ(encoder.lastFlags, 1u);

  encoder.silent = true;
  EXPECT_EQ(HostInput::sendHostKey(t, encoder, "Escape", "Escape", 0, 3, std::nullopt, 0, 0),
            KeyResult::nothingToDo);
}

TEST(HostInputTests, TypedText) {
  ControlFixture fx;
  RecordingEncoder encoder;
  EXPECT_FALSE(HostInput::sendHostText(*fx.terminal, encoder, ""));
  EXPECT_TRUE(HostInput::sendHostText(*fx.terminal, encoder, "ls\r"));
  EXPECT_EQ(fx.control->replies, "ls\r");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(encoder.events.back().key));
  // A submitted line moves an armed prompt on.
  fx.terminal->buffer().semanticInput = SemanticInputState::armed;
  EXPECT_TRUE(HostInput::sendHostText(*fx.terminal, encoder, "x"));
  EXPECT_EQ(fx.terminal->buffer().semanticInput, SemanticInputState::armed);
  EXPECT_TRUE(HostInput::sendHostText(*fx.terminal, encoder, "\r"));
  EXPECT_EQ(fx.terminal->buffer().semanticInput, SemanticInputState::submitted);
}

TEST(HostInputTests, PastedText) {
  ControlFixture fx;
  EXPECT_TRUE(HostInput::sendHostTextPaste(*fx.terminal, "hi", false));
  EXPECT_EQ(fx.control->replies, "hi");
  fx.control->replies.clear();
  fx.feed("\x1b[?2004h");
  EXPECT_TRUE(HostInput::sendHostTextPaste(*fx.terminal, "hi", false));
  EXPECT_EQ(fx.control->replies, "\x1b[200~hi\x1b[201~");
}

TEST(HostInputTests, CursorVisibilityAndTitles) {
  ControlFixture fx;
  Terminal& t = *fx.terminal;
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
  fx.feed("\x1b[>3u\x1b[?1049h\x1b[>6u");
  EXPECT_EQ(TerminalTestAccess(t).hostInputModes() >> 8, 6u);
}

} // namespace
} // namespace vantrel::testing
