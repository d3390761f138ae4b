// The keyboard encoder. The order of the steps in `encodeKey` matters: releases and modifier
// keys are filtered first, text-only events next, then the event goes either to the
// report-all-keys forms or to the legacy-and-disambiguate forms.
#include "Vantrel/control/KeyEncoder.hpp"

#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vantrel {

namespace {

using K = KittyFunctionalKey;
using Bytes = std::vector<std::uint8_t>;
namespace M = KittyModifiers;

// Legacy encodings have no room for these modifiers; legacyText and legacyFunctional give up when
// one is held.
constexpr std::uint32_t beyondAltControlShift = M::super | M::hyper | M::meta;
// With one of these held, a key press is treated as a command rather than as typed text. Shift is
// left out because it still produces text.
constexpr std::uint32_t textSuppressing = M::alt | M::ctrl | M::super | M::hyper | M::meta;

// Selects the writer in Encoding: special and u go through uForm, letter through letterForm and
// tilde through tildeForm. The special keys are set apart because they also have plain control
// bytes, sent by legacyTextless.
enum class Form : std::uint8_t { special, letter, tilde, u };

struct KeyForm {
  Form form;
  std::uint32_t number; // the letter's byte for the letter form
};

int index(K key) {
  return static_cast<int>(key);
}

// Inclusive at both ends and based on enumerator order, so reordering KittyFunctionalKey changes
// what the range tests in this code match.
bool between(K key, K first, K last) {
  return index(key) >= index(first) && index(key) <= index(last);
}

KeyForm formOf(K key) {
  switch (key) {
  case K::escape:
    return {Form::special, 27};
  case K::enter:
    return {Form::special, 13};
  case K::tab:
    return {Form::special, 9};
  case K::backspace:
    return {Form::special, 127};
  case K::insert:
    return {Form::tilde, 2};
  case K::delete_:
    return {Form::tilde, 3};
  case K::up:
    return {Form::letter, 'A'};
  case K::down:
    return {Form::letter, 'B'};
  case K::left:
    return {Form::letter, 'D'};
  case K::right:
    return {Form::letter, 'C'};
  case K::home:
    return {Form::letter, 'H'};
  case K::end:
    return {Form::letter, 'F'};
  case K::pageUp:
    return {Form::tilde, 5};
  case K::pageDown:
    return {Form::tilde, 6};
  case K::f1:
    return {Form::letter, 'P'};
  case K::f2:
    return {Form::letter, 'Q'};
  case K::f3:
    // F3 breaks the P, Q, S pattern because CSI R is also the form of a cursor position report.
    return {Form::tilde, 13};
  case K::f4:
    return {Form::letter, 'S'};
  case K::menu:
    return {Form::u, 57363};
  default:
    break;
  }
  if (between(key, K::f5, K::f12)) {
    // The numbers skip 16 and 22, so a table is needed instead of an offset: F6 is at index 1 and
    // gives 17.
    constexpr std::array<std::uint32_t, 8> numbers{15, 17, 18, 19, 20, 21, 23, 24};
    return {Form::tilde, numbers[static_cast<std::size_t>(index(key) - index(K::f5))]};
  }
  // F13 gives 57376 and F35, 22 places later, 57398, just below the run that starts at 57399.
  if (between(key, K::f13, K::f35))
    return {Form::u, 57376 + static_cast<std::uint32_t>(index(key) - index(K::f13))};
  if (between(key, K::capsLock, K::pause))
    return {Form::u, 57358 + static_cast<std::uint32_t>(index(key) - index(K::capsLock))};
  // Keypad, media and modifier keys run consecutively from 57399.
  return {Form::u, 57399 + static_cast<std::uint32_t>(index(key) - index(K::keypad0))};
}

bool isKeypad(K key) {
  return between(key, K::keypad0, K::keypadBegin);
}

// The exact complement of isControl: a scalar from 0 to 31 or 127 to 159 is a control, any other
// is printable.
bool printable(char32_t s) {
  return s >= 32 && !(s >= 127 && s <= 159);
}

bool isControl(char32_t s) {
  return s < 32 || (s >= 127 && s <= 159);
}

std::optional<std::u32string> scalars(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return UnicodeUtil::decodeUtf8(*text);
}

// Text of two scalars, such as a letter with a combining mark, gives no value, as do absent and
// empty text.
std::optional<char32_t> singleScalar(const std::optional<std::string>& text) {
  const std::optional<std::u32string> decoded = scalars(text);
  if (!decoded || decoded->size() != 1) return std::nullopt;
  return (*decoded)[0];
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::string csi() {
  return "\x1b[";
}

// The state for encoding one event. It holds references, so the event and the settings must
// outlive it. The members below are initialised in declaration order and later ones read earlier
// ones, so flags, m, allKeys and release must stay above the members that use them.
struct Encoding {
  const KittyKeyEvent& event;
  const KeyEncoderSettings& settings;
  std::uint32_t flags = settings.flags;
  std::uint32_t m = event.modifiers;
  bool reportEvents = (flags & KittyFlags::reportEvents) != 0;
  bool allKeys = (flags & KittyFlags::reportAllKeys) != 0;
  bool release = event.eventType == KittyKeyboardEventType::release;
  // A press is the default meaning of a sequence, so only repeats and releases carry an event
  // type.
  bool eventTypeField = reportEvents && event.eventType != KittyKeyboardEventType::press;
  bool textAsCodepoints =
      allKeys && (flags & KittyFlags::reportText) != 0 && !release && (m & textSuppressing) == 0;

  // The per-call choices for uForm. The defaults suit a functional key: lock bits kept, no text
  // field and no alternate keys.
  struct UForm {
    std::uint32_t code;
    bool keepLockBits = true;
    bool reportText = false;
    bool alternates = false;
    std::optional<std::string> text; // absent when the form drops the text
  };

  bool alternatesAllowed() const { return (flags & KittyFlags::reportAlternates) != 0; }

  // Builds the sequence field by field: code with optional shifted and base keys, modifiers with
  // optional event type, then text. With alternates on, code 97, shifted key 65 and a modifier
  // value of 1, a press gives CSI 97:65;2u.
  Bytes uForm(const UForm& form) const {
    std::string out = csi() + std::to_string(form.code);
    // Control codes get no alternate keys, nor does code 0, which run uses for text without a key.
    if (form.alternates && form.code > 31 && form.code != 127) {
      bool reportBase = false;
      // The base key is left out when it tells nothing new: when it equals the code, or when the
      // text is that same single scalar.
      if (event.baseLayoutKey && *event.baseLayoutKey != form.code) {
        const std::optional<std::u32string> decoded = scalars(form.text);
        reportBase = !form.text || form.text->empty() ||
                     (decoded && decoded->size() == 1 && (*decoded)[0] != *event.baseLayoutKey);
      }
      if ((m & M::shift) && event.shiftedKey && *event.shiftedKey != form.code) {
        out += ':' + std::to_string(static_cast<std::uint32_t>(*event.shiftedKey));
        if (reportBase)
          out += ':' + std::to_string(static_cast<std::uint32_t>(*event.baseLayoutKey));
      } else if (reportBase) {
        // The empty field holds the place of the shifted key, so the base key stays third: code
        // 1089 with base key 99 starts as 1089::99.
        out += "::" + std::to_string(static_cast<std::uint32_t>(*event.baseLayoutKey));
      }
    }
    const std::uint32_t mods = form.keepLockBits ? m : (m & ~M::lockMask);
    const bool modifierField = mods != 0 || eventTypeField;
    if (modifierField) {
      // Modifiers are sent plus one, so none is 1. The event type hangs on this field and forces
      // it out even without modifiers: a plain release adds ";1:3".
      out += ';' + std::to_string(mods + 1);
      if (eventTypeField) out += ':' + std::to_string(static_cast<int>(event.eventType));
    }
    if (form.reportText) {
      std::string field;
      if (const std::optional<std::u32string> decoded = scalars(form.text))
        for (char32_t s : *decoded)
          if (printable(s)) field += (field.empty() ? "" : ":") + std::to_string(s);
      // Text must be the third parameter. Without a modifier field a second semicolon marks the
      // gap: code 97 with text "a" gives CSI 97;;97u. Unprintable scalars were dropped above, and
      // if none remain the field is omitted.
      if (!field.empty()) out += (modifierField ? ";" : ";;") + field;
    }
    out += 'u';
    return bytesOf(out);
  }

  Bytes letterForm(std::uint32_t letter) const {
    // The bare form suffices when there is nothing to report. Otherwise a 1 fills the first
    // parameter, because modifiers belong in the second: Up with a modifier value of 4 is CSI
    // 1;5A.
    if (m == 0 && !eventTypeField) return bytesOf(csi() + static_cast<char>(letter));
    std::string out = csi() + "1;" + std::to_string(m + 1);
    if (eventTypeField) out += ':' + std::to_string(static_cast<int>(event.eventType));
    return bytesOf(out + static_cast<char>(letter));
  }

  Bytes tildeForm(std::uint32_t number) const {
    std::string out = csi() + std::to_string(number);
    // The key number already takes the first parameter, so no filler is needed: Delete with a
    // modifier value of 4 is CSI 3;5~.
    if (m != 0 || eventTypeField) {
      out += ';' + std::to_string(m + 1);
      if (eventTypeField) out += ':' + std::to_string(static_cast<int>(event.eventType));
    }
    return bytesOf(out + '~');
  }

  // The level is the modifier value plus one, so 1 means unmodified. Application cursor mode
  // changes just that case; a modified key needs parameters and therefore CSI.
  static Bytes legacyLetter(char letter, std::uint32_t level, bool applicationCursor) {
    if (level == 1) return bytesOf((applicationCursor ? std::string("\x1bO") : csi()) + letter);
    return bytesOf(csi() + "1;" + std::to_string(level) + letter);
  }

  static Bytes legacyTilde(std::uint32_t number, std::uint32_t level) {
    if (level == 1) return bytesOf(csi() + std::to_string(number) + '~');
    return bytesOf(csi() + std::to_string(number) + ';' + std::to_string(level) + '~');
  }

  // Handles Escape, Enter, Tab and Backspace, the last through the default case, so callers must
  // not pass other keys. Alt puts an ESC in front: Alt+Shift+Tab becomes ESC followed by CSI Z.
  // Enter and Escape ignore Shift and Control.
  std::optional<Bytes> legacyTextless(K key) const {
    if (release) return std::nullopt;
    std::string out = (m & M::alt) ? "\x1b" : "";
    switch (key) {
    case K::escape:
      out += '\x1b';
      break;
    case K::enter:
      out += '\r';
      break;
    case K::tab:
      out += (m & M::shift) ? csi() + 'Z' : std::string("\t");
      break;
    default:
      out += ((m & M::ctrl) || settings.backspaceSendsControlH) ? '\x08' : '\x7f';
      break;
    }
    return bytesOf(out);
  }

  // Control plus a key: the byte xterm sends, looked up lower-cased first.
  static std::optional<std::uint8_t> controlByte(char32_t s) {
    // Letters map to their place in the alphabet, so 'c' gives 3. Some digits and signs share a
    // byte, as '3' and '[' both give 27, while '0', '1' and '9' give their own ASCII codes.
    // Anything else has no control byte, and legacyText goes on to the text.
    auto lookup = [](char32_t c) -> std::optional<std::uint8_t> {
      if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 1);
      switch (c) {
      case ' ':
      case '2':
      case '@':
        return 0;
      case '/':
      case '7':
      case '_':
        return 31;
      case '0':
        return 48;
      case '1':
        return 49;
      case '9':
        return 57;
      case '3':
      case '[':
        return 27;
      case '4':
      case '\\':
        return 28;
      case '5':
      case ']':
        return 29;
      case '6':
      case '^':
      case '~':
        return 30;
      case '8':
      case '?':
        return 127;
      default:
        return std::nullopt;
      }
    };
    const char32_t lower = (s >= 'A' && s <= 'Z') ? s + 32 : s;
    if (std::optional<std::uint8_t> hit = lookup(lower)) return hit;
    return lookup(s);
  }

  // No value means that the combination has no legacy form, and legacyAndDisambiguate then falls
  // back to uForm.
  std::optional<Bytes> legacyText(char32_t s) const {
    if (release || s > 0x10FFFF || (s >= 0xD800 && s <= 0xDFFF)) return std::nullopt;
    // Control bytes can't express Shift: Control+Shift+C would come out as 3, the same as
    // Control+C, so the pair is refused.
    if ((m & beyondAltControlShift) || ((m & M::ctrl) && (m & M::shift))) return std::nullopt;
    std::string out = (m & M::alt) ? "\x1b" : "";
    if (m & M::ctrl)
      if (std::optional<std::uint8_t> byte = controlByte(s))
        return bytesOf(out + static_cast<char>(*byte));
    // The text of the event is preferred to the key, since it already reflects the layout. Without
    // it the shifted key stands in while Shift is held, then the key itself.
    if (event.text && !event.text->empty()) return bytesOf(out + *event.text);
    const char32_t c = ((m & M::shift) && event.shiftedKey) ? *event.shiftedKey : s;
    UnicodeUtil::appendUtf8(out, c);
    return bytesOf(out);
  }

  std::optional<Bytes> legacyKeypad(K key) const {
    if (m == 0 && settings.applicationKeypad) {
      // keypad0 … keypadBegin, in enum order.
      constexpr std::string_view finals = "pqrstuvwxynojmkMXltvxrysqwpnu";
      // The string is indexed by enumerator, one character for each of the 29 keys from keypad0 to
      // keypadBegin. A key added to that range needs its character at the same place. keypad5
      // picks 'u' and gives ESC O u.
      return bytesOf(std::string("\x1bO") +
                     finals[static_cast<std::size_t>(index(key) - index(K::keypad0))]);
    }
    const std::string prefix = (m & M::alt) ? "\x1b" : "";
    const std::uint32_t level = m + 1;
    // Enter is tested before the text so that it sends a carriage return whatever text the event
    // carries.
    if (key == K::keypadEnter) return bytesOf(prefix + '\r');
    if (event.text && !event.text->empty()) return bytesOf(prefix + *event.text);
    // With no text, the navigation keys behave like their main-keyboard counterparts, except that
    // application cursor mode is not applied. Digits and operators without text produce nothing.
    switch (key) {
    case K::keypadLeft:
      return legacyLetter('D', level, false);
    case K::keypadRight:
      return legacyLetter('C', level, false);
    case K::keypadUp:
      return legacyLetter('A', level, false);
    case K::keypadDown:
      return legacyLetter('B', level, false);
    case K::keypadHome:
      return legacyLetter('H', level, false);
    case K::keypadEnd:
      return legacyLetter('F', level, false);
    case K::keypadPageUp:
      return legacyTilde(5, level);
    case K::keypadPageDown:
      return legacyTilde(6, level);
    case K::keypadInsert:
      return legacyTilde(2, level);
    case K::keypadDelete:
      return legacyTilde(3, level);
    default:
      return std::nullopt;
    }
  }

  // n must lie between 1 and 12. F1 to F4 use the letters P to S, so F3 is R here, unlike in
  // formOf; from F5 on the numbered tilde form is used.
  std::optional<Bytes> legacyFunction(int n, std::uint32_t level) const {
    if (n <= 4) {
      const char letter = "PQRS"[n - 1];
      if (level == 1) return bytesOf(std::string("\x1bO") + letter);
      return bytesOf(csi() + "1;" + std::to_string(level) + letter);
    }
    constexpr std::array<std::uint32_t, 8> numbers{15, 17, 18, 19, 20, 21, 23, 24};
    return legacyTilde(numbers[static_cast<std::size_t>(n - 5)], level);
  }

  std::optional<Bytes> legacyFunctional(K key) {
    if (release || (m & beyondAltControlShift)) return std::nullopt;
    // Lock bits are removed from the member itself, so level and legacyKeypad both see the reduced
    // value. Without this, Caps Lock would turn a plain arrow key into a modified one. This is why
    // the method can't be const.
    m &= ~M::lockMask;
    const std::uint32_t level = m + 1;
    if (isKeypad(key)) return legacyKeypad(key);
    if (between(key, K::f1, K::f12)) return legacyFunction(index(key) - index(K::f1) + 1, level);
    // xterm numbers F13 and up as shifted and control-shifted F1 to F12.
    if (between(key, K::f13, K::f24)) return legacyFunction(index(key) - index(K::f13) + 1, 2);
    if (between(key, K::f25, K::f35)) return legacyFunction(index(key) - index(K::f25) + 1, 5);
    const KeyForm form = formOf(key);
    switch (key) {
    case K::escape:
    case K::enter:
    case K::tab:
    case K::backspace:
      return legacyTextless(key);
    case K::insert:
    case K::delete_:
    case K::pageUp:
    case K::pageDown:
      return legacyTilde(form.number, level);
    case K::up:
    case K::down:
    case K::left:
    case K::right:
    case K::home:
    case K::end:
      return legacyLetter(static_cast<char>(form.number), level, settings.applicationCursor);
    default:
      return std::nullopt;
    }
  }

  // Reached when all keys are to be reported, so Enter, Tab and plain letters get escape sequences
  // too.
  std::optional<Bytes> reportAll() const {
    if (std::holds_alternative<char32_t>(event.key))
      return uForm({.code = std::get<char32_t>(event.key),
                    .reportText = textAsCodepoints,
                    .alternates = alternatesAllowed(),
                    .text = event.text});
    if (!std::holds_alternative<K>(event.key)) return std::nullopt;
    const K key = std::get<K>(event.key);
    const KeyForm form = formOf(key);
    switch (form.form) {
    case Form::special:
      // Escape is kept from reporting text, whatever text the event carries.
      return uForm({.code = form.number,
                    .reportText = key != K::escape && textAsCodepoints,
                    .text = event.text});
    case Form::letter:
      return letterForm(form.number);
    case Form::tilde:
      return tildeForm(form.number);
    case Form::u:
      // The text is passed on only when it will be reported; otherwise uForm sees none and decides
      // on the base key from the code alone.
      return uForm({.code = form.number,
                    .reportText = textAsCodepoints,
                    .alternates = alternatesAllowed(),
                    .text = textAsCodepoints ? event.text : std::nullopt});
    }
    return std::nullopt;
  }

  std::optional<Bytes> legacyAndDisambiguate() {
    const bool d = (flags & (KittyFlags::disambiguate | KittyFlags::reportAllKeys)) != 0;
    if (std::holds_alternative<char32_t>(event.key)) {
      const char32_t s = std::get<char32_t>(event.key);
      // The legacy bytes are tried first and a refusal falls through to uForm, even with flags 0.
      // Control+Shift+c, with a modifier value of 5, is therefore sent as CSI 99;6u.
      if (!d && !eventTypeField)
        if (std::optional<Bytes> legacy = legacyText(s)) return legacy;
      return uForm({.code = s,
                    .keepLockBits = d || flags != 0,
                    .alternates = alternatesAllowed(),
                    .text = std::nullopt});
    }
    if (!std::holds_alternative<K>(event.key)) return std::nullopt;
    const K key = std::get<K>(event.key);
    // With no flags the xterm-style forms apply in full; the Kitty forms below start with the
    // first flag set.
    if (flags == 0) return legacyFunctional(key);
    const bool something = m != 0 || eventTypeField;
    const KeyForm form = formOf(key);
    switch (form.form) {
    case Form::special:
      // A lone ESC byte can't be told from the start of a sequence, so disambiguation changes
      // Escape at once. Enter, Tab and Backspace keep their plain bytes until a modifier or an
      // event type has to be reported.
      if (key == K::escape ? d : (d && something))
        return uForm({.code = form.number, .text = std::nullopt});
      return legacyTextless(key);
    case Form::letter: {
      if (d || something) return letterForm(form.number);
      // F3 is missing here because formOf gives it the tilde form. The range test relies on the
      // cursor keys, Home and End lying between up and end in the enum.
      const bool ss3 = key == K::f1 || key == K::f2 || key == K::f4 ||
                       (settings.applicationCursor && between(key, K::up, K::end));
      return bytesOf((ss3 ? std::string("\x1bO") : csi()) + static_cast<char>(form.number));
    }
    case Form::tilde:
      return tildeForm(form.number);
    case Form::u:
      return uForm({.code = form.number, .alternates = alternatesAllowed(), .text = std::nullopt});
    }
    return std::nullopt;
  }

  std::optional<Bytes> run() {
    const K* fkey = std::get_if<K>(&event.key);
    const bool functional = fkey != nullptr;
    const bool modifierKey = functional && isModifierKey(*fkey);

    // The filters run before any encoding, because the writers further down would produce bytes
    // for a release or a modifier key.
    if (release && !reportEvents) return std::nullopt;
    // Releases of these three keys are held back unless all keys are reported, since their presses
    // may have been sent as plain bytes.
    if (release && !allKeys && fkey &&
        (*fkey == K::enter || *fkey == K::tab || *fkey == K::backspace))
      return std::nullopt;
    // During composition, modifier keys get through if all keys are reported, and nothing else
    // does. Outside it, modifier keys need that same flag and other keys pass.
    if (event.composing ? !(modifierKey && allKeys) : (modifierKey && !allKeys))
      return std::nullopt;

    if (std::holds_alternative<std::monostate>(event.key)) {
      if (release || !event.text || event.text->empty()) return std::nullopt;
      // Text that arrives without a key but with, say, Alt held is encoded again as a key press.
      // The copy has a key and no text, so the second run can't come back to this branch.
      if (m & textSuppressing)
        if (std::optional<char32_t> s = singleScalar(event.text)) {
          KittyKeyEvent keyed = event;
          keyed.key = *s;
          keyed.text.reset();
          return encodeKey(keyed, settings);
        }
      if (!textAsCodepoints) return bytesOf(*event.text);
      // Code 0 says that no key belongs to the text: "a" is sent as CSI 0;;97u.
      return uForm({.code = 0, .reportText = true, .text = event.text});
    }

    if (event.text) {
      const std::optional<std::u32string> decoded = scalars(event.text);
      const bool plainText = !event.text->empty() && decoded &&
                             std::none_of(decoded->begin(), decoded->end(), isControl);
      // Here the text replaces the key's own effect: Enter sends the text without a carriage
      // return, and Backspace sends nothing. Text that holds a control, such as "\r", isn't plain
      // and takes the normal path.
      if (functional && (*fkey == K::enter || *fkey == K::backspace) && plainText) {
        if (*fkey == K::backspace || release) return std::nullopt;
        return bytesOf(*event.text);
      }
      if (allKeys) return reportAll();
      if (functional || event.text->empty()) return legacyAndDisambiguate();
      const bool repeat = event.eventType == KittyKeyboardEventType::repeatPress;
      // With Alt or Control held, the text alone would lose the modifier, or the fact that this is
      // a repeat, so the key is encoded instead when the flags ask for it.
      if ((m & (M::alt | M::ctrl)) &&
          ((flags & KittyFlags::disambiguate) || (reportEvents && repeat)))
        return legacyAndDisambiguate();
      // Text was typed by the press; sending it again on release would double it.
      if (release) return std::nullopt;
      return bytesOf(*event.text);
    }
    return allKeys ? reportAll() : legacyAndDisambiguate();
  }
};

} // namespace

// Caps Lock and Num Lock count as modifiers although they lie outside the range; Scroll Lock is
// not named here. run uses the answer to hold such keys back unless all keys are reported.
bool isModifierKey(KittyFunctionalKey key) {
  return between(key, K::leftShift, K::isoLevel5Shift) || key == K::capsLock || key == K::numLock;
}

std::optional<std::vector<std::uint8_t>> encodeKey(const KittyKeyEvent& event,
                                                   const KeyEncoderSettings& settings) {
  // A fresh Encoding for each call keeps the change that legacyFunctional makes to the modifiers
  // from reaching the next event.
  return Encoding{event, settings}.run();
}

} // namespace vantrel
