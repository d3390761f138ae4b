// The small rotating log file the application keeps beside the journal, so its recent lines can
// be read where no journal runs. One line per record, the time first in UTC to the microsecond:
// "2026-12-13T19:10:05.123456Z pellmoor.relay [info] message field=value", private values
// redacted. The file is the user's alone (0600). Past the limit it becomes "<name>.1",
// replacing the older one, and a new file starts, so both stay under twice the limit.
#pragma once

#include "Log/Log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellmoor::log {

class LogFile {
public:
  static constexpr std::string_view fileName = "pellmoor.log";
  static constexpr std::size_t defaultLimit = 2 << 20;

  // None when the file cannot be opened (the folder is missing or not writable).
  static std::shared_ptr<LogFile> open(std::filesystem::path path,
                                       std::size_t limit = defaultLimit);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Safe from any thread; a failed write is dropped (there is nowhere to report it).
  void write(const Record& record);
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path previousPath() const;

  // A record's line without its line feed.
  static std::string line(const Record& record, std::chrono::system_clock::time_point time);
  // The time of a line in microseconds since 1970, and where the record's own text starts.
  struct Parsed {
    std::int64_t microseconds;
    std::string_view text; // "pellmoor.relay [info] message …"
  };
  static std::optional<Parsed> parse(std::string_view line);

private:
  LogFile(std::filesystem::path path, std::size_t limit, int fd, std::size_t size);
  bool reopen();

  std::mutex _mutex;
  std::filesystem::path _path;
  std::size_t _limit;
  int _fd;
  std::size_t _size;
};

// From now on every record also goes to `file`, after the sink in place (standard error when
// there is none).
void addLogFile(std::shared_ptr<LogFile> file);

} // namespace pellmoor::log
