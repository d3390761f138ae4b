// The link pattern run by ICU's regular-expression engine: the oracle the hand-written matcher
// is compared with.
#pragma once

#include "Vantrel/control/links/ImplicitLinks.hpp"

#include <string_view>
#include <vector>

namespace vantrel::links::testing {

// Every match of successive searches, as scalar offsets. Throws when ICU fails.
[[nodiscard]] std::vector<LinkSpan> icuFindImplicitLinks(std::u32string_view text);

// The scalars that ICU's \w matches, among all scalars (surrogates excluded).
[[nodiscard]] std::vector<char32_t> icuWordCharacters();

// True when the scalar is assigned in ICU's Unicode version.
[[nodiscard]] bool icuIsAssigned(char32_t c);

} // namespace vantrel::links::testing
