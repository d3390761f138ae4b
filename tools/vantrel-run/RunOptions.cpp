// Strict parsing: every number must be whole and in range, and exactly one of --feed or a
// program must be given.
#include "tools/vantrel-run/RunOptions.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel::run {

// Turns the argument list into a filled RunOptions or a message saying why it cannot.
// parseRunOptions walks the arguments once, left to right, and stops at the first error; its value
// lambda moves the same index, so an option and its value are consumed together. The number
// parsers report failure as an empty optional, which the walk turns into a message naming the
// option. The choice between file and program is checked after the walk.
const char* const runUsage =
    "usage: vantrel-run [--help] [--cols N] [--rows N] [--scrollback N] [--timeout SECONDS]\n"
    "                   [--include-scrollback] [--attributes] (--feed FILE | -- PROGRAM "
    "[ARGS...])\n"
    "\n"
    "Runs PROGRAM on a pseudo-terminal of N columns and rows (80x24) in a terminal with no view,\n"
    "or feeds FILE (- for standard input) to such a terminal, then prints the final screen, one\n"
    "line per row. Standard input is passed to PROGRAM as typed keys (a terminal is switched to\n"
    "raw mode meanwhile, so Ctrl-C reaches PROGRAM); the end of piped input is typed as the\n"
    "end-of-file character. The exit status is the program's, 128+N when signal N ended it,\n"
    "124 when the timeout passed (the screen is the one at that moment), 126 when PROGRAM\n"
    "cannot be executed, 127 when it is not found, 2 for an invalid command line.\n";

namespace {

std::optional<std::int64_t> parseWhole(const std::string& text, std::int64_t low,
                                       std::int64_t high) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so ptr != end refuses "80x"; a leading
  // plus sign or space, or a number too large for 64 bits, fails through ec. Both bounds are
  // inclusive.
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
    return std::nullopt;
  return value;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", so isfinite has to refuse them. The upper bound also keeps
  // main's conversion to clock ticks in range: 1e7 seconds is 1e16 nanoseconds, which fits in 64
  // bits.
  if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > 1e7)
    return std::nullopt;
  return value;
}

} // namespace

std::variant<RunOptions, std::string> parseRunOptions(const std::vector<std::string>& args) {
  RunOptions options;
  std::size_t i = 0;
  // The argument after the current one, consumed.
  auto value = [&]() -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    // Leaves i on the value, and the loop's own ++i then steps past it. The value is taken
    // whatever it looks like: "--cols --rows" fails with "--rows" as the invalid value.
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      options.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (options.program.empty()) return std::string("no program after --");
      break;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    }
    if (arg == "--include-scrollback") {
      options.includeScrollback = true;
    } else if (arg == "--attributes") {
      options.attributes = true;
    } else if (arg == "--cols" || arg == "--rows" || arg == "--scrollback") {
      const auto text = value();
      if (!text) return arg + " needs a value";
      const bool cols = arg == "--cols";
      const bool rows = arg == "--rows";
      // Columns run from 2 to 4096, rows from 1 to 4096 and scrollback from 0 to 10,000,000. A
      // repeated option overwrites the earlier value, unlike --feed.
      const auto number =
          parseWhole(*text, cols ? 2 : (rows ? 1 : 0), cols || rows ? 4096 : 10'000'000);
      if (!number) return "invalid value for " + arg + ": " + *text;
      (cols ? options.cols : rows ? options.rows : options.scrollback.emplace()) = *number;
    } else if (arg == "--timeout") {
      const auto text = value();
      if (!text) return arg + " needs a value";
      const auto seconds = parseSeconds(*text);
      if (!seconds) return "invalid value for --timeout: " + *text;
      options.timeoutSeconds = seconds;
    } else if (arg == "--feed") {
      const auto text = value();
      if (!text || text->empty()) return std::string("--feed needs a file");
      if (options.feedFile) return std::string("--feed given twice");
      options.feedFile = *text;
    } else {
      return "unknown argument: " + arg;
    }
  }
  if (options.feedFile && !options.program.empty())
    return std::string("give either --feed or a program, not both");
  // A "--" with nothing after it was refused in the walk, so an empty program here means no "--"
  // was given.
  if (!options.feedFile && options.program.empty())
    return std::string("give --feed FILE or -- PROGRAM");
  return options;
}

} // namespace vantrel::run
