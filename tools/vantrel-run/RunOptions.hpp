// The command line of vantrel-run: terminal size, scrollback, timeout, what to print, and
// either a file to feed or a program to run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::run {

struct RunOptions {
  std::int64_t cols = 80;
  std::int64_t rows = 24;
  std::optional<std::int64_t> scrollback; // absent: the terminal's default
  std::optional<double> timeoutSeconds;
  bool includeScrollback = false;
  bool attributes = false;
  bool help = false;                   // --help: print the usage and stop
  std::optional<std::string> feedFile; // "-" for standard input
  std::vector<std::string> program;    // program and its arguments
};

// The parsed options, or the reason the command line is invalid.
std::variant<RunOptions, std::string> parseRunOptions(const std::vector<std::string>& args);

extern const char* const runUsage;

} // namespace vantrel::run
