// A fresh user for benchmarks of the real application binary: home, data, cache, config and
// runtime folders and a `bin` holding the test double of the agent as `claude`, first on PATH
// (login shells included), all in a temporary root that goes with the user. The display and session
// bus are inherited.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellmoor::bench {

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

struct BinaryUser {
  std::filesystem::path root;
  std::vector<std::string> environment;

  BinaryUser() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "pellmoor-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    for (const char* name : {"home", "data", "cache", "config", "runtime", "bin", "work"})
      fs::create_directories(root / name);
    fs::permissions(root / "runtime", fs::perms::owner_all);
    fs::create_symlink(PELLMOOR_FAKE_CLAUDE, root / "bin" / "claude");
    // The system profile of the panes' login shells may set PATH anew (it does for root): the
    // user's own profile puts `bin` first again, as a real user's does for an installed agent.
    std::ofstream(root / "home" / ".profile")
        << "PATH='" << (root / "bin").string() << "':\"$PATH\"; export PATH\n";
    const std::string path = (root / "bin").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    environment = {"HOME=" + (root / "home").string(),
                   "XDG_DATA_HOME=" + (root / "data").string(),
                   "XDG_CACHE_HOME=" + (root / "cache").string(),
                   "XDG_CONFIG_HOME=" + (root / "config").string(),
                   "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                   "PATH=" + path,
                   "SHELL=/bin/sh",
                   "FAKE_CLAUDE_WAIT=1"};
    for (const char* inherited : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* value = std::getenv(inherited))
        environment.push_back(std::string(inherited) + "=" + value);
  }
  ~BinaryUser() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  BinaryUser(const BinaryUser&) = delete;
  BinaryUser& operator=(const BinaryUser&) = delete;

  // The binary started with `arguments`, its standard error written to `log`.
  pid_t run(std::vector<std::string> arguments, const std::filesystem::path& log) {
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    arguments.insert(arguments.begin(), PELLMOOR_BINARY);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
};

} // namespace pellmoor::bench
