// libFuzzer target: the first line of the input is a search term, the rest is output fed into
// a small terminal with a short scrollback; every kind of find and the match list run over it,
// with more output between finds. Nothing may crash or hang.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/search/SearchService.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  using search::SearchOptions;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view term = input.substr(0, std::min(newline, input.size()));
  const std::string_view output =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  TerminalOptions options;
  options.cols = 12;
  options.rows = 4;
  options.scrollback = 8;
  Terminal terminal(std::weak_ptr<TerminalDelegate>{}, options);
  search::SearchService search(terminal);
  const std::size_t half = output.size() / 2;
  terminal.feed(output.substr(0, half));
  for (int variant = 0; variant < 8; ++variant) {
    const SearchOptions searchOptions{(variant & 1) != 0, (variant & 2) != 0, (variant & 4) != 0};
    (void)search.findNext(term, searchOptions);
    (void)search.findPrevious(term, searchOptions);
    (void)search.engine().allMatches(term, searchOptions, 50);
    if (variant == 3) terminal.feed(output.substr(half));
  }
  return 0;
}
