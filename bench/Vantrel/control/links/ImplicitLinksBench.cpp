// Link matching over the texts that would hurt a backtracking engine most: long soft-wrapped
// lines of one character class, chains of path components, many continued parts, unclosed
// brackets. Each shape is timed for a full scan and for the lookup under a character in the
// middle (what a hover pays), and a few shapes run through ICU with the original pattern too.
#include "Vantrel/control/links/ImplicitLinks.hpp"

#include <benchmark/benchmark.h>
#include <functional>
#include <random>
#include <string>
#include <unicode/uregex.h>
#include <unicode/utf16.h>
#include <vector>

namespace {

using namespace vantrel::links;

// Appends whole units until the text is long enough, then cuts it to exactly `size`, possibly
// inside a unit: head "./a", unit " b" and size 6 grow to "./a b b" and end as "./a b ". A head
// longer than `size` is cut too. The unit must not be empty, or a short head would loop forever.
std::u32string repeat(std::u32string_view head, std::u32string_view unit, std::size_t size) {
  std::u32string text(head);
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

std::u32string randomSpecials(std::size_t size) {
  // The space stands twice, so it is drawn twice as often as the other characters and breaks the
  // text into more words.
  const std::u32string_view alphabet = U"ab9_-.~:/?#@!$&*+,;=%()[]  ";
  // The fixed seed gives the same text for the same size, so the three benchmarks of this shape
  // work on equal input.
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::u32string text(size, U' ');
  for (auto& c : text) c = alphabet[pick(random)];
  return text;
}

// `make` takes a length in characters and returns a text of exactly that length. `name` becomes
// the part of the benchmark name after the slash.
struct Shape {
  const char* name;
  std::function<std::u32string(std::size_t)> make;
};

const std::vector<Shape>& shapes() {
  // Built on the first call, which comes from the initialiser of `registered` before main runs. A
  // function-local static does not depend on the initialisation order of globals.
  static const std::vector<Shape> list{
      {"words", [](std::size_t n) { return repeat(U"", U"a", n); }},
      {"dotted_words", [](std::size_t n) { return repeat(U"", U".a", n); }},
      {"components", [](std::size_t n) { return repeat(U"", U"a/", n); }},
      {"long_url", [](std::size_t n) { return repeat(U"https://", U"a", n); }},
      {"url_commas", [](std::size_t n) { return repeat(U"", U"http://,.", n); }},
      {"plain_parts", [](std::size_t n) { return repeat(U"./a", U" b", n); }},
      {"dotted_parts", [](std::size_t n) { return repeat(U"./a.b", U" c/", n); }},
      {"spaces",
       [](std::size_t n) {
         std::u32string t = repeat(U"./a", U" ", n);
         // Ends the run of spaces with a letter, so the pattern's trailing-space part, which must
         // reach the end of the line, fails after trying the whole run. The size must not be zero,
         // since back() needs a character.
         t.back() = U'x';
         return t;
       }},
      {"brackets", [](std::size_t n) { return repeat(U"http://x", U"a(b[c", n); }},
      {"ipv6", [](std::size_t n) { return repeat(U"http://", U"[::1]:8", n); }},
      {"specials", randomSpecials},
      {"terminal_line",
       [](std::size_t n) {
         return repeat(
             U"", U"error: see https://example.com/docs/errors#E0425 in ./src/main.rs:42:7 ", n);
       }},
  };
  return list;
}

void findAll(benchmark::State& state, const Shape& shape) {
  const std::u32string text = shape.make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(findImplicitLinks(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void lookupMiddle(benchmark::State& state, const Shape& shape) {
  const std::u32string text = shape.make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(implicitLinkAt(text, text.size() / 2));
  // Each lookup is credited with the whole text, although it asks about one position, so its rate
  // can be set beside that of findAll.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Converting the text and compiling the pattern happen before the loop, so only matching is timed.
void icuFindAll(benchmark::State& state, const Shape& shape) {
  // Three alternatives, tried in order: a known scheme and its address, a path with a rooted or
  // dotted start such as "./" or "$HOME/", and a bare relative path. The last needs a dot ahead,
  // so "src/main.rs" matches and "src/main" does not.
  static constexpr const char* pattern =
      R"re((?:https?://|mailto:|ftp://|file:|ssh:|git://|ssh://|tel:|magnet:|ipfs://|ipns://|gemini://|gopher://|news:)(?:(?:\[[:0-9a-fA-F]+\](?::[0-9]+)?)|[\w\-.~:/?#@!$&*+,;=%](?:(?:[\(\[]\w*[\)\]]))?)+(?<![,.])|(?:\.\.\/|\.\/|(?<!\w)~\/|(?:[\w][\w\-.]*\/)*(?<!\w)\$[A-Za-z_]\w*\/|\.[\w][\w\-.]*\/|(?<![\w~\/])\/(?!\/))(?:(?=[\w\-.~:\/?#@!$&*+;=%]*\.)[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)(?!\.{0,2}\/)(?!~\/)[\w\-.~:\/?#@!$&*+;=%]*[\/.])*(?<!:)(?: +(?= *$))?|(?![\w\-.~:\/?#@!$&*+;=%]*\.)[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)(?!\.{0,2}\/)(?!~\/)[\w\-.~:\/?#@!$&*+;=%]+)*(?<!:)(?: +(?= *$))?)|(?=[\w\-.~:\/?#@!$&*+;=%]*\.)(?<!\w)[\w][\w\-.]*\/[\w\-.~:\/?#@!$&*+;=%]+(?:(?<!:) (?!\w+:\/\/)(?!\.{0,2}\/)(?!~\/)[\w\-.~:\/?#@!$&*+;=%]*[\/.])*(?<!:)(?: +(?= *$))?)re";
  const std::u32string text = shape.make(static_cast<std::size_t>(state.range(0)));
  std::u16string units;
  for (const char32_t c : text) {
    char16_t buf[2];
    std::size_t n = 0;
    // Writes one or two UTF-16 units and advances `n` by as many. It does not check the code
    // point, so a new shape must yield valid ones.
    U16_APPEND_UNSAFE(buf, n, c);
    units.append(buf, n);
  }
  // One status runs through all the calls. ICU functions do nothing once it holds a failure, so a
  // pattern that does not compile, or a match that hits ICU's stack limit, ends the counting loop
  // and is reported after the timing.
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  URegularExpression* re = uregex_openC(pattern, 0, &parseError, &status);
  for (auto _ : state) {
    // Setting the text also resets the matcher to the start; without it the second iteration would
    // find nothing more. ICU keeps the pointer rather than a copy, so `units` must stay unchanged
    // while the loop runs.
    uregex_setText(re, reinterpret_cast<const UChar*>(units.data()),
                   static_cast<std::int32_t>(units.size()), &status);
    int count = 0;
    while (uregex_findNext(re, &status)) ++count;
    benchmark::DoNotOptimize(count);
  }
  uregex_close(re);
  if (U_FAILURE(status)) state.SkipWithError(u_errorName(status));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Registration is a side effect of initialising this constant, so it is done before main looks for
// benchmarks. A shape added to the list gets its three benchmarks without further changes here.
const bool registered = [] {
  for (const Shape& shape : shapes()) {
    benchmark::RegisterBenchmark((std::string("findImplicitLinks/") + shape.name).c_str(), findAll,
                                 shape)
        ->Arg(80)
        ->Arg(50'000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("implicitLinkAt/") + shape.name).c_str(),
                                 lookupMiddle, shape)
        ->Arg(80)
        ->Arg(50'000)
        ->Unit(benchmark::kMicrosecond);
    // ICU stops at 2,000 characters where the others go to 50,000, as backtracking can grow much
    // faster than the text. Compare the engines at 80, the size they share.
    benchmark::RegisterBenchmark((std::string("icu/") + shape.name).c_str(), icuFindAll, shape)
        ->Arg(80)
        ->Arg(2'000)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

} // namespace

BENCHMARK_MAIN();
