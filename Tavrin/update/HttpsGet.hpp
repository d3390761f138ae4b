// One HTTPS GET over Boost.Beast, blocking the calling worker thread: connect, verify the peer
// with the shared TLS client settings, send the request and hand the body on in chunks. No
// redirect is followed; a 3xx is just a status.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/TlsClientContext.hpp"
#include "Tavrin/update/WebAddress.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::update {

struct HttpsGetRequest {
  WebAddress address;
  std::vector<std::pair<std::string, std::string>> headers;
  // Longest wait for any single step (connecting, the handshake, each read) before giving up.
  std::chrono::milliseconds idleTimeout{20000};
};

struct HttpsGetError {
  enum class Kind { connection, timedOut, protocol, stopped };
  Kind kind = Kind::connection;
  std::string description; // for logs and inside user texts

  bool operator==(const HttpsGetError&) const = default;
};

struct HttpsResponseHead {
  int status = 0;
  std::optional<std::uint64_t> contentLength;
};

// Returning false from either callback stops the transfer (`stopped`).
using HeadHandler = std::function<bool(const HttpsResponseHead&)>;
using BodyHandler = std::function<bool(std::string_view chunk)>;

// The status of a complete exchange. The body handler is called only once the head handler
// has accepted the head. `cancelled`, when given, is polled a few times a second.
ossel::Result<int, HttpsGetError> httpsGet(const ossel::TlsClientContext& tls,
                                           const HttpsGetRequest& request,
                                           const HeadHandler& onHead, const BodyHandler& onBody,
                                           const std::atomic<bool>* cancelled = nullptr);

} // namespace tavrin::update
