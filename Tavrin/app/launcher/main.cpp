// pellmoor: the program the user runs. A request for the running instance (come forward, open
// folders) is handed over on the instance socket by this small program, which loads none of
// the application's libraries; only when no instance listens does the application itself
// (pellmoor-app beside it) take this process's place, with the same arguments.
#include "Tavrin/app/InstanceClient.hpp"
#include "Tavrin/commands/OpenFolders.hpp"
#include "Tavrin/sessions/AppPaths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace commands = tavrin::commands;
using tavrin::app::InstanceClientError;

constexpr std::chrono::milliseconds kForwardTimeout{5000};
constexpr const char* kApplicationName = "pellmoor-app";

// The request this launch hands over; absent when the application must answer it itself
// (help, version, paths of which none exists).
std::optional<std::string> forwardedRequest(const std::vector<std::string>& arguments) {
  if (commands::earlyRequest(arguments) != commands::EarlyRequest::none) return std::nullopt;
  std::error_code noFolder;
  const auto cwd = fs::current_path(noFolder);
  const auto open = commands::parseOpenArguments(arguments, cwd);
  if (open && !open->paths.empty() &&
      commands::missingPaths(open->paths).size() == open->paths.size())
    return std::nullopt;
  return open ? commands::encodeOpenRequest(*open) : nlohmann::json{{"request", "activate"}}.dump();
}

[[noreturn]] void runApplication(char** argv) {
  std::error_code error;
  const fs::path self = fs::canonical("/proc/self/exe", error);
  const fs::path application =
      (error ? fs::path(argv[0]).parent_path() : self.parent_path()) / kApplicationName;
  ::execv(application.c_str(), argv);
  std::fprintf(stderr, "pellmoor: cannot start %s: %s\n", application.c_str(),
               std::strerror(errno));
  std::_Exit(127);
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto request = forwardedRequest(arguments)) {
    const tavrin::AppPaths paths = tavrin::AppPaths::fromProcessEnvironment();
    const fs::path socket = paths.supportDirectory() / tavrin::app::instanceSocketFileName;
    auto answer = tavrin::app::forwardInstanceRequest(socket, *request, kForwardTimeout,
                                                      /*waitForServer=*/false);
    if (answer) {
      auto refusal = tavrin::app::instanceRefusal(*answer);
      if (!refusal) return 0;
      std::fprintf(stderr, "pellmoor: %s\n", refusal->c_str());
      return 1;
    }
    // No instance of ours listens there (nothing at all, a leftover socket, another user's, or
    // a path too long for a socket): the application starts and decides with its lock; an
    // instance still starting is found by it, as it waits for its socket. An instance that
    // took the connection but did not answer is its failure.
    const auto kind = answer.error().kind;
    if (kind == InstanceClientError::Kind::noAnswer ||
        kind == InstanceClientError::Kind::badAnswer) {
      std::fprintf(stderr, "pellmoor: %s\n", answer.error().description().c_str());
      return 1;
    }
  }
  runApplication(argv);
}
