// InstanceClient: how a second launch hands its request to the running instance over
// "instance.sock". It only connects: it never creates, binds, removes or writes any file.
// Standard library and POSIX only: the light launcher forwards with it without loading Qt.
#pragma once

#include "Ossel/protocol/Result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::app {

// The instance socket's name in the support folder, and the longest line either end sends.
inline constexpr const char* instanceSocketFileName = "instance.sock";
inline constexpr std::size_t maxInstanceLineBytes = 64 * 1024;

struct InstanceClientError {
  // notRunning: no connection could be made (only when the caller does not wait for one).
  enum class Kind { noAnswer, pathTooLong, foreignServer, badAnswer, notRunning };
  Kind kind = Kind::noAnswer;
  std::string description() const;
};

// Sends one request line and waits for the answer line, retrying the connection while the
// running instance is still starting (when `waitForServer`; else a failed connection is
// notRunning at once); gives up after `timeout`. Returns the answer (without its
// line feed).
ossel::Result<std::string, InstanceClientError>
forwardInstanceRequest(const std::filesystem::path& socketPath, const std::string& requestLine,
                       std::chrono::milliseconds timeout, bool waitForServer = true);

// What an answer says: absent when the instance took the request, else the text to show.
std::optional<std::string> instanceRefusal(const std::string& answer);

} // namespace tavrin::app
