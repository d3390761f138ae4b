// Shared ground of the sheets' tests: a real git repository in a temporary folder and waiting
// on the manual run loop while real children and git threads work.
#pragma once

#include "Tavrin/sessions/GitSupport.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/Wait.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::sheets::testing {

using tavrin::testing::processLoop;

namespace fs = std::filesystem;

// Real children and git make a real clock needed.
using pellmoor::testing::runUntil;

inline std::string gitOutput(const fs::path& repo, const std::vector<std::string>& args) {
  GitConfiguration config;
  auto result = git::runGit(config, args, repo.string());
  return result.ok() ? result.value() : "git failed: " + result.error().description();
}

// A repository "webapp" with one commit of three files on "main".
inline fs::path makeRepository(const fs::path& parent, const std::string& name = "webapp") {
  const fs::path repo = parent / name;
  fs::create_directories(repo);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main"},
                                             {"config", "user.email", "test@example.com"},
                                             {"config", "user.name", "Test"}})
    gitOutput(repo, args);
  std::ofstream(repo / "tracked.txt") << "one\n";
  std::ofstream(repo / "gone.txt") << "bye\n";
  std::ofstream(repo / "old name.txt") << "moving\n";
  gitOutput(repo, {"add", "--", "."});
  gitOutput(repo, {"commit", "-q", "-m", "first"});
  return repo;
}

// Empty where the file is gone or unreadable.
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

} // namespace tavrin::sheets::testing
