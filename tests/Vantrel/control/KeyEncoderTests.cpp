// The keyboard encoder over tables of key events: legacy sequences with and without the
// cursor-key, keypad and backarrow modes, then each Kitty flag and their combinations.
#include "Vantrel/control/KeyEncoder.hpp"

#include <gtest/gtest.h>

namespace vantrel::testing {
namespace {

using K = KittyFunctionalKey;
using ET = KittyKeyboardEventType;
namespace M = KittyModifiers;

// Bits of the mode word given to encode. They are the same values that HostInputTests expects
// encodeHostKey to pass, so the two must change together.
constexpr std::uint32_t appCursor = 1, appKeypad = 0x100, backarrow = 0x10000;

// One row of a table, filled by position, so a new field must go at the end with a default or the
// existing rows shift. An expected value of nullopt means that encode returns no value at all,
// which differs from returning an empty byte sequence.
struct Case {
  const char* name;
  std::uint32_t flags;
  std::uint32_t modeWord;
  // Holds a functional key, a character, or std::monostate for text that arrives without a key.
  KittyKey key;
  std::uint32_t modifiers;
  std::optional<std::string> text;
  std::optional<std::string> expected; // ESC written as "^["
  // From here on the fields have defaults, so a row for a plain press can stop after its expected
  // bytes.
  ET eventType = ET::press;
  std::optional<char32_t> shifted = std::nullopt;
  std::optional<char32_t> base = std::nullopt;
  bool composing = false;
};

// Makes bytes printable for comparison and failure messages: ESC becomes "^[", other control bytes
// and DEL become hex in angle brackets, and the rest is copied, which leaves UTF-8 text intact.
// Alt+Enter, bytes 1B 0D, reads "^[<0D>".
std::string readable(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // Must come before the range test: 0x1b is below 0x20 and would otherwise be written as
    // "<1B>", which no expected string uses.
    if (b == 0x1b)
      out += "^[";
    else if (b < 0x20 || b == 0x7f) {
      // The longest result, such as "<7F>", takes four characters and the terminating zero.
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", b);
      out += hex;
    } else
      out += static_cast<char>(b);
  }
  return out;
}

// Runs one row through the encoder. The trace adds the row's name to a failure, which otherwise
// would point at the same lines here for every row.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  KittyKeyEvent event;
  event.key = c.key;
  event.modifiers = c.modifiers;
  event.eventType = c.eventType;
  event.text = c.text;
  event.shiftedKey = c.shifted;
  event.baseLayoutKey = c.base;
  event.composing = c.composing;
  const std::optional<std::vector<std::uint8_t>> bytes =
      KeyEncoder().encode(event, c.flags, c.modeWord);
  if (!c.expected) {
    // The streamed part is evaluated only when the expectation fails, that is, when bytes holds a
    // value, so the dereference is valid.
    EXPECT_FALSE(bytes) << readable(*bytes);
  } else {
    // ASSERT leaves check before the dereference below when there is no value; the caller's loop
    // still goes on to the next row.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(readable(*bytes), *c.expected);
  }
}

// With flags 0 a modified key carries 1 plus the modifier bits: shift gives 2, alt 3, ctrl 5. Such
// a key uses the CSI form even in cursor-key mode, so shift+up is "^[[1;2A", not "^[O...". Caps
// lock is left out of the sum, and super makes an arrow send nothing. F13 to F24 stand for shifted
// F1 to F12, and F17 drops a real ctrl: "^[[15;2~". Ctrl with a character gives a control byte
// where one exists (a is 01, 8 is 7F), and alt puts ESC in front of a single character but not of
// longer text.
TEST(KeyEncoder, LegacySequences) {
  // A present but empty text, unlike {} in the text column, which means no text; for an event
  // without a key it must still yield nothing.
  const std::string none;
  const Case cases[] = {
      {"up", 0, 0, K::up, 0, {}, "^[[A"},
      {"up, cursor keys", 0, appCursor, K::up, 0, {}, "^[OA"},
      {"home, cursor keys", 0, appCursor, K::home, 0, {}, "^[OH"},
      {"shift up", 0, appCursor, K::up, M::shift, {}, "^[[1;2A"},
      {"ctrl left", 0, 0, K::left, M::ctrl, {}, "^[[1;5D"},
      {"caps lock ignored", 0, 0, K::left, M::capsLock, {}, "^[[D"},
      {"super arrow", 0, 0, K::left, M::super, {}, std::nullopt},
      {"delete", 0, 0, K::delete_, 0, {}, "^[[3~"},
      {"ctrl delete", 0, 0, K::delete_, M::ctrl, {}, "^[[3;5~"},
      {"page up", 0, 0, K::pageUp, 0, {}, "^[[5~"},
      {"f1", 0, 0, K::f1, 0, {}, "^[OP"},
      {"alt f1", 0, 0, K::f1, M::alt, {}, "^[[1;3P"},
      {"f3", 0, 0, K::f3, 0, {}, "^[OR"},
      {"f5", 0, 0, K::f5, 0, {}, "^[[15~"},
      {"ctrl f5", 0, 0, K::f5, M::ctrl, {}, "^[[15;5~"},
      {"f12", 0, 0, K::f12, 0, {}, "^[[24~"},
      {"f13 is shift f1", 0, 0, K::f13, 0, {}, "^[[1;2P"},
      {"f17 is shift f5", 0, 0, K::f17, M::ctrl, {}, "^[[15;2~"},
      {"f25 is control f1", 0, 0, K::f25, 0, {}, "^[[1;5P"},
      {"escape", 0, 0, K::escape, 0, {}, "^["},
      {"enter", 0, 0, K::enter, 0, {}, "<0D>"},
      {"alt enter", 0, 0, K::enter, M::alt, {}, "^[<0D>"},
      {"tab", 0, 0, K::tab, 0, {}, "<09>"},
      {"shift tab", 0, 0, K::tab, M::shift, {}, "^[[Z"},
      {"backspace", 0, 0, K::backspace, 0, {}, "<7F>"},
      {"alt backspace", 0, 0, K::backspace, M::alt, {}, "^[<7F>"},
      {"ctrl backspace", 0, 0, K::backspace, M::ctrl, {}, "<08>"},
      {"backspace, backarrow mode", 0, backarrow, K::backspace, 0, {}, "<08>"},
      {"keypad 5", 0, 0, K::keypad5, 0, "5", "5"},
      {"keypad 5, application keypad", 0, appKeypad, K::keypad5, 0, "5", "^[Ou"},
      {"keypad enter", 0, 0, K::keypadEnter, 0, {}, "<0D>"},
      {"keypad enter, application keypad", 0, appKeypad, K::keypadEnter, 0, {}, "^[OM"},
      {"keypad left ignores cursor keys", 0, appCursor, K::keypadLeft, 0, {}, "^[[D"},
      {"keypad page down", 0, 0, K::keypadPageDown, M::shift, {}, "^[[6;2~"},
      {"keypad begin without text", 0, 0, K::keypadBegin, 0, {}, std::nullopt},
      {"menu", 0, 0, K::menu, 0, {}, std::nullopt},
      {"modifier key", 0, 0, K::leftShift, M::shift, {}, std::nullopt},
      {"release", 0, 0, K::up, 0, {}, std::nullopt, ET::release},
      {"ctrl a", 0, 0, U'a', M::ctrl, {}, "<01>"},
      {"ctrl a with its text", 0, 0, U'a', M::ctrl, "\x01", "<01>"},
      {"ctrl shift A", 0, 0, U'a', M::ctrl | M::shift, {}, "^[[97;6u"},
      {"ctrl space", 0, 0, U' ', M::ctrl, {}, "<00>"},
      {"ctrl slash", 0, 0, U'/', M::ctrl, {}, "<1F>"},
      {"ctrl 8", 0, 0, U'8', M::ctrl, {}, "<7F>"},
      {"ctrl [", 0, 0, U'[', M::ctrl, {}, "^["},
      {"ctrl semicolon has no code", 0, 0, U';', M::ctrl, {}, ";"},
      {"alt b", 0, 0, U'b', M::alt, {}, "^[b"},
      {"alt ctrl a", 0, 0, U'a', M::alt | M::ctrl, {}, "^[<01>"},
      {"shifted key", 0, 0, U'2', M::shift, {}, "@", ET::press, U'@'},
      {"plain text", 0, 0, U'a', 0, "a", "a"},
      {"text only", 0, 0, std::monostate{}, 0, "日本", "日本"},
      {"empty text only", 0, 0, std::monostate{}, 0, none, std::nullopt},
      {"alt text of several scalars", 0, 0, std::monostate{}, M::alt, "ab", "ab"},
      {"alt text of one scalar", 0, 0, std::monostate{}, M::alt, "x", "^[x"},
  };
  for (const Case& c : cases) check(c);
}

// The full form is key:shifted:base;modifiers:event;text, ending in u. Cyrillic ф with shift gives
// "^[[1092:1060:97;2u"; without shift the middle place stays empty, "1092::97", so the base key
// keeps its position. A release without modifiers still needs the modifier field, hence "1:3".
// Text without modifiers leaves that field empty, as in "^[[97;;97u". All four modifiers add up to
// 1+1+2+4+8 = 16, and caps lock, ignored in legacy mode, counts here as 64.
TEST(KeyEncoder, KittyFlags) {
  constexpr std::uint32_t d = KittyFlags::disambiguate, e = KittyFlags::reportEvents,
                          alt = KittyFlags::reportAlternates, all = KittyFlags::reportAllKeys,
                          txt = KittyFlags::reportText;
  // Exceptions worth knowing: plain Enter keeps its legacy byte under disambiguate, and its
  // release is dropped unless all keys are reported. Shift alone on a text key leaves the text as
  // it is. A base key equal to the key or to the typed text is omitted. Control characters are not
  // reported as text, so ctrl+a ends after its modifiers. While composing, just modifier keys
  // pass, and those need the all-keys flag. Text that comes with Enter replaces the key's own
  // byte, whereas with Backspace nothing is sent.
  const Case cases[] = {
      // Disambiguate.
      {"escape", d, 0, K::escape, 0, {}, "^[[27u"},
      {"ctrl a", d, 0, U'a', M::ctrl, "\x01", "^[[97;5u"},
      {"plain a", d, 0, U'a', 0, "a", "a"},
      {"shift a keeps its text", d | alt, 0, U'a', M::shift, "A", "A", ET::press, U'A'},
      {"enter", d, 0, K::enter, 0, "\r", "<0D>"},
      {"shift enter", d, 0, K::enter, M::shift, "\r", "^[[13;2u"},
      {"f3", d, 0, K::f3, 0, {}, "^[[13~"},
      {"f1", d, 0, K::f1, 0, {}, "^[[P"},
      {"alt ctrl", d, 0, U'a', M::alt | M::ctrl, {}, "^[[97;7u"},
      {"all four modifiers", d, 0, U'a', M::shift | M::alt | M::ctrl | M::super, {}, "^[[97;16u"},
      {"f13", d, 0, K::f13, 0, {}, "^[[57376u"},
      {"keypad 1", d, 0, K::keypad1, 0, "1", "^[[57400u"},
      {"modifier key without all keys", d, 0, K::leftShift, M::shift, {}, std::nullopt},
      {"text typed by an input method", d, 0, U'e', 0, "é", "é"},
      // Events.
      {"release of a", d | e, 0, U'a', 0, {}, "^[[97;1:3u", ET::release},
      {"release carrying text", d | e, 0, U'a', 0, "a", std::nullopt, ET::release},
      {"release of up", d | e, 0, K::up, 0, {}, "^[[1;1:3A", ET::release},
      {"release of enter", d | e, 0, K::enter, 0, {}, std::nullopt, ET::release},
      {"repeat of f5", d | e, 0, K::f5, 0, {}, "^[[15;1:2~", ET::repeatPress},
      {"release without events", d, 0, U'a', 0, {}, std::nullopt, ET::release},
      {"repeat of alt a", e, 0, U'a', M::alt, "a", "^[[97;3:2u", ET::repeatPress},
      // Alternates.
      {"shift a", alt | all, 0, U'a', M::shift, "A", "^[[97:65;2u", ET::press, U'A', U'a'},
      {"cyrillic key", alt | all, 0, U'ф', 0, "ф", "^[[1092::97u", ET::press, std::nullopt, U'a'},
      {"cyrillic shifted", alt | all, 0, U'ф', M::shift, "Ф", "^[[1092:1060:97;2u", ET::press, U'Ф',
       U'a'},
      {"base equal to text", alt | all, 0, U'ф', 0, "a", "^[[1092u", ET::press, std::nullopt, U'a'},
      // All keys and text.
      {"a with text", all | txt, 0, U'a', 0, "a", "^[[97;;97u"},
      {"shift a with text", all | txt, 0, U'a', M::shift, "A", "^[[97;2;65u", ET::press, U'A'},
      {"ctrl a hides text", all | txt, 0, U'a', M::ctrl, "\x01", "^[[97;5u"},
      {"left shift", all | txt, 0, K::leftShift, M::shift, {}, "^[[57441;2u"},
      {"enter as key", all, 0, K::enter, 0, "\r", "^[[13u"},
      {"plain a", all, 0, U'a', 0, "a", "^[[97u"},
      {"release of enter reported", all | e, 0, K::enter, 0, {}, "^[[13;1:3u", ET::release},
      {"text only as code points", all | txt, 0, std::monostate{}, 0, "é", "^[[0;;233u"},
      {"caps lock kept", all, 0, U'a', M::capsLock, "A", "^[[97;65u"},
      {"up", all, 0, K::up, 0, {}, "^[[A"},
      {"keypad 1 text", all | txt, 0, K::keypad1, 0, "1", "^[[57400;;49u"},
      // Composition: only modifier keys get through.
      {"composing key", all, 0, U'k', 0, {}, std::nullopt, ET::press, {}, {}, true},
      {"composing modifier",
       all,
       0,
       K::leftControl,
       M::ctrl,
       {},
       "^[[57442;5u",
       ET::press,
       {},
       {},
       true},
      {"composing modifier without all keys",
       d,
       0,
       K::leftControl,
       M::ctrl,
       {},
       std::nullopt,
       ET::press,
       {},
       {},
       true},
      // Input-method confirmations.
      {"backspace with plain text", d, 0, K::backspace, 0, "x", std::nullopt},
      {"enter with plain text", d, 0, K::enter, 0, "xy", "xy"},
  };
  for (const Case& c : cases) check(c);
}

} // namespace
} // namespace vantrel::testing
