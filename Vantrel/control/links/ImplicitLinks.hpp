// Implicit links: URLs and file paths recognised in plain text. One fixed pattern, written
// elsewhere as an ICU regular expression, is matched here by hand so that the engine needs no
// regular-expression library and every lookup runs in time linear in the text:
//
//   1. a URL: a scheme (https://, http://, mailto:, ftp://, file:, ssh:, git://, ssh://, tel:,
//      magnet:, ipfs://, ipns://, gemini://, gopher://, news:) and URL characters, bracketed
//      IPv6 hosts and (word) or [word] groups, never ending in "," or ".";
//   2. a path with a start marker ("../", "./", "~/", "$VAR/", ".dir/", a lone "/"), possibly
//      continued over single spaces;
//   3. a relative path "dir/rest" containing a ".".
//
// Text is a sequence of Unicode scalars. The results are exactly those of the pattern's
// leftmost-first search (look-arounds and Unicode \w included); the tests check that against
// ICU itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::links {

// A half-open range [start, end) of offsets into a text.
struct LinkSpan {
  std::size_t start = 0;
  std::size_t end = 0;

  [[nodiscard]] std::size_t size() const noexcept { return end - start; }
  friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};

// Every match of the link pattern, in order, as successive searches find them (non-overlapping,
// each search starting where the previous match ended). Offsets are scalar offsets.
[[nodiscard]] std::vector<LinkSpan> findImplicitLinks(std::u32string_view text);

// The link under one scalar of a text in which every scalar is one character: the first match
// that covers `offset` and does not follow a "$" (a match right after "$" is part of a shell
// variable, not a link). None when offset is outside the text. Only the stretch of text between
// the nearest characters that no link can contain is matched, so a lookup in a long line costs
// the length of that stretch.
[[nodiscard]] std::optional<LinkSpan> implicitLinkAt(std::u32string_view text, std::size_t offset);

// The same for a text whose characters may be several scalars each (grapheme clusters, one per
// terminal cell). characterStarts[i] is the scalar offset at which character i starts; it must
// start with 0 and increase strictly, and every offset must lie inside the text. Matches that
// begin or end inside a character are skipped. `character` and the result are character indexes.
[[nodiscard]] std::optional<LinkSpan> implicitLinkAt(std::u32string_view text,
                                                     std::span<const std::uint32_t> characterStarts,
                                                     std::size_t character);

// The general lookup behind both: the matches, in order, that overlap the span `characters`
// (character indexes; empty characterStarts means one character per scalar), lie on character
// boundaries and do not follow a "$" character. Each is passed to `accept` (in character
// indexes) until it returns true, and that one is returned; the search stops at the first
// match that starts after the span.
[[nodiscard]] std::optional<LinkSpan>
findImplicitLinkOverlapping(std::u32string_view text,
                            std::span<const std::uint32_t> characterStarts, LinkSpan characters,
                            const std::function<bool(const LinkSpan&)>& accept);

// The text-side test of whether a link crosses the seam between two rows: the texts are joined,
// and true when a match starts before the seam and ends after it (start < seam < end) and does
// not follow a "$". Callers pass at most a short stretch on each side of the seam.
[[nodiscard]] bool seamContainsImplicitLink(std::u32string_view upper, std::u32string_view lower);

// Columns of text taken on each side of a row seam for that test.
inline constexpr int implicitLinkSeamColumns = 96;

// A row broken by a hard line break joins the next only when its last non-blank column is at
// least the column count minus this margin (so ordinary short rows never join).
[[nodiscard]] constexpr int implicitLinkNearEdgeMargin(int columns) noexcept {
  return columns < 10 ? 2 : columns / 5;
}

// The 84 characters that may sit on both sides of a seam that a program broke with a hard line
// break: ASCII letters and digits and - . _ ~ : / ? # [ ] @ ! $ & * + , ; = % ( ).
[[nodiscard]] bool isImplicitLinkSetCharacter(char32_t c) noexcept;

// True when the text holds a scalar outside that set; false for an empty text.
[[nodiscard]] bool containsCharacterOutsideLinkSet(std::u32string_view text) noexcept;

// The Unicode White_Space property.
[[nodiscard]] bool isUnicodeWhitespace(char32_t c) noexcept;

} // namespace vantrel::links
