// RelayAPI: the client of the relay's REST interface. This computer creates pairs, issues pairing
// codes, lists, revokes and deletes; the phone's three calls (claim, push and activity tokens)
// belong to the same contract. Every call is one HTTP/1.1 request with at most one JSON body,
// bearer authentication where the relay asks for it, no retry and no redirect: a 3xx is an
// error like any other status, so a token never travels to another host.
//
// Threads: the client owns one I/O thread; calls may be made from any thread, run at the same
// time, and each completes exactly once through its handler, called on the I/O thread.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/TlsClientContext.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace ossel {

struct CreatedPair {
  std::string pairId;
  std::string desktopToken;
  std::string pairingCode;
  std::string pairingCodeExpiresAt;
  bool operator==(const CreatedPair&) const = default;
};

struct PairingCode {
  std::string pairingCode;
  std::string pairingCodeExpiresAt;
  bool operator==(const PairingCode&) const = default;
};

struct ClaimedDevice {
  std::string deviceId;
  std::string deviceToken;
  bool operator==(const ClaimedDevice&) const = default;
};

struct RelayDevice {
  std::string deviceId;
  std::string deviceName;
  bool online = false;
  bool operator==(const RelayDevice&) const = default;
};

enum class PushEnvironment : std::uint8_t { sandbox, production };
std::optional<PushEnvironment> pushEnvironmentFromString(std::string_view raw);
std::string_view toString(PushEnvironment environment);

class RelayAPIError {
public:
  struct Server {
    int status = 0;
    std::string code;
    std::string message;
    bool operator==(const Server&) const = default;
  };
  struct InvalidResponse {
    bool operator==(const InvalidResponse&) const = default;
  };

  RelayAPIError(Server server) : _value(std::move(server)) {}
  RelayAPIError(InvalidResponse invalid) : _value(invalid) {}
  static RelayAPIError invalidResponse() { return RelayAPIError(InvalidResponse{}); }

  const Server* server() const { return std::get_if<Server>(&_value); }
  bool isInvalidResponse() const { return std::holds_alternative<InvalidResponse>(_value); }
  // The relay's message for `server`, "The relay sent an unexpected response." otherwise.
  std::string description() const;

  bool operator==(const RelayAPIError&) const = default;

private:
  std::variant<Server, InvalidResponse> _value;
};

// A call fails with the relay's answer or with the transport's own error (resolution, socket,
// TLS, time-out), which keeps its category.
using RelayAPIFailure = std::variant<RelayAPIError, std::error_code>;
std::string describe(const RelayAPIFailure& failure);

template <class T> using RelayAPIResult = Result<T, RelayAPIFailure>;
struct RelayAPIEmpty {
  bool operator==(const RelayAPIEmpty&) const = default;
};

struct RelayAPIOptions {
  // The TLS settings for https; absent means the system trust store alone.
  std::optional<TlsClientContext> tls;
  // For the whole request: connecting, sending and reading the reply.
  std::chrono::milliseconds timeout{15'000};
  // A larger reply body is an invalid response.
  std::size_t maxBodySize = 1 << 20;
};

class RelayAPI {
public:
  template <class T> using Handler = std::function<void(RelayAPIResult<T>)>;

  explicit RelayAPI(std::string base, RelayAPIOptions options = {});
  // Waits for the calls in flight to complete.
  ~RelayAPI();
  RelayAPI(const RelayAPI&) = delete;
  RelayAPI& operator=(const RelayAPI&) = delete;

  const std::string& base() const { return _base; }

  void createPair(std::string desktopName, Handler<CreatedPair> done);
  void newPairingCode(std::string pairId, std::string desktopToken, Handler<PairingCode> done);
  void claim(std::string pairId, std::string code, std::string deviceName,
             Handler<ClaimedDevice> done);
  void devices(std::string pairId, std::string desktopToken,
               Handler<std::vector<RelayDevice>> done);
  void revoke(std::string pairId, std::string deviceId, std::string desktopToken,
              Handler<RelayAPIEmpty> done);
  void deletePair(std::string pairId, std::string desktopToken, Handler<RelayAPIEmpty> done);
  void registerPush(std::string apnsToken, PushEnvironment environment, std::string deviceToken,
                    Handler<RelayAPIEmpty> done);
  void registerActivity(std::optional<std::string> token, std::string deviceToken,
                        Handler<RelayAPIEmpty> done);

  // Percent-encodes (as UTF-8) everything but A–Z a–z 0–9 and ! $ & ' ( ) * + , - . : ; = @ _ ~,
  // so a slash in an id cannot add a path level.
  static std::string escapePathSegment(std::string_view segment);

  // One request's outcome before it is read as a record: the status and body, or a failure.
  struct Reply {
    int status = 0;
    std::string body;
  };
  using Body = std::map<std::string, std::optional<std::string>>;

  struct Impl;

private:
  void request(std::string method, std::string path, std::optional<std::string> token,
               std::optional<Body> body, std::function<void(Result<Reply, RelayAPIFailure>)> done);

  std::string _base;
  std::shared_ptr<Impl> _impl;
};

} // namespace ossel
