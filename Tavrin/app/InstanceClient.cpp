// InstanceClient: forwarding a request to the running instance.
#include "Tavrin/app/InstanceClient.hpp"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavrin::app {

namespace {

using Clock = std::chrono::steady_clock;

// Forwards one request line over a Unix socket and reads one answer line, using blocking calls on
// the caller's thread. forwardInstanceRequest() connects, checks who is listening, sends, then
// collects bytes up to the line feed. Its raw answer is meant for instanceRefusal(), which turns
// the JSON into either acceptance or a text to show. Descriptor closes the socket on each return
// and retry.
class Descriptor {
public:
  explicit Descriptor(int fd) : _fd(fd) {}
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return _fd; }

private:
  int _fd;
};

// Rounded up: a wait that gives up a fraction of a millisecond early would cut the timeout short.
int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

std::string InstanceClientError::description() const {
  switch (kind) {
  case Kind::noAnswer:
    return "Pellmoor is already running but did not answer.";
  case Kind::pathTooLong:
    return "The path of the instance socket is too long.";
  case Kind::foreignServer:
    return "The instance socket belongs to another user.";
  case Kind::badAnswer:
    return "The running Pellmoor sent an answer that could not be read.";
  case Kind::notRunning:
    return "Pellmoor is not running.";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "Pellmoor is already running but did not answer.";
}

// requestLine must not contain a line feed, because the line feed added here marks the end of the
// request.
ossel::Result<std::string, InstanceClientError>
forwardInstanceRequest(const std::filesystem::path& socketPath, const std::string& requestLine,
                       std::chrono::milliseconds timeout, bool waitForServer) {
  using Error = InstanceClientError;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // Equality is refused too, as the terminating null needs a byte: with Linux's 108-byte sun_path,
  // 107 characters fit and 108 do not.
  if (path.size() >= sizeof address.sun_path)
    return ossel::failure(Error{Error::Kind::pathTooLong});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // One deadline covers both the connection retries and the wait for the answer, so 400 ms of a
  // 1000 ms timeout spent connecting leaves about 600 ms for reading.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // A new socket for each attempt; the failed one is closed when `continue` leaves this scope.
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return ossel::failure(Error{Error::Kind::noAnswer});
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (!waitForServer) return ossel::failure(Error{Error::Kind::notRunning});
      // Not listening yet: the running instance is still starting.
      if (remainingMilliseconds(deadline) == 0) return ossel::failure(Error{Error::Kind::noAnswer});
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // Checked before anything is sent, so the request never reaches a process of another user.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        credentials.uid != ::geteuid()) {
      return ossel::failure(Error{Error::Kind::foreignServer});
    }
    const std::string line = requestLine + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
      // May take only part of the line, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
      // error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ossel::failure(Error{Error::Kind::noAnswer});
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char chunk[4096];
    while (true) {
      pollfd entry{socket.get(), POLLIN, 0};
      // The remaining time is computed again on each pass, so an answer arriving in small pieces
      // cannot extend the deadline.
      const int ready = ::poll(&entry, 1, remainingMilliseconds(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return ossel::failure(Error{Error::Kind::noAnswer});
      const ssize_t n = ::recv(socket.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed the connection before its line feed; the partial answer is
      // discarded.
      if (n <= 0) return ossel::failure(Error{Error::Kind::noAnswer});
      answer.append(chunk, static_cast<std::size_t>(n));
      if (auto newline = answer.find('\n'); newline != std::string::npos) {
        answer.resize(newline);
        return answer;
      }
      if (answer.size() > maxInstanceLineBytes)
        return ossel::failure(Error{Error::Kind::badAnswer});
    }
  }
}

// Parsing does not throw on malformed text but gives a value that is not an object. {"ok":true}
// yields nullopt, {"error":"busy"} yields "busy", {"ok":false} yields "refused" and [1] yields
// "unreadable answer".
std::optional<std::string> instanceRefusal(const std::string& answer) {
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_object() && parsed.value("ok", false)) return std::nullopt;
  if (!parsed.is_object()) return std::string("unreadable answer");
  auto error = parsed.find("error");
  if (error != parsed.end() && error->is_string()) return error->get<std::string>();
  return std::string("refused");
}

} // namespace tavrin::app
