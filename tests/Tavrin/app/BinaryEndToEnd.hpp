// The real application binary run by a test: each test gets fresh home and XDG folders, a
// working folder and this runner as child subreaper, so nothing the application started may
// outlive it. Helpers send further command lines to the running instance and drive the X
// display with xdotool. Run inside dbus-run-session and scripts/with-display.
#pragma once

#include "AppTestSupport.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the application binary as a child process under a made-up user and examines its output,
// exit code and saved workspaces. The fixture prepares folders and environment, startInstance
// forks the long-lived instance and waits for its log to report the window, and send and xdotool
// run short processes to their end. Process collects standard output and error in a file that is
// read afresh whenever a test looks at it. On teardown the instance goes first, then its remaining
// descendants are awaited, killed if need be, and reaped.
inline std::string readFile(const fs::path& path) {
  // A file that does not exist yet reads as empty, so polling may begin before the child has
  // created its output.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // The search resumes one character after the last match, so overlaps count: "aa" is found twice
  // in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A fresh user under `root`: home and XDG folders made there, with this runner's display, bus
// and sanitizer options.
inline std::map<std::string, std::string> userEnvironment(const fs::path& root) {
  for (const char* name : {"home", "data", "cache", "config", "runtime"})
    fs::create_directory(root / name);
  ::chmod((root / "runtime").c_str(), 0700);
  // The environment starts empty instead of copying the runner's, so variables not named here do
  // not reach the application.
  std::map<std::string, std::string> env = {{"HOME", (root / "home").string()},
                                            {"XDG_DATA_HOME", (root / "data").string()},
                                            {"XDG_CACHE_HOME", (root / "cache").string()},
                                            {"XDG_CONFIG_HOME", (root / "config").string()},
                                            {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                                            {"SHELL", "/bin/sh"},
                                            {"LANG", "C.UTF-8"}};
  for (const char* inherited : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable the runner lacks is left out, which programs can tell from one set to an empty
    // string.
    if (const char* value = std::getenv(inherited)) env[inherited] = value;
  }
  return env;
}

// A process of ours with its own environment, folder and output file.
class Process {
public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& cwd, fs::path output)
      : _output(std::move(output)) {
    // The strings and pointer arrays are finished before the fork, because a child forked from a
    // program with threads should not allocate memory before exec.
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken once `entries` is complete; growing it later could move the strings and
    // leave them dangling.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    auto copy = argv;
    for (auto& arg : copy) args.push_back(arg.data());
    args.push_back(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
      // Opened before the change of folder, so a relative output path is resolved from the
      // runner's folder.
      const int out = ::open(_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      // Exit code 126 means the folder could not be entered, 127 that the program could not be
      // started. _exit avoids running the runner's own exit handlers in the child.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Process() {
    // Without a status the child has not been reaped, so its pid cannot have been reused and the
    // kill reaches the right process.
    if (_pid > 0 && !_status) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return _pid; }
  std::string output() const { return readFile(_output); }
  bool outputContains(const std::string& text) const {
    return output().find(text) != std::string::npos;
  }
  // True once the output holds the text at least this many times.
  bool waitFor(const std::string& text, std::size_t times = 1,
               std::chrono::milliseconds timeout = 60s) const {
    return waitUntil([&] { return count(output(), text) >= times; }, timeout);
  }
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = pellmoor::testing::patience) {
    // The result of the wait is ignored: after a timeout _status is still empty, which tells the
    // caller that the process runs on.
    waitUntil([&] { return poll(); }, timeout);
    return _status;
  }
  bool hasExited() { return poll(); }
  bool running() { return !poll(); }
  void signal(int number) { ::kill(_pid, number); }

private:
  bool poll() {
    // A child can be reaped only once, so the first status is kept and later calls answer from it.
    if (_status) return true;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) != _pid) return false;
    // An exit with 3 gives 3; an end by a signal gives -1, which no normal exit code can equal.
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  fs::path _output;
  pid_t _pid = -1;
  std::optional<int> _status;
};

class BinaryEndToEnd : public ::testing::Test {
protected:
  BinaryEndToEnd() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directory(root / "work");
    env = userEnvironment(root);
  }
  ~BinaryEndToEnd() override {
    // Kills the instance if it still runs. Its orphans then pass to this runner as subreaper,
    // where livingDescendants can find them.
    instance.reset();
    EXPECT_TRUE(waitUntil([] { return livingDescendants(::getpid()).empty(); }, 10s));
    // Leftovers have already failed the test above; killing them keeps them from disturbing the
    // next one.
    for (pid_t pid : livingDescendants(::getpid())) ::kill(pid, SIGKILL);
    // Reaps ended children without blocking, and stops when the rest still run or none are left.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  fs::path support() const { return root / "data" / "Pellmoor"; }
  fs::path work() const { return root / "work"; }

  void startInstance(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), PELLMOOR_BINARY);
    instance = std::make_unique<Process>(arguments, env, work(), root / "instance.log");
    // A failed ASSERT leaves only this helper, so the calling test goes on unless it checks for a
    // fatal failure.
    ASSERT_TRUE(waitUntil([&] { return instance->outputContains("main window exposed"); }))
        << instance->output();
  }
  void quitInstance() {
    instance->signal(SIGTERM);
    // Requires an orderly exit on SIGTERM: dying from the signal would give -1, and a timeout no
    // value.
    ASSERT_EQ(instance->waitForExit(), 0) << instance->output();
  }

  struct Sent {
    std::optional<int> code;
    std::string output;
  };
  Sent send(std::vector<std::string> arguments, const fs::path& cwd,
            std::map<std::string, std::string> environment = {}) {
    // An empty map stands for the fixture's environment, so a sender cannot be given a truly empty
    // one.
    if (environment.empty()) environment = env;
    arguments.insert(arguments.begin(), PELLMOOR_BINARY);
    // The counter gives each sender its own output file: sender1, sender2 and so on.
    Process sender(arguments, environment, cwd, root / ("sender" + std::to_string(++_senders)));
    Sent sent;
    sent.code = sender.waitForExit();
    sent.output = sender.output();
    return sent;
  }

  WorkspaceSnapshot saved() const {
    // A missing or undecodable file counts as an empty snapshot, so savedCount(0) also holds
    // before anything has been saved.
    if (!fs::exists(support() / "workspaces.json")) return {};
    auto decoded = ossel::wire::decode<WorkspaceSnapshot>(readFile(support() / "workspaces.json"));
    return decoded ? *decoded : WorkspaceSnapshot{};
  }
  // Waits until the saved file holds `count` workspaces.
  bool savedCount(std::size_t count) const {
    return waitUntil([&] { return saved().workspaces.size() == count; });
  }

  // Runs xdotool on this runner's display: what it printed, or none when it failed.
  std::optional<std::string> xdotool(std::vector<std::string> arguments) {
    // execve does not search PATH, so the full path is needed.
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    Process process(arguments, env, root, root / "xdotool.log");
    if (process.waitForExit() != 0) return std::nullopt;
    return process.output();
  }

  fs::path folderNamed(const std::string& name) {
    fs::create_directories(work() / name);
    return work() / name;
  }

  pellmoor::testing::TemporaryFolder folder;
  // Declared after `folder`, which initialises it. Members are destroyed in reverse order, so the
  // folder is removed last.
  fs::path root = folder.path();
  std::map<std::string, std::string> env;
  std::unique_ptr<Process> instance;

private:
  int _senders = 0;
};

} // namespace tavrin::app::testing
