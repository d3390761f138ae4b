// WorkspaceStore: reads and writes workspaces.json. Writes replace the file atomically; a file
// that cannot be read or decoded is moved aside (never overwritten) before anything is saved.
#pragma once

#include "Tavrin/sessions/Workspace.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

struct WorkspaceStoreError {
  enum class Kind : std::uint8_t {
    encodeFailed,       // the snapshot has no JSON form
    writeFailed,        // the temporary file could not be made, written or renamed
    unreadableFileKept, // an unreadable file could not be moved aside, so it is not replaced
  };
  Kind kind = Kind::writeFailed;
  int code = 0;       // errno of writeFailed
  std::string detail; // encodeFailed: the coding failure

  // User-facing text.
  std::string description() const;
};

class WorkspaceStore {
public:
  explicit WorkspaceStore(std::filesystem::path url);

  const std::filesystem::path& url() const { return _url; }

  // The decoded file; absent when there is none (nothing logged) or when it cannot be read or
  // decoded. Such a file is logged and renamed to "workspaces.json.unreadable-<UTC time>" with
  // `now` as the time; when the rename fails, later writes refuse to replace it.
  std::optional<WorkspaceSnapshot>
  load(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Encodes the snapshot and replaces the file in one step; absent on success. The file is
  // private to the user (0600).
  std::optional<WorkspaceStoreError> write(const WorkspaceSnapshot& snapshot) const;

  // The file name an unreadable file gets at `now`, e.g.
  // "workspaces.json.unreadable-20250301T093000Z".
  std::string unreadableName(std::chrono::system_clock::time_point now) const;

private:
  void moveAside(std::chrono::system_clock::time_point now);

  std::filesystem::path _url;
  bool _keepsUnreadableFile = false;
};

} // namespace tavrin
