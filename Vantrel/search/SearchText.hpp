// UTF-8 and UTF-16 conversions for find (ICU), ill-formed input replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::search {

std::u16string utf16Of(std::string_view utf8);
std::string utf8Of(std::u16string_view utf16);

} // namespace vantrel::search
