// The application's own journal lines as the diagnostics pane shows them. journalctl prints one
// JSON object per entry, newest first; each becomes one line (local time to the millisecond,
// subsystem:category, message) and reading stops once enough characters are kept. The text
// comes back in time order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tavrin::sheets::diagnostics {

// What the pane shows when there is nothing to show.
inline constexpr std::string_view noLogLines = "No log lines in the last 30 minutes.";

// User-perceived characters the log text keeps (its end).
inline constexpr std::size_t logCharacterLimit = 60'000;

// journalctl's arguments: this user's entries of the application's and the protocol library's
// subsystems in the last 30 minutes, as JSON, newest first; `file` reads one journal file only.
std::vector<std::string> journalArguments(uid_t uid,
                                          const std::optional<std::filesystem::path>& file);

// One entry's line; none for a line that is not a JSON object. Fields printed as byte arrays
// are decoded with replacement; control characters other than tab become "\u{hex}".
std::optional<std::string> journalLine(std::string_view json);

// Builds the log text from journalctl's output as it arrives.
class JournalText {
public:
  explicit JournalText(std::size_t limit = logCharacterLimit) : _limit(limit) {}

  // Takes more output; true once enough characters are kept (the rest need not be read).
  bool feed(std::string_view bytes);
  // Takes one shown line, newer than every line taken before.
  void add(std::string line);
  bool full() const { return _count >= _limit; }
  // The kept lines in time order, cut at the front to the limit; empty when nothing was kept.
  // An unfinished last line counts when the output ended without its line feed.
  std::string finish();

private:
  void take(std::string_view json);

  std::size_t _limit;
  std::size_t _count = 0; // characters of the kept lines and the line feeds between them
  std::string _partial;
  std::vector<std::string> _newestFirst;
};

// One line of the application's log file as shown (local time to the millisecond,
// subsystem:category, message); none for a line that does not start with its time or is older
// than `sinceMicroseconds`.
std::optional<std::string> fileLine(std::string_view line, std::int64_t sinceMicroseconds);

// The log text from the file's contents in time order (the rotated file's, then the file's),
// lines since the given time only, newest kept within the limit.
std::string logTextFromFile(std::string_view contents, std::int64_t sinceMicroseconds,
                            std::size_t limit = logCharacterLimit);

// The whole output at once.
std::string logTextFromJournal(std::string_view output, std::size_t limit = logCharacterLimit);

} // namespace tavrin::sheets::diagnostics
