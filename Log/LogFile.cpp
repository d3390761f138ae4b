// Appends with O_APPEND under one mutex; the size is counted here, so rotation needs no stat.
#include "Log/LogFile.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellmoor::log {

namespace {

// Keeps a log file of bounded size: a record becomes one UTC-stamped line, appended under the
// mutex, and a line that would pass the limit first has the file renamed to its ".1" name and a
// new one opened. Opening sets the byte count that writing then carries on, and the parser reads
// back the stamp the formatter writes. Once added to the sink, a file gets its records after the
// sink that was there before.
int openFile(const std::filesystem::path& path, std::size_t& size) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  // A file left by an older run with wider permissions is narrowed.
  if ((info.st_mode & 0777) != 0600) (void)::fchmod(fd, 0600);
  size = static_cast<std::size_t>(info.st_size);
  return fd;
}

} // namespace

std::shared_ptr<LogFile> LogFile::open(std::filesystem::path path, std::size_t limit) {
  std::size_t size = 0;
  const int fd = openFile(path, size);
  if (fd < 0) return nullptr;
  return std::shared_ptr<LogFile>(new LogFile(std::move(path), limit, fd, size));
}

LogFile::LogFile(std::filesystem::path path, std::size_t limit, int fd, std::size_t size)
    : _path(std::move(path)), _limit(limit), _fd(fd), _size(size) {}

LogFile::~LogFile() {
  if (_fd >= 0) ::close(_fd);
}

std::filesystem::path LogFile::previousPath() const {
  auto previous = _path;
  previous += ".1";
  return previous;
}

bool LogFile::reopen() {
  if (_fd >= 0) ::close(_fd);
  // On failure `_fd` becomes -1, which makes the next `write` try to open again.
  _fd = openFile(_path, _size);
  return _fd >= 0;
}

void LogFile::write(const Record& record) {
  std::string text = line(record, std::chrono::system_clock::now());
  text.push_back('\n');
  std::lock_guard lock(_mutex);
  // An empty file is not rotated, so a line longer than the limit still goes in. With a limit of
  // 1000 and 950 bytes counted, 50 more fit and 51 rotate.
  if (_size > 0 && _size + text.size() > _limit) {
    ::rename(_path.c_str(), previousPath().c_str());
    if (!reopen()) return;
  }
  if (_fd < 0 && !reopen()) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Counts the bytes really written, so the size stays right after a write that stopped partway.
  _size += done;
}

std::string LogFile::line(const Record& record, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micro = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Division truncates toward zero, so a time before 1970 with a fraction needs one second less:
  // -1 microsecond gives second -1 and, below, fraction 999999.
  const auto seconds = static_cast<std::time_t>(micro / 1'000'000 - (micro % 1'000'000 < 0));
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char stamp[40];
  const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ ",
                              parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                              parts.tm_min, parts.tm_sec,
                              static_cast<int>(((micro % 1'000'000) + 1'000'000) % 1'000'000));
  return std::string(stamp, static_cast<std::size_t>(n)) + formatLine(record);
}

std::optional<LogFile::Parsed> LogFile::parse(std::string_view line) {
  // "YYYY-MM-DDTHH:MM:SS.uuuuuuZ " is 28 characters.
  if (line.size() < 28 || line[10] != 'T' || line[26] != 'Z' || line[27] != ' ')
    return std::nullopt;
  const std::string stamp(line.substr(0, 27));
  std::tm parts{};
  int micro = 0;
  int used = 0;
  // %n does not count towards the result, hence 7; `used` must then show that the stamp was
  // consumed up to its final Z, which shorter numbers would not reach.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &micro,
                  &used) != 7 ||
      used != 27)
    return std::nullopt;
  if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60 || micro < 0)
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const std::time_t seconds = ::timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return Parsed{static_cast<std::int64_t>(seconds) * 1'000'000 + micro, line.substr(28)};
}

void addLogFile(std::shared_ptr<LogFile> file) {
  if (!file) return;
  Sink previous = currentSink();
  // An empty `previous` stands for standard error. The lambda shares ownership of the file, so it
  // stays open as long as this sink lives.
  setSink([previous = std::move(previous), file = std::move(file)](const Record& record) {
    if (previous)
      previous(record);
    else
      standardErrorSink(record);
    file->write(record);
  });
}

} // namespace pellmoor::log
