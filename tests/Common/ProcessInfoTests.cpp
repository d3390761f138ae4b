// Reading another process from /proc, on a real child: its arguments as it was started (spaces
// and empty arguments kept), its place in the process tree, and what is left once it ends.
#include "Common/ProcessInfo.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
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
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  // posix_spawn returns once the child has let go of this process's memory, which is a moment
  // before the kernel has laid out its new arguments: until then they read as none.
  for (int tries = 0;
       tries < 5000 && pellmoor::processArguments(child) == std::vector<std::string>{}; ++tries)
    ::usleep(1000);

  EXPECT_EQ(pellmoor::processArguments(child), arguments);
  const auto status = pellmoor::processStatus(child);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->pid, child);
  EXPECT_EQ(status->parent, ::getpid());
  EXPECT_EQ(status->group, ::getpgrp());
  EXPECT_EQ(status->session, ::getsid(0));
  EXPECT_NE(status->state, 'Z');

  // Ended but not reaped: a zombie keeps its ids and loses its arguments.
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const auto zombie = pellmoor::processStatus(child);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->parent, ::getpid());
  EXPECT_EQ(pellmoor::processArguments(child), std::vector<std::string>{});

  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pellmoor::processStatus(child));
  EXPECT_FALSE(pellmoor::processArguments(child));
}

} // namespace
