// SupportDirectory: the start-up checks on the support folder before anything lives in it. An
// existing folder must be a real folder (not a link) owned by this user; write access for
// group and others is taken away. When the folder cannot be used, a new private folder under
// the runtime folder (else the temporary folder) takes its place for the whole run.
#pragma once

#include "Tavrin/sessions/AppPaths.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::app {

struct SupportDirectoryProblem {
  enum class Kind { notADirectory, notOwned, createFailed, fallbackFailed };
  Kind kind = Kind::createFailed;
  int code = 0; // errno where one applies

  // The localized description the start-up message quotes.
  std::string description() const;
};

// Where the run keeps its files, and why it is not the usual folder when it is not.
struct PreparedPaths {
  AppPaths paths{AppPaths::Locations{}};
  std::optional<SupportDirectoryProblem> problem;
  // Whether the support folder is a throw-away folder made for this run.
  bool isFallback = false;
};

// Checks or creates the support folder of `paths`: an absent folder is created 0700; an
// existing one must pass lstat as a directory owned by the user, and loses group and other
// write bits (logged). Absent on success.
std::optional<SupportDirectoryProblem> checkSupportDirectory(const std::filesystem::path& folder);

// The checks above; on failure a new mkdtemp folder (0700) under $XDG_RUNTIME_DIR, else $TMPDIR,
// else /tmp, becomes the support folder (every other location is kept).
PreparedPaths prepareSupportDirectory(const AppPaths& paths);

// The same with the folders to make the fallback in, in order of preference.
PreparedPaths prepareSupportDirectory(const AppPaths& paths,
                                      const std::optional<std::string>& runtimeDirectory,
                                      const std::optional<std::string>& temporaryDirectory);

// AppPaths with another support folder; the files inside it follow.
AppPaths withSupportDirectory(const AppPaths& paths, const std::filesystem::path& folder);

} // namespace tavrin::app
