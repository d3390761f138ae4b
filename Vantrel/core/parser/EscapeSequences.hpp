// The byte sequences a terminal sends to its child for special keys and bracketed paste.
// Cursor keys come in two forms; the view picks the App form while application cursor mode is
// set, the Normal form otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantrel::EscapeSequences {

using Bytes = std::span<const std::uint8_t>;

namespace detail {
// These arrays sit at namespace scope because cmdF holds spans into them, not copies. As inline
// constexpr objects they have static storage and one address across the program, so the spans stay
// valid.
inline constexpr std::uint8_t esc = 0x1B;
// F1 to F4 use the short ESC O form with a letter and carry no number. The introducer is the same
// as in the App cursor keys, but these have no second form.
inline constexpr std::array<std::uint8_t, 3> f1{esc, 'O', 'P'};
inline constexpr std::array<std::uint8_t, 3> f2{esc, 'O', 'Q'};
inline constexpr std::array<std::uint8_t, 3> f3{esc, 'O', 'R'};
inline constexpr std::array<std::uint8_t, 3> f4{esc, 'O', 'S'};
// From F5 on, the key is a decimal number written as ASCII digits between ESC [ and a tilde, so F5
// goes out as 1B 5B 31 35 7E.
inline constexpr std::array<std::uint8_t, 5> f5{esc, '[', '1', '5', '~'};
inline constexpr std::array<std::uint8_t, 5> f6{esc, '[', '1', '7', '~'};
inline constexpr std::array<std::uint8_t, 5> f7{esc, '[', '1', '8', '~'};
inline constexpr std::array<std::uint8_t, 5> f8{esc, '[', '1', '9', '~'};
inline constexpr std::array<std::uint8_t, 5> f9{esc, '[', '2', '0', '~'};
inline constexpr std::array<std::uint8_t, 5> f10{esc, '[', '2', '1', '~'};
inline constexpr std::array<std::uint8_t, 5> f11{esc, '[', '2', '3', '~'};
inline constexpr std::array<std::uint8_t, 5> f12{esc, '[', '2', '4', '~'};
} // namespace detail

// The stated array length must equal the number of bytes listed: a larger one still compiles, and
// the zero bytes it adds would become part of the sequence.
inline constexpr std::array<std::uint8_t, 1> cmdNewLine{0x0A};
inline constexpr std::array<std::uint8_t, 1> cmdRet{0x0D};
inline constexpr std::array<std::uint8_t, 1> cmdEsc{0x1B};
inline constexpr std::array<std::uint8_t, 1> cmdDel{0x7F};
// Not the same as cmdDel, which is the single byte 0x7F; this is a numbered sequence of the Insert
// and Page Up kind.
inline constexpr std::array<std::uint8_t, 4> cmdDelKey{0x1B, '[', '3', '~'};
// Each App and Normal pair differs only in its second byte, 'O' against '[', and both must keep
// the same final letter.
inline constexpr std::array<std::uint8_t, 3> moveUpApp{0x1B, 'O', 'A'};
inline constexpr std::array<std::uint8_t, 3> moveUpNormal{0x1B, '[', 'A'};
inline constexpr std::array<std::uint8_t, 3> moveDownApp{0x1B, 'O', 'B'};
inline constexpr std::array<std::uint8_t, 3> moveDownNormal{0x1B, '[', 'B'};
// Left is D and right is C, so the letters do not follow the order of these declarations.
inline constexpr std::array<std::uint8_t, 3> moveLeftApp{0x1B, 'O', 'D'};
inline constexpr std::array<std::uint8_t, 3> moveLeftNormal{0x1B, '[', 'D'};
inline constexpr std::array<std::uint8_t, 3> moveRightApp{0x1B, 'O', 'C'};
inline constexpr std::array<std::uint8_t, 3> moveRightNormal{0x1B, '[', 'C'};
inline constexpr std::array<std::uint8_t, 3> moveHomeApp{0x1B, 'O', 'H'};
inline constexpr std::array<std::uint8_t, 3> moveHomeNormal{0x1B, '[', 'H'};
inline constexpr std::array<std::uint8_t, 3> moveEndApp{0x1B, 'O', 'F'};
inline constexpr std::array<std::uint8_t, 3> moveEndNormal{0x1B, '[', 'F'};
inline constexpr std::array<std::uint8_t, 1> cmdTab{0x09};
inline constexpr std::array<std::uint8_t, 3> cmdBackTab{0x1B, '[', 'Z'};
inline constexpr std::array<std::uint8_t, 4> cmdPageUp{0x1B, '[', '5', '~'};
inline constexpr std::array<std::uint8_t, 4> cmdPageDown{0x1B, '[', '6', '~'};
inline constexpr std::array<std::uint8_t, 4> cmdInsert{0x1B, '[', '2', '~'};
// ESC before a letter is how a terminal sends Meta, so line editors with Emacs bindings read these
// as word back and word forward.
inline constexpr std::array<std::uint8_t, 2> emacsBack{0x1B, 'b'};
inline constexpr std::array<std::uint8_t, 2> emacsForward{0x1B, 'f'};
// The second parameter is 1 plus the modifier bits; Control is 4, which gives 5. There is no App
// form of these.
inline constexpr std::array<std::uint8_t, 6> controlLeft{0x1B, '[', '1', ';', '5', 'D'};
inline constexpr std::array<std::uint8_t, 6> controlRight{0x1B, '[', '1', ';', '5', 'C'};
// The start and end markers differ only in the fifth byte, '0' against '1'. Pasted text belongs
// between the two, so that the child can tell it from typing.
inline constexpr std::array<std::uint8_t, 6> bracketedPasteStart{0x1B, '[', '2', '0', '0', '~'};
inline constexpr std::array<std::uint8_t, 6> bracketedPasteEnd{0x1B, '[', '2', '0', '1', '~'};

// F1 to F12 (index 0 to 11). The numbering skips 16 and 22, as the VT220 keyboard did.
inline constexpr std::array<Bytes, 12> cmdF{
    Bytes(detail::f1), Bytes(detail::f2),  Bytes(detail::f3),  Bytes(detail::f4),
    Bytes(detail::f5), Bytes(detail::f6),  Bytes(detail::f7),  Bytes(detail::f8),
    Bytes(detail::f9), Bytes(detail::f10), Bytes(detail::f11), Bytes(detail::f12),
};

} // namespace vantrel::EscapeSequences
