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
#include <mutex>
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
  // Longest time for the whole exchange; zero for none. A server that trickles a byte now and
  // then passes every per-read limit, but not this one.
  std::chrono::milliseconds deadline{0};
  // Fewer body bytes than this within any `slowWindow`, a window sliding from the start (so a
  // head that never ends counts too), ends the exchange; zero for no such floor.
  std::uint64_t slowBytes = 0;
  std::chrono::milliseconds slowWindow{30000};
};

struct HttpsGetError {
  // `timedOut`: a step, the whole exchange or the transfer rate ran out of time.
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

// True once the exchange should stop; polled a few times a second.
using StopTest = std::function<bool()>;

// The status of a complete exchange. The body handler is called only once the head handler
// has accepted the head.
ossel::Result<int, HttpsGetError> httpsGet(const ossel::TlsClientContext& tls,
                                           const HttpsGetRequest& request,
                                           const HeadHandler& onHead, const BodyHandler& onBody,
                                           const StopTest& stopped = {});

// The trust store, read on first use rather than at start-up, where it cost tens of
// milliseconds before the window showed. Safe to ask for from any thread.
class LazyTlsContext {
public:
  explicit LazyTlsContext(ossel::TlsClientOptions options) : _options(std::move(options)) {}
  // Null when the context cannot be made.
  const ossel::TlsClientContext* get() const;

private:
  ossel::TlsClientOptions _options;
  mutable std::once_flag _made;
  mutable std::optional<ossel::TlsClientContext> _context;
};

} // namespace tavrin::update
