// ICU-backed implementation of the protocol's text rules.
#include "Ossel/protocol/TextUtil.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace ossel::text {

namespace {

// Decodes one scalar at `i`; returns a negative value for an ill-formed sequence and advances
// past its maximal invalid subpart.
UChar32 next(std::string_view s, std::size_t& i) {
  // `i` must be below s.size(), as U8_NEXT reads that byte unchecked. It moves at least one byte
  // even on bad input, so loops over it end.
  UChar32 c;
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Decodes the scalar that ends just before `i`.
UChar32 previous(std::string_view s, std::size_t& i) {
  // `i` must be above 0. It ends on the first byte of the scalar, and the 0 passed to U8_PREV
  // keeps it from reading before the text.
  UChar32 c;
  auto pos = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool isAsciiWithoutCR(std::string_view s) {
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and pass as
  // ASCII.
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') return false;
  return true;
}

// One character break iterator per thread: ICU iterators are not shareable.
icu::BreakIterator* characterIterator() {
  // Runs once per thread. A failure leaves null for the rest of that thread, so callers must
  // check; the pointer they get stays owned here.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) b.reset();
    return b;
  }();
  return it.get();
}

// Moves inward from both ends and returns a view into `s`. An ill-formed sequence stops the trim
// and is kept; a text of trimmed characters alone gives an empty view.
template <class Pred> std::string_view trim(std::string_view s, Pred isTrimmed) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t at = begin;
    UChar32 c = next(s, at);
    if (c < 0 || !isTrimmed(static_cast<char32_t>(c))) break;
    begin = at;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t at = end;
    UChar32 c = previous(s, at);
    if (c < 0 || !isTrimmed(static_cast<char32_t>(c))) break;
    end = at;
  }
  return s.substr(begin, end - begin);
}

} // namespace

std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  // The spare 8 bytes cover four replacements of a single bad byte, each growing the text by two:
  // "a", 0xFF, "b" goes from 3 bytes to 5.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    UChar32 c = next(bytes, i);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> repairUtf8IfPresent(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  return repairUtf8(*bytes);
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next(bytes, i) < 0) return false;
  }
  return true;
}

// `kept` points into `s`, which must outlive the result. Plain ASCII is cut by bytes, other text
// by ICU boundaries: "e", U+0301, "x" with limit 1 keeps 3 bytes, count 1, truncated.
GraphemeCut cutGraphemes(std::string_view s, std::size_t limit) {
  if (isAsciiWithoutCR(s)) {
    // Every ASCII character but CR (which joins a following LF) is a cluster of its own.
    if (s.size() <= limit) return {s, s.size(), false};
    return {s.substr(0, limit), limit, true};
  }
  icu::BreakIterator* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  // Opened as UTF-8, the text makes the iterator report byte offsets into `s`, so a boundary can
  // be used directly as a prefix length.
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (!it || U_FAILURE(status)) {
    utext_close(ut);
    // Without ICU data, fall back to code points so nothing is ever split mid-sequence.
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < limit) {
      next(s, i);
      ++n;
    }
    return {s.substr(0, i), n, i < s.size()};
  }
  // The iterator is reused by later calls on this thread, so each call must set its own text
  // first.
  it->setText(ut, status);
  std::size_t count = 0;
  int32_t end = 0;
  int32_t b = it->first();
  while (count < limit) {
    b = it->next();
    if (b == icu::BreakIterator::DONE) break;
    // `end` keeps the last real boundary, since `b` becomes DONE when the text runs out before the
    // limit.
    end = b;
    ++count;
  }
  bool more = static_cast<std::size_t>(end) < s.size();
  utext_close(ut);
  return {s.substr(0, static_cast<std::size_t>(end)), count, more};
}

std::size_t graphemeCount(std::string_view s) {
  // The largest size_t serves as a limit no text reaches.
  return cutGraphemes(s, static_cast<std::size_t>(-1)).count;
}

std::string truncated(std::string_view s, std::size_t limit) {
  return std::string(cutGraphemes(s, limit).kept);
}

bool isWhitespace(char32_t c) {
  // Unicode classes the tab as a control character, not a space separator, so it is tested by
  // itself.
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimWhitespace(std::string_view s) {
  return trim(s, isWhitespace);
}

std::string_view trimWhitespaceAndNewlines(std::string_view s) {
  return trim(s, isWhitespaceOrNewline);
}

// Ill-formed sequences count as part of a piece. In "a  b" the first space emits "a"; at the
// second `i` equals pieceStart, so nothing is emitted; "b" is added after the loop.
std::vector<std::string> splitOnWhitespaceAndNewlines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, pieceStart = 0;
  while (i < s.size()) {
    std::size_t at = i;
    UChar32 c = next(s, at);
    if (c >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(c))) {
      if (i > pieceStart) out.emplace_back(s.substr(pieceStart, i - pieceStart));
      pieceStart = at;
    }
    i = at;
  }
  if (s.size() > pieceStart) out.emplace_back(s.substr(pieceStart));
  return out;
}

// The order matters: fold case, decompose, drop marks, recompose. A capital E with acute becomes e
// with acute, then e plus U+0301, then plain e.
std::string foldForSearch(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  // Without the normalizers the result is only case-folded; marks and U+0111 stay.
  if (U_FAILURE(status)) {
    std::string out;
    u.toUTF8String(out);
    return out;
  }
  icu::UnicodeString decomposed = nfd->normalize(u, status);
  // Diacritics are the non-spacing marks that canonical decomposition splits off.
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // Steps over one or two UTF-16 units, so a surrogate pair is read as one character.
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
  }
  // Recomposing rejoins what decomposition split into parts other than marks, such as Hangul
  // syllables.
  icu::UnicodeString composed = nfc->normalize(bare, status);
  std::string out;
  (U_FAILURE(status) ? bare : composed).toUTF8String(out);
  // The stroke of U+0111 is not a combining mark, but searches treat it like one.
  std::string plain;
  plain.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 2, "\xC4\x91") == 0) {
      plain += 'd';
      ++i;
    } else {
      plain += out[i];
    }
  }
  return plain;
}

} // namespace ossel::text
