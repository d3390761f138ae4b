// The Unity Remote session log: one escaped line per event ("remote-desktop.log"), for the
// user to read; the application never reads it back.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class SessionLog {
public:
  // Past this size the file becomes "<name>.1" (one kept): any paired phone adds a line per
  // command, so the file must not grow without end.
  static constexpr std::size_t rotationSize = 1 << 20;

  explicit SessionLog(std::optional<std::string> path) : _path(std::move(path)) {}

  // Appends "<UTC time> <escaped message>\n"; every failure is silent and loses only this line.
  void append(std::string_view message) const;
  void append(std::string_view message, std::chrono::system_clock::time_point now) const;

  // Cc and Cf scalars (and the line and paragraph separators, where viewers break lines) as
  // "\u{hex}"; invalid UTF-8 bytes as U+FFFD. Everything else unchanged.
  static std::string escape(std::string_view message);

  const std::optional<std::string>& path() const { return _path; }

private:
  std::optional<std::string> _path;
};

} // namespace tavrin
