// The link matcher. It follows the pattern's backtracking order exactly, but each alternative
// is written out so that it decides in one pass: the runs that the pattern's look-aheads and
// repeated groups scan are computed once per text, right to left, and every search step then
// costs O(1) plus the length of the match it returns.
#include "Vantrel/control/links/ImplicitLinks.hpp"

#include "Vantrel/control/links/WordCharacter.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

namespace vantrel::links {

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

// Offsets are kept in 32 bits; a longer text is matched in its first 2^32 - 2 scalars only.
constexpr std::size_t maxRegion = none - 1;

// What the matching steps return when they do not match (they return positions otherwise).
constexpr std::size_t noMatch = std::numeric_limits<std::size_t>::max();

// Path characters besides word characters: - . ~ : / ? # @ ! $ & * + ; = %
[[nodiscard]] constexpr bool isPathPunctuation(char32_t c) noexcept {
  switch (c) {
  case U'-':
  case U'.':
  case U'~':
  case U':':
  case U'/':
  case U'?':
  case U'#':
  case U'@':
  case U'!':
  case U'$':
  case U'&':
  case U'*':
  case U'+':
  case U';':
  case U'=':
  case U'%':
    return true;
  default:
    return false;
  }
}

[[nodiscard]] bool isPathCharacter(char32_t c) noexcept {
  return isPathPunctuation(c) || isWordCharacter(c);
}

// URL characters are the path characters and ",".
[[nodiscard]] bool isUrlCharacter(char32_t c) noexcept {
  return c == U',' || isPathCharacter(c);
}

// A character no match can contain: matches are made of URL characters, brackets (groups and
// IPv6 hosts) and spaces (continued paths, trailing spaces). No match starts at one either.
[[nodiscard]] bool isBarrier(char32_t c) noexcept {
  switch (c) {
  case U'(':
  case U')':
  case U'[':
  case U']':
  case U' ':
    return false;
  default:
    return !isUrlCharacter(c);
  }
}

[[nodiscard]] constexpr bool isLineTerminator(char32_t c) noexcept {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

[[nodiscard]] constexpr bool isAsciiDigit(char32_t c) noexcept {
  return c >= U'0' && c <= U'9';
}

[[nodiscard]] constexpr bool isHexDigitOrColon(char32_t c) noexcept {
  return isAsciiDigit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') || c == U':';
}

[[nodiscard]] constexpr bool isVariableStart(char32_t c) noexcept {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_';
}

constexpr std::array<std::u32string_view, 15> urlSchemes = {
    U"https://", U"http://", U"mailto:",   U"ftp://",    U"file:",
    U"ssh:",     U"git://",  U"ssh://",    U"tel:",      U"magnet:",
    U"ipfs://",  U"ipns://", U"gemini://", U"gopher://", U"news:",
};

// Where each run that starts at a position ends, for the region [begin, end) of a text. The
// region must end at a barrier or at the end of the text, so no run crosses its end.
struct Runs {
  std::uint32_t pathEnd;       // end of the run of path characters
  std::uint32_t firstDot;      // first "." in that run, or none
  std::uint32_t lastSeparator; // last "/" or "." in that run, or none
  std::uint32_t wordEnd;       // end of the run of word characters
  std::uint32_t nameEnd;       // end of the run of word characters, "-" and "."
  std::uint32_t chainEnd;      // end of the longest chain of "name/" directory components
};
static_assert(sizeof(Runs) == 24);

class Matcher {
public:
  Matcher(std::u32string_view text, std::size_t begin, std::size_t end)
      : _text(text), _begin(begin), _end(std::min(end, begin + maxRegion)) {
    computeRuns();
  }

  // The first match that starts in [from, end of region).
  [[nodiscard]] std::optional<LinkSpan> find(std::size_t from) const {
    for (std::size_t s = from; s < _end; ++s) {
      if (!mayStartMatch(s)) continue;
      if (const std::size_t e = matchAt(s); e != noMatch) return LinkSpan{s, e};
    }
    return std::nullopt;
  }

private:
  std::u32string_view _text;
  std::size_t _begin;
  std::size_t _end;
  std::vector<Runs> _runs;

  [[nodiscard]] char32_t at(std::size_t i) const noexcept {
    return i < _text.size() ? _text[i] : 0;
  }
  [[nodiscard]] char32_t before(std::size_t i) const noexcept { return i > 0 ? _text[i - 1] : 0; }
  [[nodiscard]] bool wordBefore(std::size_t i) const noexcept {
    return i > 0 && isWordCharacter(_text[i - 1]);
  }

  [[nodiscard]] const Runs* runs(std::size_t i) const noexcept {
    return i < _end ? &_runs[i - _begin] : nullptr;
  }
  [[nodiscard]] std::size_t abs(std::uint32_t relative) const noexcept { return _begin + relative; }
  [[nodiscard]] std::size_t pathEnd(std::size_t i) const noexcept {
    return i < _end ? abs(runs(i)->pathEnd) : i;
  }
  [[nodiscard]] std::size_t wordEnd(std::size_t i) const noexcept {
    return i < _end ? abs(runs(i)->wordEnd) : i;
  }
  [[nodiscard]] std::size_t nameEnd(std::size_t i) const noexcept {
    return i < _end ? abs(runs(i)->nameEnd) : i;
  }
  [[nodiscard]] std::size_t chainEnd(std::size_t i) const noexcept {
    return i < _end ? abs(runs(i)->chainEnd) : i;
  }
  [[nodiscard]] bool hasDotInRun(std::size_t i) const noexcept {
    return i < _end && runs(i)->firstDot != none;
  }
  [[nodiscard]] std::size_t lastSeparator(std::size_t i) const noexcept {
    if (i >= _end || runs(i)->lastSeparator == none) return noMatch;
    return abs(runs(i)->lastSeparator);
  }

  void computeRuns() {
    const auto count = static_cast<std::uint32_t>(_end - _begin);
    _runs.resize(count + 1);
    _runs[count] = Runs{count, none, none, count, count, count};
    for (std::uint32_t i = count; i-- > 0;) {
      const char32_t c = _text[_begin + i];
      const Runs& next = _runs[i + 1];
      Runs& r = _runs[i];
      const bool word = isWordCharacter(c);
      const bool path = word || isPathPunctuation(c);
      const bool separator = c == U'/' || c == U'.';
      r.pathEnd = path ? next.pathEnd : i;
      r.firstDot = !path ? none : c == U'.' ? i : next.firstDot;
      r.lastSeparator = !path                        ? none
                        : next.lastSeparator != none ? next.lastSeparator
                        : separator                  ? i
                                                     : none;
      r.wordEnd = word ? next.wordEnd : i;
      r.nameEnd = (word || c == U'-' || c == U'.') ? next.nameEnd : i;
      r.chainEnd = i;
      if (word && r.nameEnd < count && _text[_begin + r.nameEnd] == U'/')
        r.chainEnd = _runs[r.nameEnd + 1].chainEnd;
    }
  }

  // "$" without multi-line mode: the end of the text, or before a line terminator (a CR LF
  // pair counting as one) that ends the text.
  [[nodiscard]] bool isEndAnchor(std::size_t t) const noexcept {
    const std::size_t n = _text.size();
    if (t >= n) return true;
    const char32_t c = _text[t];
    if (t + 1 == n) return isLineTerminator(c) && !(c == U'\n' && t > 0 && _text[t - 1] == U'\r');
    return t + 2 == n && c == U'\r' && _text[t + 1] == U'\n';
  }

  // Every alternative starts with a word character (schemes included) or one of . ~ / $.
  [[nodiscard]] bool mayStartMatch(std::size_t s) const noexcept {
    const char32_t c = _text[s];
    return c == U'.' || c == U'/' || c == U'~' || c == U'$' ||
           _runs[s - _begin].wordEnd != s - _begin;
  }

  [[nodiscard]] std::size_t matchAt(std::size_t s) const {
    if (const std::size_t e = matchUrl(s); e != noMatch) return e;
    if (const std::size_t e = matchMarkedPath(s); e != noMatch) return e;
    return matchRelativePath(s);
  }

  // Alternative 1. The scheme, then units; the match ends at the last unit end that does not
  // follow "," or ".". Where a unit could continue in two ways the pattern takes the first
  // that leads anywhere, and each first choice below always does: a bracket group after a URL
  // character, and the longest port after an IPv6 host (so a group right after a port's last
  // digit is not taken).
  [[nodiscard]] std::size_t matchUrl(std::size_t s) const {
    switch (_text[s]) {
    case U'f':
    case U'g':
    case U'h':
    case U'i':
    case U'm':
    case U'n':
    case U's':
    case U't':
      break;
    default:
      return noMatch;
    }
    for (const std::u32string_view scheme : urlSchemes) {
      if (_text.substr(s, scheme.size()) != scheme) continue;
      if (const std::size_t e = urlUnits(s + scheme.size()); e != noMatch) return e;
    }
    return noMatch;
  }

  [[nodiscard]] std::size_t urlUnits(std::size_t u) const {
    std::size_t best = noMatch;
    std::size_t p = u;
    while (true) {
      if (p > u && before(p) != U',' && before(p) != U'.') best = p;
      if (p >= _end) break;
      const char32_t c = _text[p];
      if (c == U'[') {
        const std::size_t host = ipv6HostEnd(p);
        if (host == noMatch) break;
        p = host;
        if (at(p) == U':' && isAsciiDigit(at(p + 1))) {
          p += 2;
          while (isAsciiDigit(at(p))) ++p;
        }
      } else if (isUrlCharacter(c)) {
        const std::size_t group = bracketGroupEnd(p + 1);
        p = group != noMatch ? group : p + 1;
      } else {
        break;
      }
    }
    return best;
  }

  // "[" hex digits and colons "]", starting at p; the position after "]".
  [[nodiscard]] std::size_t ipv6HostEnd(std::size_t p) const {
    std::size_t q = p + 1;
    while (q < _end && isHexDigitOrColon(_text[q])) ++q;
    if (q == p + 1 || at(q) != U']') return noMatch;
    return q + 1;
  }

  // "(" or "[", word characters, ")" or "]", starting at b; the position after the closer.
  [[nodiscard]] std::size_t bracketGroupEnd(std::size_t b) const {
    if (b >= _end || (_text[b] != U'(' && _text[b] != U'[')) return noMatch;
    const std::size_t w = wordEnd(b + 1);
    if (at(w) != U')' && at(w) != U']') return noMatch;
    return w + 1;
  }

  // Alternative 2. At most one start marker can match at a position (they differ in their
  // first two characters), and each matches in one way only.
  [[nodiscard]] std::size_t matchMarkedPath(std::size_t s) const {
    const char32_t c = _text[s];
    std::size_t body = noMatch;
    if (c == U'.') {
      if (at(s + 1) == U'.' && at(s + 2) == U'/') {
        body = s + 3;
      } else if (at(s + 1) == U'/') {
        body = s + 2;
      } else if (isWordCharacter(at(s + 1))) {
        const std::size_t n = nameEnd(s + 2);
        if (at(n) == U'/') body = n + 1;
      }
    } else if (c == U'~') {
      if (!wordBefore(s) && at(s + 1) == U'/') body = s + 2;
    } else if (c == U'/') {
      const char32_t b = before(s);
      if (!(s > 0 && (isWordCharacter(b) || b == U'~' || b == U'/')) && at(s + 1) != U'/')
        body = s + 1;
    } else if (c == U'$' || isWordCharacter(c)) {
      // Directory components, then "$", a variable name and "/". Fewer components never
      // help: the position would then be at a word character, not at "$".
      const std::size_t d = chainEnd(s);
      if (at(d) == U'$' && !wordBefore(d) && isVariableStart(at(d + 1))) {
        const std::size_t w = wordEnd(d + 2);
        if (at(w) == U'/') body = w + 1;
      }
    }
    if (body == noMatch) return noMatch;
    return pathBody(body, hasDotInRun(body));
  }

  // Alternative 3: a word character not after one, name characters, "/", and a path body; a
  // "." must occur in the run of path characters from the start.
  [[nodiscard]] std::size_t matchRelativePath(std::size_t s) const {
    if (!isWordCharacter(_text[s]) || wordBefore(s) || !hasDotInRun(s)) return noMatch;
    const std::size_t n = nameEnd(s + 1);
    if (at(n) != U'/') return noMatch;
    return pathBody(n + 1, true);
  }

  // The look-aheads before a continued segment: not a new URL (word characters and "://"), not a
  // new "/", "./" or "../" path, not "~/".
  [[nodiscard]] bool mayContinueAt(std::size_t x) const noexcept {
    const std::size_t w = wordEnd(x);
    if (w > x && at(w) == U':' && at(w + 1) == U'/' && at(w + 2) == U'/') return false;
    if (at(x) == U'/' || (at(x) == U'.' && at(x + 1) == U'/') ||
        (at(x) == U'.' && at(x + 1) == U'.' && at(x + 2) == U'/'))
      return false;
    return !(at(x) == U'~' && at(x + 1) == U'/');
  }

  // A run of path characters, then segments each introduced by one space: with `dotted`, each
  // segment runs to the last "/" or "." of its run (and only a segment that ends its run lets
  // another follow); otherwise each segment is a whole run less its trailing colons. The match
  // never ends with ":", and takes trailing spaces only when nothing else follows to the end.
  [[nodiscard]] std::size_t pathBody(std::size_t q, bool dotted) const {
    const std::size_t r = pathEnd(q);
    if (r == q) return noMatch;
    std::size_t e = r;
    if (_text[r - 1] == U':') {
      // Give back the trailing colons; what is left cannot be continued.
      while (e > q && _text[e - 1] == U':') --e;
      if (e == q) return noMatch;
      return e;
    }
    while (at(e) == U' ' && mayContinueAt(e + 1)) {
      const std::size_t x = e + 1;
      const std::size_t runEnd = pathEnd(x);
      std::size_t next = x;
      if (dotted) {
        const std::size_t separator = lastSeparator(x);
        if (separator == noMatch) break;
        next = separator + 1;
      } else {
        next = runEnd;
        while (next > x && _text[next - 1] == U':') --next;
        if (next == x) break;
      }
      e = next;
      if (next != runEnd) break;
    }
    if (at(e) == U' ') {
      std::size_t t = e;
      while (t < _end && _text[t] == U' ') ++t;
      if (isEndAnchor(t)) return t;
    }
    return e;
  }
};

// The stretch around `offset` bounded by barriers (exclusive) or the ends of the text.
[[nodiscard]] LinkSpan stretchAround(std::u32string_view text, std::size_t offset) {
  std::size_t start = offset;
  while (start > 0 && !isBarrier(text[start - 1])) --start;
  std::size_t end = offset;
  while (end < text.size() && !isBarrier(text[end])) ++end;
  return {start, end};
}

} // namespace

std::vector<LinkSpan> findImplicitLinks(std::u32string_view text) {
  std::vector<LinkSpan> matches;
  const Matcher matcher(text, 0, text.size());
  std::size_t from = 0;
  while (const auto match = matcher.find(from)) {
    matches.push_back(*match);
    from = match->end;
  }
  return matches;
}

std::optional<LinkSpan>
findImplicitLinkOverlapping(std::u32string_view text,
                            std::span<const std::uint32_t> characterStarts, LinkSpan characters,
                            const std::function<bool(const LinkSpan&)>& accept) {
  // With no character starts, every scalar is a character.
  const std::size_t characterCount = characterStarts.empty() ? text.size() : characterStarts.size();
  if (characters.start >= characters.end || characters.end > characterCount) return std::nullopt;
  const auto offsetOf = [&](std::size_t character) -> std::size_t {
    return characterStarts.empty() ? character : characterStarts[character];
  };
  // The character index at which a scalar offset starts a character, if it does.
  const auto characterAt = [&](std::size_t scalar) -> std::optional<std::size_t> {
    if (scalar == text.size()) return characterCount;
    if (characterStarts.empty()) return scalar;
    const auto it = std::lower_bound(characterStarts.begin(), characterStarts.end(), scalar);
    if (it == characterStarts.end() || *it != scalar) return std::nullopt;
    return static_cast<std::size_t>(it - characterStarts.begin());
  };
  const std::size_t first = characters.start;
  const std::size_t last = characters.end - 1;
  if (offsetOf(last) >= text.size()) return std::nullopt;
  if (first == last && isBarrier(text[offsetOf(first)])) return std::nullopt;
  // No match crosses a barrier, so matching from the barrier before the span to the one after
  // it finds the same matches there as matching the whole text.
  const std::size_t regionStart = stretchAround(text, offsetOf(first)).start;
  const std::size_t regionEnd = stretchAround(text, offsetOf(last)).end;
  const Matcher matcher(text, regionStart, regionEnd);
  std::size_t from = regionStart;
  while (const auto match = matcher.find(from)) {
    from = match->end;
    const auto lo = characterAt(match->start);
    const auto hi = characterAt(match->end);
    if (!lo || !hi) continue;
    if (*lo > last) break;
    if (*hi <= first) continue;
    // A match right after a "$" character is part of a shell variable.
    if (*lo > 0 && text[match->start - 1] == U'$' && offsetOf(*lo - 1) == match->start - 1)
      continue;
    const LinkSpan span{*lo, *hi};
    if (accept(span)) return span;
  }
  return std::nullopt;
}

std::optional<LinkSpan> implicitLinkAt(std::u32string_view text, std::size_t offset) {
  return findImplicitLinkOverlapping(text, {}, LinkSpan{offset, offset + 1},
                                     [](const LinkSpan&) { return true; });
}

std::optional<LinkSpan> implicitLinkAt(std::u32string_view text,
                                       std::span<const std::uint32_t> characterStarts,
                                       std::size_t character) {
  if (characterStarts.empty()) return std::nullopt;
  return findImplicitLinkOverlapping(text, characterStarts, LinkSpan{character, character + 1},
                                     [](const LinkSpan&) { return true; });
}

bool seamContainsImplicitLink(std::u32string_view upper, std::u32string_view lower) {
  if (upper.empty() || lower.empty()) return false;
  std::u32string joined;
  joined.reserve(upper.size() + lower.size());
  joined.append(upper);
  joined.append(lower);
  const std::size_t seam = upper.size();
  const Matcher matcher(joined, 0, joined.size());
  std::size_t from = 0;
  while (const auto match = matcher.find(from)) {
    if (match->start >= seam) break;
    from = match->end;
    if (match->end > seam && (match->start == 0 || joined[match->start - 1] != U'$')) return true;
  }
  return false;
}

bool isImplicitLinkSetCharacter(char32_t c) noexcept {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
  return std::u32string_view(U"-._~:/?#[]@!$&*+,;=%()").find(c) != std::u32string_view::npos;
}

bool containsCharacterOutsideLinkSet(std::u32string_view text) noexcept {
  return std::any_of(text.begin(), text.end(),
                     [](char32_t c) { return !isImplicitLinkSetCharacter(c); });
}

bool isUnicodeWhitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

} // namespace vantrel::links
