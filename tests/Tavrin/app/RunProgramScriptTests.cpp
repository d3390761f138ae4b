// scripts/run-program without a display, as `scripts/dev run` starts it on a fresh machine:
// a stand-in application in a build folder asks the session bus for the notification server
// (dunst, started by the bus on demand) and, on Ctrl-C, records whether the virtual display was
// still there when it was asked to quit.
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Wait.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using pellmoor::testing::waitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so polling the record before it exists just
// finds no "ready" yet.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A shell runs a trap only once its current foreground command has ended, so the loop sleeps in
// steps of 0.1 s.
constexpr const char* kStandIn = R"(#!/bin/sh
record=$RUN_PROGRAM_RECORD
if dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
    /org/freedesktop/Notifications org.freedesktop.Notifications.GetServerInformation \
    >/dev/null 2>>"$record.err"; then
  echo "notifications answered" >> "$record"
else
  echo "notifications failed" >> "$record"
fi
trap 'if xdotool getdisplaygeometry >/dev/null 2>&1; then echo "quit with the display" >> "$record"; else echo "quit without the display" >> "$record"; fi; exit 0' INT TERM
echo ready >> "$record"
while :; do sleep 0.1; done
)";

TEST(RunProgramScript, TheBusStartsInsideTheDisplayAndCtrlCQuitsTheApplicationFirst) {
  pellmoor::testing::TemporaryFolder folder;
  const fs::path app = folder / "build/Tavrin/app/pellmoor";
  fs::create_directories(app.parent_path());
  std::ofstream(app) << kStandIn;
  fs::permissions(app, fs::perms::owner_all);
  const fs::path record = folder / "record";

  std::vector<std::string> entries;
  // Entries that would lead to a display or bus of the surrounding session are left out:
  // "DISPLAY=:0" has the name "DISPLAY" and is dropped.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS" &&
        name != "XAUTHORITY")
      entries.push_back(text);
  }
  entries.push_back("RUN_PROGRAM_RECORD=" + record.string());
  std::vector<char*> envp;
  // These pointers lead into the strings of entries, which must not grow or change until the
  // spawn.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string script = PELLMOOR_RUN_PROGRAM, build = (folder / "build").string();
  char* argv[] = {script.data(), build.data(), nullptr};

  // In a process group of its own with default signal handling, as a terminal's foreground job.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) below
  // reaches what it started but not the test.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and a shell cannot trap one that was ignored when
  // it started.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (folder / "output").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  waitUntil([&] { return readFile(record).find("ready") != std::string::npos; });
  ASSERT_NE(readFile(record).find("ready"), std::string::npos) << readFile(folder / "output");

  ::kill(-pid, SIGINT); // Ctrl-C
  int status = 0;
  pid_t waited = 0;
  // With WNOHANG the result is 0 while the child runs, so waited is still 0 afterwards only if the
  // time ran out.
  waitUntil([&] { return (waited = ::waitpid(pid, &status, WNOHANG)) != 0; });
  if (waited == 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "run-program did not end after Ctrl-C";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(record), "notifications answered\nready\nquit with the display\n")
      << readFile(record.string() + ".err") << readFile(folder / "output");
}

} // namespace
