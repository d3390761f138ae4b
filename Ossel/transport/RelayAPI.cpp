// Each request is one `Exchange` on the client's I/O thread: resolve, connect, TLS, write, read,
// under one timer for the whole request. Replies are read into records with nlohmann-json.
#include "Ossel/transport/RelayAPI.hpp"

#include "Ossel/transport/Url.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>
#include <thread>

namespace ossel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

constexpr std::string_view invalidText = "The relay sent an unexpected response.";

// Where requests go, worked out once from the base URL and then copied into each exchange.
struct Target {
  bool secure = true;
  std::string host; // without IPv6 brackets
  std::string hostHeader;
  std::string port;
};

// Only https and http are accepted, and a missing port becomes 443 or 80. A path in the base is
// not carried over, because the request paths start at /v1 themselves.
std::optional<Target> targetOf(const std::string& base) {
  auto url = Url::parse(base);
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) return std::nullopt;
  if (*url->scheme() != "https" && *url->scheme() != "http") return std::nullopt;
  Target t;
  t.secure = *url->scheme() == "https";
  t.host = *url->host();
  // The resolver wants a bare IPv6 address while the Host header needs the brackets, so only host
  // loses them.
  if (t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = url->port().value_or(t.secure ? "443" : "80");
  t.hostHeader = *url->host() + (url->port() ? ":" + *url->port() : std::string());
  return t;
}

using Outcome = Result<RelayAPI::Reply, RelayAPIFailure>;
using Done = std::function<void(Outcome)>;

// The category is taken from a sample error code; fail compares against it to tell HTTP parsing
// errors from transport errors.
const std::error_category& httpCategory() {
  return http::make_error_code(http::error::body_limit).category();
}

// One request and its reply over plain TCP or TLS.
template <class Stream> class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
public:
  // The trailing arguments build the stream: an executor alone for plain TCP, an executor and a
  // TLS context for the secure stream.
  template <class... Args>
  Exchange(asio::io_context& io, Target target, std::chrono::milliseconds timeout,
           std::size_t maxBody, http::request<http::string_body> request, Done done, Args&&... args)
      : _target(std::move(target)), _timeout(timeout), _resolver(io), _timer(io),
        _stream(std::forward<Args>(args)...), _request(std::move(request)), _done(std::move(done)) {
    // A body past the limit ends the read with an error of the HTTP category, which fail reports
    // as an invalid response.
    _parser.body_limit(maxBody);
  }

  // Starts the chain resolve, connect, secure, write, read. Each completion holds a shared pointer
  // to the exchange, which is all that keeps it alive, so it must be created by make_shared before
  // this is called.
  void run() {
    auto self = this->shared_from_this();
    // The timer is armed before the name lookup so that the lookup counts towards the time-out
    // too.
    _timer.expires_after(_timeout);
    _timer.async_wait([self](beast::error_code error) {
      // complete cancels the timer, and the cancelled wait arrives here with an error; there is
      // nothing left to stop then.
      if (error) return;
      // The flag is set before the cancel and the close, because those make the pending step fail
      // with an abort error that fail must report as a time-out.
      self->_timedOut = true;
      self->_resolver.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(self->_stream).socket().close(ignored);
    });
    _resolver.async_resolve(_target.host, _target.port,
                            [self](beast::error_code error, tcp::resolver::results_type found) {
                              if (error) return self->fail(error);
                              self->connect(found);
                            });
  }

private:
  void connect(const tcp::resolver::results_type& found) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(_stream).async_connect(
        found, [self](beast::error_code error, const tcp::endpoint&) {
          if (error) return self->fail(error);
          self->secure();
        });
  }

  void secure() {
    // The choice is made at compile time, since a plain tcp_stream has neither a TLS handle nor a
    // handshake to compile against.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      write();
    } else {
      // The session is set up for the host name before the handshake starts; a failure here ends
      // the request with invalid_argument and sends nothing.
      if (!TlsClientContext::prepareSession(_stream.native_handle(), _target.host))
        return fail(asio::error::make_error_code(asio::error::invalid_argument));
      _stream.async_handshake(asio::ssl::stream_base::client,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (error) return self->fail(error);
                                self->write();
                              });
    }
  }

  void write() {
    http::async_write(_stream, _request,
                      [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->fail(error);
                        self->read();
                      });
  }

  void read() {
    http::async_read(_stream, _buffer, _parser,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->fail(error);
                       auto& reply = self->_parser.get();
                       // Any status counts as a reply at this level, a 404 as much as a 200;
                       // reading sorts them out later.
                       self->complete(RelayAPI::Reply{static_cast<int>(reply.result_int()),
                                                      std::move(reply.body())});
                     });
  }

  void fail(beast::error_code error) {
    // The time-out is tested first because the error passed in is then only a side effect of
    // closing the socket.
    if (_timedOut)
      return complete(
          failure(RelayAPIFailure(std::error_code(beast::error_code(beast::error::timeout)))));
    // A reply that is not readable HTTP, or too large, is the relay's fault; a connection that
    // ends early stays a transport error.
    if (error.category() == httpCategory() && error != http::error::end_of_stream &&
        error != http::error::partial_message)
      return complete(failure(RelayAPIFailure(RelayAPIError::invalidResponse())));
    complete(failure(RelayAPIFailure(std::error_code(error))));
  }

  // The single way out for success and failure. The connection is closed and not reused, and the
  // handler is moved out before it is called, so a second call finds none and does nothing.
  void complete(Outcome outcome) {
    // The pending wait holds a reference to this exchange. Left running, it would keep the I/O
    // thread busy until the time-out, and the client's destructor would wait with it.
    _timer.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(_stream).socket().close(ignored);
    if (auto done = std::exchange(_done, nullptr)) done(std::move(outcome));
  }

  Target _target;
  std::chrono::milliseconds _timeout;
  tcp::resolver _resolver;
  asio::steady_timer _timer;
  Stream _stream;
  // The request, the buffer and the parser are members because the asynchronous operations work on
  // them by reference until their completions run.
  http::request<http::string_body> _request;
  beast::flat_buffer _buffer;
  http::response_parser<http::string_body> _parser;
  Done _done;
  bool _timedOut = false;
};

// Record readers: every key present with its JSON type; other keys ignored.
std::optional<std::string> stringAt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Parsing without exceptions gives a discarded value for bad JSON, so broken text and a non-object
// such as an array both come back as absent.
std::optional<Json> parseObject(const std::string& body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::optional<CreatedPair> readCreatedPair(const Json& j) {
  // The second value comes from the key macToken and fills the field desktopToken. The fields are
  // filled by position, so this order must follow the struct.
  auto a = stringAt(j, "pairId"), b = stringAt(j, "macToken"), c = stringAt(j, "pairingCode"),
       d = stringAt(j, "pairingCodeExpiresAt");
  if (!a || !b || !c || !d) return std::nullopt;
  return CreatedPair{*a, *b, *c, *d};
}

std::optional<PairingCode> readPairingCode(const Json& j) {
  auto a = stringAt(j, "pairingCode"), b = stringAt(j, "pairingCodeExpiresAt");
  if (!a || !b) return std::nullopt;
  return PairingCode{*a, *b};
}

std::optional<ClaimedDevice> readClaimedDevice(const Json& j) {
  auto a = stringAt(j, "deviceId"), b = stringAt(j, "deviceToken");
  if (!a || !b) return std::nullopt;
  return ClaimedDevice{*a, *b};
}

// One malformed entry rejects the whole list, so a caller does not mistake a partial list for the
// full one. An empty array is a valid answer and gives an empty vector.
std::optional<std::vector<RelayDevice>> readDevices(const Json& j) {
  auto list = j.find("devices");
  if (list == j.end() || !list->is_array()) return std::nullopt;
  std::vector<RelayDevice> out;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    auto id = stringAt(item, "deviceId"), name = stringAt(item, "deviceName");
    auto online = item.find("online");
    if (!id || !name || online == item.end() || !online->is_boolean()) return std::nullopt;
    out.push_back({*id, *name, online->get<bool>()});
  }
  return out;
}

// Prefers the relay's own code and message, and needs both. Otherwise the error is built from the
// status: a 502 with an HTML body gives the code http_502 and the message Bad Gateway.
RelayAPIError errorOf(const RelayAPI::Reply& reply) {
  if (auto j = parseObject(reply.body)) {
    auto inner = j->find("error");
    if (inner != j->end() && inner->is_object()) {
      auto code = stringAt(*inner, "code"), message = stringAt(*inner, "message");
      if (code && message) return RelayAPIError::Server{reply.status, *code, *message};
    }
  }
  return RelayAPIError::Server{
      reply.status, "http_" + std::to_string(reply.status),
      std::string(http::obsolete_reason(static_cast<http::status>(reply.status)))};
}

// Adapts a typed handler to the raw outcome that request delivers. Transport failures pass through
// unchanged, a status outside 200 to 299 becomes a server error, and a body the reader turns down
// becomes an invalid response.
template <class T, class Reader>
std::function<void(Outcome)> reading(Reader reader, RelayAPI::Handler<T> done) {
  return [reader, done = std::move(done)](Outcome outcome) {
    // Calling an empty std::function would throw on the I/O thread, so a caller that passes no
    // handler simply gets no answer.
    if (!done) return;
    if (!outcome) return done(failure(outcome.error()));
    const RelayAPI::Reply& reply = *outcome;
    if (reply.status < 200 || reply.status > 299)
      return done(failure(RelayAPIFailure(errorOf(reply))));
    std::optional<T> value;
    if constexpr (std::is_same_v<T, RelayAPIEmpty>) {
      (void)reader; // an empty reply has nothing to read
      // No body at all is accepted, and so is any well-formed JSON. A 200 that carries an HTML
      // page still fails as an invalid response.
      if (reply.body.empty() || Json::accept(reply.body)) value = RelayAPIEmpty{};
    } else if (auto j = parseObject(reply.body)) {
      value = reader(*j);
    }
    if (!value) return done(failure(RelayAPIFailure(RelayAPIError::invalidResponse())));
    done(std::move(*value));
  };
}

// Fills the reader parameter for calls with an empty reply; reading does not call it for that
// type.
constexpr auto noReader = [](const Json&) { return std::optional<RelayAPIEmpty>(); };

} // namespace

// The match is exact, so a different letter case gives no value. These are the same words toString
// writes into the push registration.
std::optional<PushEnvironment> pushEnvironmentFromString(std::string_view raw) {
  if (raw == "sandbox") return PushEnvironment::sandbox;
  if (raw == "production") return PushEnvironment::production;
  return std::nullopt;
}

std::string_view toString(PushEnvironment environment) {
  return environment == PushEnvironment::sandbox ? "sandbox" : "production";
}

std::string RelayAPIError::description() const {
  if (const auto* s = server()) return s->message;
  return std::string(invalidText);
}

std::string describe(const RelayAPIFailure& failure) {
  if (const auto* error = std::get_if<RelayAPIError>(&failure)) return error->description();
  return std::get<std::error_code>(failure).message();
}

struct RelayAPI::Impl {
  asio::io_context io;
  // Keeps io.run from returning while no request is pending; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::optional<Target> target;
  RelayAPIOptions options;
  std::thread thread;

  Impl(const std::string& base, RelayAPIOptions opts)
      : target(targetOf(base)), options(std::move(opts)) {
    // A TLS context is made only when the base is https and the caller gave none. request checks
    // again that there is one before it uses it.
    if (target && target->secure && !options.tls) options.tls = TlsClientContext::make();
    // The thread starts last, when the target and the options are final. They are not changed
    // afterwards, so request can read them from any thread without a lock.
    thread = std::thread([this] { io.run(); });
  }
};

RelayAPI::RelayAPI(std::string base, RelayAPIOptions options)
    : _base(std::move(base)), _impl(std::make_shared<Impl>(_base, std::move(options))) {}

// Releasing the guard lets run return once the exchanges in flight are done, and the join waits
// for that. Their handlers are therefore called before this returns, and it must not run inside
// such a handler, since a thread cannot join itself.
RelayAPI::~RelayAPI() {
  _impl->work.reset();
  _impl->thread.join();
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: a/b gives
// a%2Fb and é gives %C3%A9.
std::string RelayAPI::escapePathSegment(std::string_view segment) {
  static constexpr std::string_view kept = "!$&'()*+,-.:;=@_~";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // isalnum depends on the locale and may accept bytes above 0x7F; the second test keeps parts
    // of UTF-8 sequences out.
    if (std::isalnum(c) && c < 0x80)
      out += static_cast<char>(c);
    else if (kept.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else {
      out += '%';
      // The high four bits come first: a slash is 0x2F, so the digits are 2 and then F.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Builds the request on the caller's thread and hands it to the I/O thread, where the exchange is
// created and run.
void RelayAPI::request(std::string method, std::string path, std::optional<std::string> token,
                       std::optional<Body> body,
                       std::function<void(Result<Reply, RelayAPIFailure>)> done) {
  Impl& impl = *_impl;
  if (!impl.target || (impl.target->secure && !impl.options.tls)) {
    // Even this immediate failure is posted, so the handler runs on the I/O thread as for other
    // outcomes and not inside the caller's own call.
    asio::post(impl.io, [done = std::move(done)] {
      done(failure(RelayAPIFailure(RelayAPIError::invalidResponse())));
    });
    return;
  }
  http::request<http::string_body> request{http::string_to_verb(method), path, 11};
  request.set(http::field::host, impl.target->hostHeader);
  if (token) request.set(http::field::authorization, "Bearer " + *token);
  if (body) {
    Json j = Json::object();
    // A value that is absent is sent as an explicit JSON null, not left out: registerActivity
    // without a token sends {"token":null}.
    for (const auto& [key, value] : *body) j[key] = value ? Json(*value) : Json(nullptr);
    request.set(http::field::content_type, "application/json");
    // Text that is not valid UTF-8 gets replacement characters here; the default handler would
    // throw instead.
    request.body() = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  request.prepare_payload();

  // The plain reference to impl holds because the destructor joins the thread before impl goes
  // away. The lambda is mutable so that the request and the handler can be moved on.
  asio::post(impl.io, [&impl, request = std::move(request), done = std::move(done)]() mutable {
    if (!impl.target->secure) {
      std::make_shared<Exchange<beast::tcp_stream>>(impl.io, *impl.target, impl.options.timeout,
                                                    impl.options.maxBodySize, std::move(request),
                                                    std::move(done), impl.io.get_executor())
          ->run();
    } else {
      std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(
          impl.io, *impl.target, impl.options.timeout, impl.options.maxBodySize, std::move(request),
          std::move(done), impl.io.get_executor(), impl.options.tls->context())
          ->run();
    }
  });
}

// No bearer token is sent, as this call is the one that obtains it. The desktop name travels under
// the key macName.
void RelayAPI::createPair(std::string desktopName, Handler<CreatedPair> done) {
  request("POST", "/v1/pairs", std::nullopt, Body{{"macName", std::move(desktopName)}},
          reading<CreatedPair>(readCreatedPair, std::move(done)));
}

void RelayAPI::newPairingCode(std::string pairId, std::string desktopToken,
                              Handler<PairingCode> done) {
  request("POST", "/v1/pairs/" + escapePathSegment(pairId) + "/codes", std::move(desktopToken),
          std::nullopt, reading<PairingCode>(readPairingCode, std::move(done)));
}

// The phone has no token yet, so the pairing code in the body takes the place of bearer
// authentication.
void RelayAPI::claim(std::string pairId, std::string code, std::string deviceName,
                     Handler<ClaimedDevice> done) {
  request("POST", "/v1/pairs/" + escapePathSegment(pairId) + "/claim", std::nullopt,
          Body{{"pairingCode", std::move(code)}, {"deviceName", std::move(deviceName)}},
          reading<ClaimedDevice>(readClaimedDevice, std::move(done)));
}

void RelayAPI::devices(std::string pairId, std::string desktopToken,
                       Handler<std::vector<RelayDevice>> done) {
  request("GET", "/v1/pairs/" + escapePathSegment(pairId) + "/devices", std::move(desktopToken),
          std::nullopt, reading<std::vector<RelayDevice>>(readDevices, std::move(done)));
}

void RelayAPI::revoke(std::string pairId, std::string deviceId, std::string desktopToken,
                      Handler<RelayAPIEmpty> done) {
  request("DELETE",
          "/v1/pairs/" + escapePathSegment(pairId) + "/devices/" + escapePathSegment(deviceId),
          std::move(desktopToken), std::nullopt, reading<RelayAPIEmpty>(noReader, std::move(done)));
}

void RelayAPI::deletePair(std::string pairId, std::string desktopToken,
                          Handler<RelayAPIEmpty> done) {
  request("DELETE", "/v1/pairs/" + escapePathSegment(pairId), std::move(desktopToken), std::nullopt,
          reading<RelayAPIEmpty>(noReader, std::move(done)));
}

// The device token authenticates the phone and names it to the relay, hence the me in the path;
// the APNs token is only payload.
void RelayAPI::registerPush(std::string apnsToken, PushEnvironment environment,
                            std::string deviceToken, Handler<RelayAPIEmpty> done) {
  request("PUT", "/v1/devices/me/push", std::move(deviceToken),
          Body{{"apnsToken", std::move(apnsToken)},
               {"environment", std::string(toString(environment))}},
          reading<RelayAPIEmpty>(noReader, std::move(done)));
}

void RelayAPI::registerActivity(std::optional<std::string> token, std::string deviceToken,
                                Handler<RelayAPIEmpty> done) {
  request("PUT", "/v1/devices/me/activity", std::move(deviceToken),
          Body{{"token", std::move(token)}}, reading<RelayAPIEmpty>(noReader, std::move(done)));
}

} // namespace ossel
