// The hook tool run as an agent's hook runs it: `skerrit hook` with the request on its standard
// input, and the pane's session and the hook socket in its environment.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pellmoor::bench {

struct HookToolProcess {
  pid_t pid = -1;
  int output = -1; // the read end of its standard output
};

// Starts `program` and writes all of `input` to it.
inline HookToolProcess startHookTool(std::string program, const std::string& socketPath,
                                     const std::string& sessionId, const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string sessionVariable = "TERMINAL_SESSION_ID=" + sessionId;
  std::string socketVariable = "TERMINAL_HOOK_SOCKET=" + socketPath;
  char* envp[] = {sessionVariable.data(), socketVariable.data(), nullptr};
  char hook[] = "hook";
  char* argv[] = {program.data(), hook, nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp) != 0)
    throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return {pid, out[0]};
}

// Reads the tool's output to the end and waits for it to exit.
inline std::string finishHookTool(const HookToolProcess& tool) {
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(tool.output, buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(tool.output);
  int status;
  ::waitpid(tool.pid, &status, 0);
  return output;
}

} // namespace pellmoor::bench
