// InstanceClient: how a second launch hands its request to the running instance over
// "instance.sock". It only connects: it never creates, binds, removes or writes any file.
#pragma once

#include "Ossel/protocol/Result.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace tavrin::app {

struct InstanceClientError {
  enum class Kind { noAnswer, pathTooLong, foreignServer, badAnswer };
  Kind kind = Kind::noAnswer;
  std::string description() const;
};

// Sends one request line and waits for the answer line, retrying the connection while the
// running instance is still starting; gives up after `timeout`. Returns the answer (without
// its line feed).
ossel::Result<std::string, InstanceClientError>
forwardInstanceRequest(const std::filesystem::path& socketPath, const std::string& requestLine,
                       std::chrono::milliseconds timeout);

} // namespace tavrin::app
