/*
 * Converts text between UTF-8 and UTF-16 through ICU, putting U+FFFD where input is malformed and
 * returning an empty string when ICU reports a failure.
 */
#include "Vantrel/search/SearchText.hpp"

#include <unicode/ustring.h>

namespace vantrel::search {

std::u16string utf16Of(std::string_view utf8) {
  // One unit per byte is enough: a four-byte sequence becomes two units.
  std::u16string out(utf8.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, utf8.data(),
                       static_cast<std::int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string utf8Of(std::u16string_view utf16) {
  // A unit takes at most three bytes; a surrogate pair takes four for its two.
  std::string out(utf16.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &length, utf16.data(),
                     static_cast<std::int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

} // namespace vantrel::search
