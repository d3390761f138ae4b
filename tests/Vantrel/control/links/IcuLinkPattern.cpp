// ICU side of the differential tests.
#include "IcuLinkPattern.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <unicode/uchar.h>
#include <unicode/uregex.h>
#include <unicode/utf16.h>

namespace vantrel::links::testing {

namespace {

// The pattern exactly as the product defines it, in ICU syntax.
constexpr const char* linkPattern =
    R"re((?:https?://|mailto:|ftp://|file:|ssh:|git://|ssh://|tel:|magnet:|ipfs://|ipns://|gemini://|gopher://|news:)(?:(?:\[[:0-9a-fA-F]+\](?::[0-9]+)?)|[\w\-.~:/?#@!$&*+,;=%](?:(?:[\(\[]\w*[\)\]]))?)+(?<![,.])|(?:\.\.\/|\.\/|(?<!\w)~\/|(?:[\w][\w\-.]*\/)*(?<!\w)\$[A-Za-z_]\w*\/|\.[\w][\w\-.]*\/|(?<![\w~\/])\/(?!\/))(?:(?=[\w\-.~:\/?#@!$&*+;=%]*\.)[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)(?!\.{0,2}\/)(?!~\/)[\w\-.~:\/?#@!$&*+;=%]*[\/.])*(?<!:)(?: +(?= *$))?|(?![\w\-.~:\/?#@!$&*+;=%]*\.)[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)(?!\.{0,2}\/)(?!~\/)[\w\-.~:\/?#@!$&*+;=%]+)*(?<!:)(?: +(?= *$))?)|(?=[\w\-.~:\/?#@!$&*+;=%]*\.)(?<!\w)[\w][\w\-.]*\/[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)(?!\.{0,2}\/)(?!~\/)[\w\-.~:\/?#@!$&*+;=%]*[\/.])*(?<!:)(?: +(?= *$))?)re";

// Lets unique_ptr call uregex_close on scope exit, also when a later check throws; a null handle
// is skipped.
struct RegexCloser {
  void operator()(URegularExpression* re) const { uregex_close(re); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

// Flags are 0, so matching is case-sensitive and "$" holds just at the end of the text or before
// one final line terminator.
Regex compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  // The handle gets its owner before the status is tested, so the throw below cannot leak it.
  Regex re(uregex_openC(pattern, 0, &parseError, &status));
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("uregex_openC: ") + u_errorName(status));
  return re;
}

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// UTF-16 text plus, for every code unit offset (and the end), the scalar offset.
struct Utf16Text {
  std::u16string units;
  std::vector<std::size_t> scalarAt;
};

// Builds units and offsets in step: U"a\U0001F600b" gives four units and scalarAt {0, 1, 1, 2, 3}.
Utf16Text toUtf16(std::u32string_view text) {
  Utf16Text out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t buf[2];
    std::size_t n = 0;
    // Writes one or two units and advances n without validating, so text must hold no value above
    // 0x10FFFF.
    U16_APPEND_UNSAFE(buf, n, text[i]);
    for (std::size_t k = 0; k < n; ++k) {
      out.units.push_back(buf[k]);
      out.scalarAt.push_back(i);
    }
  }
  // A match may end at the end of the text; its end offset is then units.size() and needs an entry
  // too.
  out.scalarAt.push_back(text.size());
  return out;
}

} // namespace

std::vector<LinkSpan> icuFindImplicitLinks(std::u32string_view text) {
  // Compiled once; each call searches with a clone, which has its own text and position.
  static const Regex pattern = compile(linkPattern);
  UErrorCode status = U_ZERO_ERROR;
  Regex re(uregex_clone(pattern.get(), &status));
  check(status, "uregex_clone");
  // ICU keeps a pointer to these units instead of copying them, so they must live as long as the
  // search runs.
  const Utf16Text utf16 = toUtf16(text);
  uregex_setText(re.get(), reinterpret_cast<const UChar*>(utf16.units.data()),
                 static_cast<std::int32_t>(utf16.units.size()), &status);
  check(status, "uregex_setText");
  std::vector<LinkSpan> matches;
  while (uregex_findNext(re.get(), &status)) {
    check(status, "uregex_findNext");
    const auto start = static_cast<std::size_t>(uregex_start(re.get(), 0, &status));
    const auto end = static_cast<std::size_t>(uregex_end(re.get(), 0, &status));
    check(status, "uregex_start/end");
    matches.push_back({utf16.scalarAt[start], utf16.scalarAt[end]});
  }
  // findNext returns false on failure as well as after the last match; this tells the two apart.
  check(status, "uregex_findNext");
  return matches;
}

std::vector<char32_t> icuWordCharacters() {
  std::u32string all;
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Adjacent high and low surrogates would be read as one supplementary character.
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  static const Regex word = compile(R"(\w)");
  UErrorCode status = U_ZERO_ERROR;
  Regex re(uregex_clone(word.get(), &status));
  check(status, "uregex_clone");
  const Utf16Text utf16 = toUtf16(all);
  uregex_setText(re.get(), reinterpret_cast<const UChar*>(utf16.units.data()),
                 static_cast<std::int32_t>(utf16.units.size()), &status);
  std::vector<char32_t> result;
  while (uregex_findNext(re.get(), &status)) {
    const auto start = static_cast<std::size_t>(uregex_start(re.get(), 0, &status));
    // Past the surrogate gap index and scalar differ: all[0xD800] is 0xE000, so the value is
    // looked up.
    result.push_back(all[utf16.scalarAt[start]]);
  }
  check(status, "uregex_findNext");
  return result;
}

// Surrogates have a category of their own and count as assigned here, so callers must leave them
// out themselves.
bool icuIsAssigned(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED;
}

} // namespace vantrel::links::testing
