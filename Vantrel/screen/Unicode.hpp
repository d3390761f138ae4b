// Scalar lists and the UTF-8 conversions the screen model needs. Cell text is UTF-8 in
// std::string; grapheme clusters are lists of 32-bit scalar values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

using ScalarList = std::vector<uint32_t>;

// A Unicode scalar value: at most 0x10FFFF and not a surrogate.
constexpr bool isValidScalar(uint64_t value) {
  return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// Appends the UTF-8 form of a valid scalar (callers check validity first).
void appendUtf8(std::string& out, uint32_t scalar);

// The text of a list of valid scalars.
std::string utf8FromScalars(const ScalarList& scalars);

// The scalars of UTF-8 text; each malformed byte (including encoded surrogates) yields
// U+FFFD and clears *wellFormed when given.
ScalarList scalarsFromUtf8(std::string_view text, bool* wellFormed = nullptr);

} // namespace vantrel
