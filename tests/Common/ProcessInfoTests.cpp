// Reading another process from /proc, on a real child: its arguments as it was started (spaces
// and empty arguments kept), its place in the process tree (alone and in the table of every
// process), and what is left once it ends.
#include "Common/ProcessInfo.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

TEST(ProcessInfo, ReadsALiveChildThenItsZombieThenNothing) {
  // "sleep; :" keeps the shell itself running instead of replacing itself with sleep.
  const std::vector<std::string> arguments = {"/bin/sh", "-c", "sleep 30; :", "name with space",
                                              ""};
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The shell's sleep outlives the shell this test kills: without its own output it does not
  // hold the test's output open, which CTest waits on until it ends.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, "/bin/sh", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  // posix_spawn returns once the child has let go of this process's memory, which is a moment
  // before the kernel has laid out its new arguments: until then they read as none.
  for (int tries = 0;
       tries < 5000 && pellmoor::processArguments(child) == std::vector<std::string>{}; ++tries)
    ::usleep(1000);

  // The whole table lists it as a single read does.
  const auto listed = [&]() -> std::optional<char> {
    for (const auto& process : pellmoor::allProcesses())
      if (process.pid == child) return process.state;
    return std::nullopt;
  };

  EXPECT_EQ(pellmoor::processArguments(child), arguments);
  const auto status = pellmoor::processStatus(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pid, child);
  EXPECT_EQ(status->parent, ::getpid());
  EXPECT_EQ(status->group, ::getpgrp());
  EXPECT_EQ(status->session, ::getsid(0));
  EXPECT_NE(status->state, 'Z');
  EXPECT_NE(listed().value_or('Z'), 'Z');
  EXPECT_GE(status->started, pellmoor::processStatus(::getpid())->started)
      << "the start time tells a process from an older one with the same id";

  // Ended but not reaped: a zombie keeps its ids and loses its arguments.
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto zombie = pellmoor::processStatus(child);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(listed(), 'Z');
  EXPECT_EQ(zombie->parent, ::getpid());
  EXPECT_EQ(zombie->started, status->started);
  EXPECT_EQ(pellmoor::processArguments(child), std::vector<std::string>{});

  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pellmoor::processStatus(child));
  EXPECT_FALSE(pellmoor::processArguments(child));
  EXPECT_FALSE(listed());
}

// The children of a process are those any of its threads started, a zombie among them until it
// is reaped; a process that is gone has none to list.
TEST(ProcessInfo, ListsTheChildrenOfEveryThread) {
  const auto startChild = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t fromMain = startChild();
  pid_t fromThread = -1;
  std::thread([&] { fromThread = startChild(); }).join();
  ASSERT_GT(fromMain, 0);
  ASSERT_GT(fromThread, 0);

  const auto children = pellmoor::childProcesses(::getpid());
  ASSERT_TRUE(children);
  EXPECT_THAT(*children, ::testing::IsSupersetOf({fromMain, fromThread}));

  ::kill(fromThread, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(fromThread), &info, WEXITED | WNOWAIT), 0);
  EXPECT_THAT(*pellmoor::childProcesses(::getpid()), ::testing::Contains(fromThread)) << "a zombie";
  ::waitpid(fromThread, nullptr, 0);
  EXPECT_THAT(*pellmoor::childProcesses(::getpid()),
              ::testing::Not(::testing::Contains(fromThread)));

  EXPECT_EQ(pellmoor::childProcesses(fromMain), std::vector<pid_t>{}) << "it started none";
  ::kill(fromMain, SIGKILL);
  ::waitpid(fromMain, nullptr, 0);
  EXPECT_FALSE(pellmoor::childProcesses(fromMain));
}

// A process that ends between the opening of its /proc file and the reading of it fails the
// read: that is "gone", never an exception. Reaped at a random moment under a reader that never
// stops, a few hundred children land in that window many times over.
TEST(ProcessInfo, AProcessEndingWhileItIsReadIsGone) {
  int thrown = 0;
  for (int child = 0; child < 300; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    std::atomic<bool> reaped = false;
    std::thread reader([&] {
      try {
        while (!reaped) {
          (void)pellmoor::processArguments(pid);
          (void)pellmoor::processStatus(pid);
        }
      } catch (...) {
        ++thrown;
      }
    });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    reaped = true;
    reader.join();
  }
  EXPECT_EQ(thrown, 0);
}

} // namespace
