// Where a test's application files live, and the main loop of tests whose panes run real
// children.
#pragma once

#include "Tavrin/sessions/AppPaths.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <filesystem>

namespace tavrin::testing {

// Every application folder inside `folder`, with /bin/sh as the login shell.
inline AppPaths pathsIn(const std::filesystem::path& folder) {
  AppPaths::Locations locations;
  locations.supportDirectory = folder;
  locations.cachesDirectory = folder / "caches";
  locations.uploadsDirectory = folder / "uploads";
  locations.worktreesDirectory = folder / "worktrees";
  locations.loginShell = "/bin/sh";
  return AppPaths(locations);
}

// The loop lives as long as the process: a pane's thread may still post its last report after
// its test ended, and must find a loop (the report finds its pane gone and does nothing).
inline vantrel::ManualRunLoop& processLoop() {
  static auto* loop = new vantrel::ManualRunLoop;
  return *loop;
}

} // namespace tavrin::testing
