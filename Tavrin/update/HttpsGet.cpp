// The exchange runs as a chain of asynchronous steps on a private io_context driven by the
// calling thread, because only asynchronous operations honour a per-step time limit.
#include "Tavrin/update/HttpsGet.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/version.hpp>
#include <deque>
#include <limits>
#include <memory>
#include <utility>

namespace tavrin::update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

class Exchange {
public:
  Exchange(const ossel::TlsClientContext& tls, const HttpsGetRequest& request,
           const HeadHandler& onHead, const BodyHandler& onBody)
      : _request(request), _onHead(onHead), _onBody(onBody), _resolver(_io),
        _stream(_io, tls.context()) {}

  ossel::Result<int, HttpsGetError> run(const StopTest& stopped) {
    std::string host = _request.address.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!ossel::TlsClientContext::prepareSession(_stream.native_handle(), _request.address.host))
      return fail({HttpsGetError::Kind::connection, "could not prepare TLS for the host"});
    const auto started = std::chrono::steady_clock::now();
    _deadline = started + _request.idleTimeout;
    if (_request.deadline.count() > 0) _overallDeadline = started + _request.deadline;
    // A head that trickles in counts against the floor too.
    _samples.emplace_back(started, 0);
    _resolver.async_resolve(host, std::to_string(_request.address.port),
                            [this](ErrorCode error, tcp::resolver::results_type results) {
                              onResolved(error, std::move(results));
                            });
    while (!_io.stopped()) {
      _io.run_for(std::chrono::milliseconds(100));
      if (_finished) break;
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::string> timedOut;
      if (now > _deadline && !_resolved)
        timedOut = "timed out";
      else if (_overallDeadline && now > *_overallDeadline)
        timedOut = "no complete answer within " + seconds(_request.deadline);
      else if (tooSlow(now))
        timedOut = "fewer than " + std::to_string(_request.slowBytes) + " bytes within " +
                   seconds(_request.slowWindow);
      if ((stopped && stopped()) || timedOut) {
        // Nothing runs on the context between run_for calls, so closing here is safe.
        if (!_error)
          _error = timedOut ? HttpsGetError{HttpsGetError::Kind::timedOut, *timedOut}
                            : HttpsGetError{HttpsGetError::Kind::stopped, "cancelled"};
        _resolver.cancel();
        ErrorCode ignored;
        beast::get_lowest_layer(_stream).socket().close(ignored);
        _io.run_for(std::chrono::milliseconds(500));
        break;
      }
    }
    if (_error) return ossel::failure(*_error);
    if (!_finished) return ossel::failure(HttpsGetError{HttpsGetError::Kind::stopped, "cancelled"});
    return _status;
  }

private:
  static std::string seconds(std::chrono::milliseconds span) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span).count();
    return whole > 0 ? std::to_string(whole) + " s" : std::to_string(span.count()) + " ms";
  }

  // The rate floor over a window that slides with each poll: the bytes of the last window are
  // what arrived since the newest sample at least a window old. A stall is caught one window
  // after it, however early in a window it came.
  bool tooSlow(std::chrono::steady_clock::time_point now) {
    if (_request.slowBytes == 0 || _samples.empty()) return false;
    _samples.emplace_back(now, _bodyBytes);
    while (_samples.size() > 1 && now - _samples[1].first >= _request.slowWindow)
      _samples.pop_front();
    if (now - _samples.front().first < _request.slowWindow) return false;
    return _bodyBytes - _samples.front().second < _request.slowBytes;
  }

  ossel::Failure<HttpsGetError> fail(HttpsGetError error) {
    return ossel::failure(std::move(error));
  }

  void finishWith(ErrorCode error, std::string_view step) {
    if (!_error) {
      auto kind = error == beast::error::timeout ? HttpsGetError::Kind::timedOut
                                                 : HttpsGetError::Kind::connection;
      std::string description =
          kind == HttpsGetError::Kind::timedOut ? std::string("timed out") : error.message();
      _error = HttpsGetError{kind, std::string(step) + ": " + description};
    }
    finish();
  }

  // The stream's timer would keep the context busy until the end of the current slice.
  void finish() {
    _finished = true;
    _io.stop();
  }

  void stop(std::string description) {
    _error = HttpsGetError{HttpsGetError::Kind::stopped, std::move(description)};
    finish();
  }

  void expire() { beast::get_lowest_layer(_stream).expires_after(_request.idleTimeout); }

  void onResolved(ErrorCode error, tcp::resolver::results_type results) {
    _resolved = true;
    if (error) return finishWith(error, "resolving the host");
    expire();
    beast::get_lowest_layer(_stream).async_connect(
        results, [this](ErrorCode error, const tcp::endpoint&) {
          if (error) return finishWith(error, "connecting");
          // The request goes out in one write; waiting to coalesce only adds a delay.
          ErrorCode ignored;
          beast::get_lowest_layer(_stream).socket().set_option(tcp::no_delay(true), ignored);
          expire();
          _stream.async_handshake(asio::ssl::stream_base::client,
                                  [this](ErrorCode error) { onHandshake(error); });
        });
  }

  void onHandshake(ErrorCode error) {
    if (error) return finishWith(error, "TLS handshake");
    _outgoing.method(http::verb::get);
    _outgoing.target(_request.address.target());
    _outgoing.version(11);
    bool defaultPort = _request.address.port == 443;
    _outgoing.set(http::field::host, defaultPort ? _request.address.host
                                                 : _request.address.host + ":" +
                                                       std::to_string(_request.address.port));
    _outgoing.set(http::field::user_agent, "Pellmoor");
    _outgoing.set(http::field::connection, "close");
    for (const auto& [name, value] : _request.headers) _outgoing.set(name, value);
    expire();
    http::async_write(_stream, _outgoing, [this](ErrorCode error, std::size_t) {
      if (error) return finishWith(error, "sending the request");
      _parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      expire();
      http::async_read_header(_stream, _buffer, _parser,
                              [this](ErrorCode error, std::size_t) { onHead(error); });
    });
  }

  void onHead(ErrorCode error) {
    if (error) return finishWith(error, "reading the response");
    // The parser's reads are as large as the room left in the buffer: once the head is taken,
    // that could be a few hundred bytes, one asynchronous round for each.
    _buffer.reserve(kReadBytes);
    const auto& head = _parser.get();
    _status = static_cast<int>(head.result_int());
    HttpsResponseHead seen{_status, std::nullopt};
    if (auto length = _parser.content_length()) seen.contentLength = *length;
    if (!_onHead(seen)) return stop("stopped after the response head");
    readBody();
  }

  // The body is handed on as it arrives, so a slow or stalled download still shows its
  // progress; a handler that writes gathers its own large blocks.
  void readBody() {
    if (_parser.is_done()) return finish();
    _parser.get().body().data = _chunk.get();
    _parser.get().body().size = kChunkBytes;
    expire();
    http::async_read_some(_stream, _buffer, _parser, [this](ErrorCode error, std::size_t) {
      if (error == http::error::need_buffer) error = {};
      const std::size_t filled = kChunkBytes - _parser.get().body().size;
      _bodyBytes += filled;
      if (filled > 0 && !_onBody(std::string_view(_chunk.get(), filled)))
        return stop("stopped while reading the body");
      if (error) return finishWith(error, "reading the body");
      readBody();
    });
  }

  const HttpsGetRequest& _request;
  const HeadHandler& _onHead;
  const BodyHandler& _onBody;
  asio::io_context _io;
  tcp::resolver _resolver;
  beast::ssl_stream<beast::tcp_stream> _stream;
  http::request<http::empty_body> _outgoing;
  beast::flat_buffer _buffer;
  http::response_parser<http::buffer_body> _parser;
  static constexpr std::size_t kChunkBytes = 256 * 1024;
  static constexpr std::size_t kReadBytes = 64 * 1024;   // beast's largest single read
  std::unique_ptr<char[]> _chunk{new char[kChunkBytes]}; // not zero-filled
  std::chrono::steady_clock::time_point _deadline;
  std::optional<std::chrono::steady_clock::time_point> _overallDeadline;
  // (time, body bytes so far) at each poll, from the newest one at least a window old.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> _samples;
  std::uint64_t _bodyBytes = 0;
  bool _resolved = false;
  bool _finished = false;
  int _status = 0;
  std::optional<HttpsGetError> _error;
};

} // namespace

ossel::Result<int, HttpsGetError> httpsGet(const ossel::TlsClientContext& tls,
                                           const HttpsGetRequest& request,
                                           const HeadHandler& onHead, const BodyHandler& onBody,
                                           const StopTest& stopped) {
  auto exchange = std::make_unique<Exchange>(tls, request, onHead, onBody);
  return exchange->run(stopped);
}

const ossel::TlsClientContext* LazyTlsContext::get() const {
  std::call_once(_made, [this] { _context = ossel::TlsClientContext::make(_options); });
  return _context ? &*_context : nullptr;
}

} // namespace tavrin::update
