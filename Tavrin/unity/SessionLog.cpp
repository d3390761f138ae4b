// Session log: each append opens, writes one line with O_APPEND and closes, so no handle stays
// open between events and a line never interleaves with another.
#include "Tavrin/unity/SessionLog.hpp"

#include "Ossel/protocol/WireDate.hpp"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

namespace tavrin {
namespace {

// Turns session events into text lines on disk. append stamps the time, passes the message through
// escape, rotates the file when the line would push it past the limit, then writes. escape decodes
// the UTF-8 one scalar at a time and uses needsEscape and appendHex for those that could break or
// disguise a line. Without a path, append does nothing.
bool needsEscape(UChar32 scalar) {
  const auto category = u_charType(scalar);
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || scalar == 0x2028 ||
         scalar == 0x2029;
}

void appendHex(std::string& out, UChar32 scalar) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(scalar));
  out.append("\\u{").append(digits).append("}");
}

} // namespace

std::string SessionLog::escape(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto length = static_cast<std::int32_t>(message.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 scalar = 0;
    U8_NEXT(bytes, offset, length, scalar);
    if (scalar < 0) {
      out.append("\xEF\xBF\xBD");
    } else if (needsEscape(scalar)) {
      appendHex(out, scalar);
    } else {
      out.append(message.substr(static_cast<std::size_t>(start),
                                static_cast<std::size_t>(offset - start)));
    }
  }
  return out;
}

void SessionLog::append(std::string_view message) const {
  append(message, std::chrono::system_clock::now());
}

void SessionLog::append(std::string_view message, std::chrono::system_clock::time_point now) const {
  if (!_path) {
    return;
  }
  const auto time = ossel::formatWireDate(std::chrono::floor<std::chrono::seconds>(now));
  std::string line = time.value_or("0000-00-00T00:00:00Z");
  line.append(" ").append(escape(message)).append("\n");

  struct stat status {};
  // The new line counts too: 1,048,500 bytes plus 80 is over 1,048,576 and rotates first. A failed
  // stat, as when there is no file yet, skips this and open creates the file.
  if (::stat(_path->c_str(), &status) == 0 &&
      static_cast<std::size_t>(status.st_size) + line.size() > rotationSize) {
    ::rename(_path->c_str(), (*_path + ".1").c_str());
  }
  const int fd = ::open(_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  std::size_t written = 0;
  while (written < line.size()) {
    // A short write goes on from the first unwritten byte.
    const ssize_t result = ::write(fd, line.data() + written, line.size() - written);
    if (result <= 0) {
      break;
    }
    written += static_cast<std::size_t>(result);
  }
  ::close(fd);
}

} // namespace tavrin
