// Whole-file replacement for the application's small state files: a complete new file takes
// the old one's place, so a reader never sees half a file and a failed write keeps the old one.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A file-system failure with the system's description of it.
struct FileError {
  std::string description;
  int code = 0; // errno
};

// Writes the bytes to a temporary file beside `path` (mode 0600), flushes it and renames it
// over `path`. The folder must exist.
std::optional<FileError> writeFileAtomically(const std::filesystem::path& path,
                                             std::string_view bytes);

// The whole content of a regular file, or the failure.
struct FileRead {
  std::optional<std::string> bytes;
  std::optional<FileError> error;
};
FileRead readWholeFile(const std::filesystem::path& path);

// Where an unreadable state file is kept aside ("<file>.unreadable-<UTC time>"), so the next
// save cannot overwrite what the user may want back.
std::filesystem::path
unreadableAsidePath(const std::filesystem::path& path,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace tavrin
