// The connection loop as a chain of asio completions on the connection's own I/O thread:
// open (resolve, TCP, TLS, upgrade) → read until failure → pause → open again. Each attempt is
// one `Attempt`; a completion whose attempt is no longer current was abandoned and is ignored.
#include "Ossel/transport/RelayConnection.hpp"

#include "Log/Log.hpp"
#include "Ossel/transport/Url.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <utility>

namespace ossel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void logLine(pellmoor::log::Level level, std::string_view message) {
  pellmoor::log::write("ossel", "relay", level, message);
}

// The sender named in the start of a msg frame, "" when it names none.
std::string senderOf(const beast::flat_buffer& buffer) {
  // Scans the raw text instead of parsing it, because the message was cut off at the size limit
  // and is not complete JSON. A flat_buffer is contiguous, so one view covers it.
  const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  constexpr std::string_view key = "\"from\":\"";
  // Only the first 4096 bytes are searched, which bounds the work and avoids most matches inside a
  // payload. With "from":"abc" in that part the result is abc.
  const auto at = text.substr(0, 4096).find(key);
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  const auto end = text.find('"', start);
  // A name that is not closed or is longer than 128 bytes counts as no name, which keeps log lines
  // and remembered keys short.
  if (end == std::string_view::npos || end - start > 128) return {};
  return std::string(text.substr(start, end - start));
}

// One log line per sender and minute for skipped messages, so a sender repeating them cannot
// flood the log; the senders remembered are bounded too.
class OversizeLog {
public:
  // The number skipped unlogged since the sender's last line when a line is due, else none.
  std::optional<std::size_t> admit(std::string sender, std::chrono::steady_clock::time_point now) {
    // With 256 senders remembered, a new one first pushes out those whose minute has passed, along
    // with their unlogged counts. If that frees nothing it shares the entry (others), so the map
    // holds at most 257 entries.
    if (!_senders.contains(sender) && _senders.size() >= maxSenders) {
      std::erase_if(_senders, [&](const auto& e) { return now - e.second.at >= window; });
      if (_senders.size() >= maxSenders) sender = "(others)";
    }
    auto [entry, fresh] = _senders.try_emplace(sender, Entry{now, 0});
    if (fresh) return std::size_t(0);
    if (now - entry->second.at < window) {
      ++entry->second.unlogged;
      return std::nullopt;
    }
    // Hands back the old count and starts a new minute with a count of zero in one step.
    return std::exchange(entry->second, Entry{now, 0}).unlogged;
  }

private:
  static constexpr auto window = std::chrono::minutes(1);
  static constexpr std::size_t maxSenders = 256;
  struct Entry {
    std::chrono::steady_clock::time_point at; // of the last line
    std::size_t unlogged;
  };
  std::map<std::string, Entry> _senders;
};

class LinkCategory : public std::error_category {
public:
  const char* name() const noexcept override { return "relay link"; }
  std::string message(int value) const override {
    switch (static_cast<RelayLinkError>(value)) {
    case RelayLinkError::notConnected:
      return "not connected to the relay";
    case RelayLinkError::closed:
      return "the relay socket closed";
    }
    return "relay link error";
  }
};

struct Endpoint {
  bool secure = true;
  std::string host;       // without IPv6 brackets
  std::string hostHeader; // as written in the URL, with the port when one was given
  std::string port;
  std::string target; // path and query
};

// Gives nothing for a URL without a scheme or a host; connect then fails each attempt with
// invalid_argument. Every scheme but ws is treated as secure.
std::optional<Endpoint> endpointOf(const std::string& socketUrl) {
  auto url = Url::parse(socketUrl);
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) return std::nullopt;
  Endpoint e;
  e.secure = *url->scheme() != "ws";
  e.host = *url->host();
  // The resolver needs the bare IPv6 address, while the Host header below keeps the brackets.
  if (e.host.front() == '[') e.host = e.host.substr(1, e.host.size() - 2);
  e.port = url->port().value_or(e.secure ? "443" : "80");
  e.hostHeader = *url->host() + (url->port() ? ":" + *url->port() : std::string());
  // The target is everything after the authority, less any fragment.
  std::string_view rest = url->text();
  // Skips the scheme and the three characters after it, so wss drops six characters and leaves the
  // authority in front.
  rest.remove_prefix(url->scheme()->size() + 3);
  auto pathAt = rest.find_first_of("/?#");
  rest = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  e.target = std::string(rest.substr(0, rest.find('#')));
  // A request target has to start with a slash: an empty one becomes / and ?a=1 becomes /?a=1.
  if (e.target.empty() || e.target.front() != '/') e.target = "/" + e.target;
  return e;
}

struct SocketSettings {
  std::optional<TlsClientContext> tls;
  std::chrono::milliseconds handshakeTimeout;
  std::chrono::milliseconds idleTimeout;
  std::size_t maxMessageSize;
};

// One attempt's websocket over plain TCP or TLS.
class Socket {
public:
  using OpenHandler = std::function<void(beast::error_code, int httpStatus)>;
  // The bytes read, and whether they ended the message.
  using ReadHandler = std::function<void(beast::error_code, std::size_t, bool messageDone)>;
  using WriteHandler = std::function<void(beast::error_code)>;

  virtual ~Socket() = default;
  // The status passed to the handler is 0 when the attempt failed before the upgrade, during
  // lookup, connecting or TLS.
  virtual void open(const Endpoint& endpoint, const std::string& token, OpenHandler done) = 0;
  // Appends at most `limit` bytes of the current message.
  virtual void readSome(beast::flat_buffer& buffer, std::size_t limit, ReadHandler done) = 0;
  // Reads into `scratch`, for bytes that are thrown away.
  virtual void skipSome(asio::mutable_buffer scratch, ReadHandler done) = 0;
  // Only one write may be in flight at a time, a rule of the websocket stream that writeNext
  // keeps.
  virtual void write(std::shared_ptr<const std::string> text, WriteHandler done) = 0;
  // Sends a close frame when the socket is open, then drops the connection.
  virtual void close(websocket::close_code code) = 0;
  // Drops the connection at once.
  virtual void abort() = 0;
  // The code from the peer's close frame, or 0 when none was received.
  virtual int closeCode() const = 0;
};

template <class Next>
class SocketOf final : public Socket, public std::enable_shared_from_this<SocketOf<Next>> {
public:
  template <class... Args>
  SocketOf(asio::io_context& io, SocketSettings settings, Args&&... args)
      : _settings(std::move(settings)), _resolver(io), _ws(std::forward<Args>(args)...) {}

  // Runs lookup, TCP connect, TLS and upgrade in turn, and calls done once at the first failure or
  // at the end. The endpoint, token and handler are copied into each step, so the caller's
  // references need not last.
  void open(const Endpoint& endpoint, const std::string& token, OpenHandler done) override {
    auto self = this->shared_from_this();
    _resolver.async_resolve(
        endpoint.host, endpoint.port,
        [self, endpoint, token, done](beast::error_code error, tcp::resolver::results_type found) {
          if (error) return done(error, 0);
          auto& lowest = beast::get_lowest_layer(self->_ws);
          // One deadline covers both the TCP connect and the TLS handshake. It is set after the
          // lookup, so the time spent resolving does not count.
          lowest.expires_after(self->_settings.handshakeTimeout);
          lowest.async_connect(found, [self, endpoint, token, done](beast::error_code error,
                                                                    const tcp::endpoint&) {
            if (error) return done(error, 0);
            beast::error_code ignored;
            // Small frames go out at once instead of waiting to be joined with later ones. A
            // failure to set this costs only delay, so it is ignored.
            beast::get_lowest_layer(self->_ws).socket().set_option(tcp::no_delay(true), ignored);
            self->secure(endpoint, token, done);
          });
        });
  }

  void readSome(beast::flat_buffer& buffer, std::size_t limit, ReadHandler done) override {
    _ws.async_read_some(
        buffer, limit,
        [self = this->shared_from_this(), done](beast::error_code error, std::size_t bytes) {
          // The read may end in the middle of a message; this flag is how the caller knows whether
          // to decode or to read on.
          done(error, bytes, self->_ws.is_message_done());
        });
  }

  void skipSome(asio::mutable_buffer scratch, ReadHandler done) override {
    _ws.async_read_some(scratch, [self = this->shared_from_this(), done](beast::error_code error,
                                                                         std::size_t bytes) {
      done(error, bytes, self->_ws.is_message_done());
    });
  }

  void write(std::shared_ptr<const std::string> text, WriteHandler done) override {
    _ws.text(true);
    // The completion captures the text because asio::buffer only points into it, and it must last
    // until the write has ended.
    _ws.async_write(asio::buffer(*text),
                    [self = this->shared_from_this(), text, done](beast::error_code error,
                                                                  std::size_t) { done(error); });
  }

  void close(websocket::close_code code) override {
    // Before the upgrade has finished there is no websocket to send a close frame on, so the
    // connection is just dropped.
    if (!_ws.is_open()) return abort();
    // The close waits for the peer's own close frame, limited by the handshake time-out, and the
    // connection is dropped whatever the result.
    _ws.async_close(code, [self = this->shared_from_this()](beast::error_code) { self->abort(); });
  }

  void abort() override {
    beast::error_code ignored;
    // The cancel covers an attempt still in its lookup and the socket close covers the later
    // stages. Errors are ignored because a socket may be aborted more than once.
    _resolver.cancel();
    beast::get_lowest_layer(_ws).socket().close(ignored);
    // The close queues the completions of what was in flight, and they still reach into the
    // streams. The websocket's own idle ping holds no reference to them, so the socket is kept
    // until those completions have run.
    asio::post(_ws.get_executor(), [self = this->shared_from_this()] {});
  }

  int closeCode() const override { return _ws.reason().code; }

private:
  void secure(const Endpoint& endpoint, const std::string& token, OpenHandler done) {
    // Decided at compile time, as a plain tcp_stream offers no TLS handle or handshake.
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      upgrade(endpoint, token, done);
    } else {
      // The session must be set up for the host name before the handshake begins.
      if (!TlsClientContext::prepareSession(_ws.next_layer().native_handle(), endpoint.host))
        return done(asio::error::make_error_code(asio::error::invalid_argument), 0);
      auto self = this->shared_from_this();
      _ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self, endpoint, token, done](beast::error_code error) {
                                         if (error) return done(error, 0);
                                         self->upgrade(endpoint, token, done);
                                       });
    }
  }

  void upgrade(const Endpoint& endpoint, const std::string& token, OpenHandler done) {
    // The websocket's own timers take over from the stream's once the upgrade starts.
    beast::get_lowest_layer(_ws).expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = _settings.handshakeTimeout;
    timeout.idle_timeout = _settings.idleTimeout;
    // A quiet link is probed with a ping before the idle time-out runs out, so only a peer that
    // does not answer is dropped.
    timeout.keep_alive_pings = true;
    _ws.set_option(timeout);
    // The token travels as a header of the upgrade request, so a refusal comes back as an HTTP
    // status before any frame is exchanged.
    _ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer " + token);
    }));
    // The reader enforces the limit itself, skipping a message that passes it: one frame too
    // large must not cost the link (and every phone's channel with it).
    _ws.read_message_max(0);
    // Masking goes through the write buffer: at the default 4 KiB a 64 KiB payload took some
    // twenty frames, TLS writes and system calls. One frame per message, masked in 64 KiB steps.
    _ws.auto_fragment(false);
    _ws.write_buffer_bytes(64 * 1024);
    _ws.async_handshake(
        _response, endpoint.hostHeader, endpoint.target,
        [self = this->shared_from_this(), done = std::move(done)](beast::error_code error) {
          // The status is passed on with an error as well: a refused upgrade fails here, and
          // finish needs the 401 or 403 to stop retrying.
          done(error, static_cast<int>(self->_response.result_int()));
        });
  }

  SocketSettings _settings;
  tcp::resolver _resolver;
  websocket::stream<Next> _ws;
  websocket::response_type _response;
};

} // namespace

const std::error_category& relayLinkCategory() {
  // One instance for the whole program, because error codes compare their categories by address.
  static const LinkCategory category;
  return category;
}

std::error_code make_error_code(RelayLinkError error) {
  return {static_cast<int>(error), relayLinkCategory()};
}

std::string_view toString(RelayConnectionState state) {
  switch (state) {
  case RelayConnectionState::disconnected:
    return "disconnected";
  case RelayConnectionState::connecting:
    return "connecting";
  case RelayConnectionState::connected:
    return "connected";
  case RelayConnectionState::unauthorized:
    return "unauthorized";
  }
  return "unknown";
}

// --- RelayEventQueue ---

void RelayEventQueue::push(RelayEvent event) {
  // The callback is copied under the lock and called after it is released, so it can pop from this
  // queue without a deadlock.
  std::function<void()> wakeup;
  {
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
    // When the reader falls behind, the oldest events go first and are counted. States and frames
    // share the queue, so either kind may be lost.
    while (_events.size() > capacity) {
      _events.pop_front();
      ++_dropped;
    }
    wakeup = _wakeup;
  }
  _ready.notify_all();
  if (wakeup) wakeup();
}

std::optional<RelayEvent> RelayEventQueue::tryPop() {
  std::lock_guard lock(_mutex);
  if (_events.empty()) return std::nullopt;
  RelayEvent event = std::move(_events.front());
  _events.pop_front();
  return event;
}

std::optional<RelayEvent> RelayEventQueue::waitPop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  // The predicate guards against spurious wake-ups and also returns at once when an event is
  // already queued.
  if (!_ready.wait_for(lock, timeout, [this] { return !_events.empty(); })) return std::nullopt;
  RelayEvent event = std::move(_events.front());
  _events.pop_front();
  return event;
}

std::deque<RelayEvent> RelayEventQueue::takeAll() {
  std::lock_guard lock(_mutex);
  // Takes the whole backlog under one lock, in order, and leaves the queue empty.
  return std::exchange(_events, {});
}

std::size_t RelayEventQueue::size() const {
  std::lock_guard lock(_mutex);
  return _events.size();
}

std::size_t RelayEventQueue::dropped() const {
  std::lock_guard lock(_mutex);
  return _dropped;
}

// Takes effect with the next push and does not fire for events already queued. A push under way on
// another thread may still call the earlier callback after this returns.
void RelayEventQueue::setWakeup(std::function<void()> wakeup) {
  std::lock_guard lock(_mutex);
  _wakeup = std::move(wakeup);
}

// --- RelayConnection ---

struct RelayConnection::Impl {
  struct PendingSend {
    std::shared_ptr<const std::string> text;
    SendHandler done;
  };
  // State of one try at the link. Completions hold it by shared pointer, so the buffers outlast
  // the operations that use them even after the attempt is abandoned.
  struct Attempt {
    std::shared_ptr<Socket> socket;
    beast::flat_buffer buffer;
    std::array<char, 64 * 1024> scratch; // for the rest of a message too large to keep
    std::size_t skipped = 0;             // bytes of that message so far
    // Set once the upgrade succeeds; until then frames wait in sends.
    bool open = false;
    // Set by the first whole message. It decides both when connected is announced and whether the
    // backoff starts over.
    bool receivedAny = false;
    bool writing = false;
    // Set only when opening fails, for finish to recognise a refusal.
    int httpStatus = 0;
    std::deque<PendingSend> sends;
  };

  // Declared first so it is destroyed last: sockets and timers below belong to it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::steady_timer pauseTimer{io};
  std::optional<Endpoint> endpoint;
  std::string token;
  Backoff backoff;
  RelayConnectionOptions options;
  RelayEventQueue& events;

  bool running = false;
  std::uint64_t loop = 0; // changes with every start and stop, so a stale pause is ignored
  bool pausing = false;
  bool skipBackoff = false;
  std::int64_t attempt = 0;
  // Null during a pause, after a stop and after a refusal; send then fails with notConnected.
  std::shared_ptr<Attempt> current;
  // Held weakly because a closing socket is kept alive by its own pending completions. The list
  // lets shutdown find those still open.
  std::vector<std::weak_ptr<Socket>> closing; // abandoned sockets still saying goodbye
  OversizeLog oversizeLog;
  std::thread thread;

  Impl(const std::string& url, std::string token, Backoff backoff, RelayConnectionOptions options,
       RelayEventQueue& events)
      : endpoint(endpointOf(url)), token(std::move(token)), backoff(backoff),
        options(std::move(options)), events(events) {
    // The member has to be named through this, since the parameter of the same name was already
    // moved from.
    if (endpoint && endpoint->secure && !this->options.tls)
      this->options.tls = TlsClientContext::make();
    thread = std::thread([this] {
      // An exception from a handler leaves run, but the remaining work is still queued. Calling
      // run again goes on with it, so one bad handler does not end the connection; a normal return
      // ends the thread.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          pellmoor::log::write("ossel", "relay", pellmoor::log::Level::error,
                               "relay I/O thread caught an exception", {{"what", e.what()}});
        }
      }
    });
  }

  void emit(RelayConnectionState state) { events.push(RelayEvent{state}); }

  // Each attempt gets a new socket, so no stream or websocket state carries over from the one
  // before.
  std::shared_ptr<Socket> makeSocket() {
    SocketSettings settings{options.tls, options.handshakeTimeout, options.idleTimeout,
                            options.maxMessageSize};
    if (!endpoint->secure)
      return std::make_shared<SocketOf<beast::tcp_stream>>(io, settings, io.get_executor());
    asio::ssl::context& context = settings.tls->context();
    return std::make_shared<SocketOf<beast::ssl_stream<beast::tcp_stream>>>(
        io, settings, io.get_executor(), context);
  }

  // Does nothing while the loop is running. After a stop or a refusal it begins again with a fresh
  // backoff.
  void start() {
    if (running) return;
    running = true;
    ++loop;
    attempt = 0;
    skipBackoff = false;
    connect();
  }

  void connect() {
    if (!running) return;
    emit(RelayConnectionState::connecting);
    auto a = std::make_shared<Attempt>();
    current = a;
    if (!endpoint || (endpoint->secure && !options.tls)) {
      // Posted so that the failure arrives as a later completion, as from a real socket. It then
      // goes through the usual pause, so a bad URL is retried slowly and not in a tight loop.
      asio::post(io, [this, a] {
        if (current == a) finish(a, asio::error::make_error_code(asio::error::invalid_argument));
      });
      return;
    }
    a->socket = makeSocket();
    a->socket->open(*endpoint, token, [this, a](beast::error_code error, int status) {
      if (current != a) return;
      if (error) {
        a->httpStatus = status;
        return finish(a, error);
      }
      // The flag comes before writeNext, which does nothing on an attempt that is not open. Frames
      // queued while connecting go out now, but connected is announced only with the first
      // message.
      a->open = true;
      writeNext(a);
      readNext(a);
    });
  }

  // Reads one byte past the limit at most, so a message too large is known before it is kept.
  void readNext(const std::shared_ptr<Attempt>& a) {
    // The buffer holds at most the limit here, so the room is at least 1. With a limit of 100 and
    // 40 bytes kept, 61 more may be read, and a total of 101 proves the message too large.
    const std::size_t room = options.maxMessageSize + 1 - a->buffer.size();
    a->socket->readSome(a->buffer, room,
                        [this, a](beast::error_code error, std::size_t, bool messageDone) {
                          if (current != a) return;
                          if (error) return finish(a, error);
                          if (a->buffer.size() > options.maxMessageSize) {
                            // The sender has to be read before the buffer is emptied on the lines
                            // below.
                            const std::string sender = senderOf(a->buffer);
                            a->skipped = a->buffer.size();
                            a->buffer.consume(a->buffer.size());
                            // Gives the memory back, as the buffer has grown to the full limit for
                            // a message nobody will read.
                            a->buffer.shrink_to_fit();
                            // The byte that passed the limit may also have been the last one, and
                            // reading on would then eat into the next message.
                            if (messageDone) return skipped(a, sender);
                            return skipRest(a, sender);
                          }
                          if (!messageDone) return readNext(a);
                          // Comes before the decoding so that the connected state is queued ahead
                          // of the first frame.
                          received(a);
                          handleMessage(a->buffer);
                          a->buffer.consume(a->buffer.size());
                          readNext(a);
                        });
  }

  // Reads the rest of the message over the same scratch space again and again, so its size costs
  // no memory. The link stays in step because reading stops exactly at the message's end.
  void skipRest(const std::shared_ptr<Attempt>& a, const std::string& sender) {
    a->socket->skipSome(
        asio::buffer(a->scratch),
        [this, a, sender](beast::error_code error, std::size_t bytes, bool messageDone) {
          if (current != a) return;
          if (error) return finish(a, error);
          a->skipped += bytes;
          if (!messageDone) return skipRest(a, sender);
          skipped(a, sender);
        });
  }

  void skipped(const std::shared_ptr<Attempt>& a, const std::string& sender) {
    // An oversized message still proves that the link works, so it counts as received like any
    // other.
    received(a);
    if (auto suppressed = oversizeLog.admit(sender, std::chrono::steady_clock::now()))
      pellmoor::log::write("ossel", "relay", pellmoor::log::Level::warning,
                           "skipped a relay message over the size limit",
                           {{"from", sender},
                            {"bytes", std::to_string(a->skipped)},
                            {"limit", std::to_string(options.maxMessageSize)},
                            {"alsoSkippedSinceLastLine", std::to_string(*suppressed)}});
    a->skipped = 0;
    readNext(a);
  }

  // Acts once per attempt. Waiting for a message, rather than the upgrade alone, means that a
  // relay that accepts and then closes at once does not reset the backoff.
  void received(const std::shared_ptr<Attempt>& a) {
    if (a->receivedAny) return;
    a->receivedAny = true;
    emit(RelayConnectionState::connected);
  }

  void handleMessage(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    auto frame =
        RelayInbound::decode(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    // A frame that cannot be decoded is dropped and the link stays up; the caller goes on reading.
    if (!frame) return logLine(pellmoor::log::Level::error, "dropping malformed relay frame");
    events.push(RelayEvent{std::move(*frame)});
  }

  // Starts the next write if none is running. The entry stays at the front of the queue until its
  // write has ended, so failSends can complete it if the attempt is given up meanwhile.
  void writeNext(const std::shared_ptr<Attempt>& a) {
    if (a->writing || !a->open) return;
    if (a->sends.empty()) return;
    a->writing = true;
    a->socket->write(a->sends.front().text, [this, a](beast::error_code error) {
      a->writing = false;
      // Empty when the attempt was abandoned: its sends were completed then.
      if (a->sends.empty()) return;
      // The entry leaves the queue before its handler runs, so the handler is not called a second
      // time by failSends.
      SendHandler done = std::move(a->sends.front().done);
      a->sends.pop_front();
      if (done) done(error);
      // An attempt that was replaced must not start further writes.
      if (current == a) writeNext(a);
    });
  }

  static void failSends(Attempt& a, std::error_code error) {
    // The list is emptied before any handler runs, so a write completion that arrives later finds
    // nothing to complete again.
    auto sends = std::exchange(a.sends, {});
    for (auto& send : sends)
      if (send.done) send.done(error);
  }

  // Gives up an attempt the caller has already removed from current. Its sends fail at once, while
  // the closing handshake goes on in the background.
  void abandon(const std::shared_ptr<Attempt>& a, websocket::close_code code) {
    failSends(*a, RelayLinkError::closed);
    if (!a->socket) return;
    a->socket->close(code);
    std::erase_if(closing, [](const auto& w) { return w.expired(); });
    closing.push_back(a->socket);
  }

  // The attempt's socket failed or closed.
  void finish(const std::shared_ptr<Attempt>& a, beast::error_code error) {
    logLine(pellmoor::log::Level::info, "relay socket closed: " + error.message());
    // Cleared first, so other completions of this attempt that are still queued see that it is no
    // longer current and return.
    current.reset();
    failSends(*a, error ? std::error_code(error) : make_error_code(RelayLinkError::closed));
    // The close code 4001 is treated like HTTP 401 and 403: the relay refused the token. It is
    // read before the socket is dropped below.
    bool refused = (a->socket && a->socket->closeCode() == 4001) || a->httpStatus == 401 ||
                   a->httpStatus == 403;
    if (a->socket) a->socket->abort();
    if (refused) {
      emit(RelayConnectionState::unauthorized);
      // Trying again with the same token would be refused again, so the loop ends here without a
      // pause. Clearing the flag is what lets a later start work.
      running = false;
      return;
    }
    afterAttempt(a->receivedAny);
  }

  void afterAttempt(bool receivedAny) {
    emit(RelayConnectionState::disconnected);
    // An attempt that received something, or a requested reconnect, starts over at 0. Otherwise
    // the count grows: a first attempt at 0 that fails leads to delay(1), and the next failure to
    // delay(2).
    std::int64_t next = receivedAny || skipBackoff ? 0 : attempt + 1;
    if (!running) return;
    if (skipBackoff) {
      skipBackoff = false;
      attempt = next;
      return connect();
    }
    double seconds = backoff.delay(next);
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(seconds >= 0)) seconds = 0;
    // At most one day, which also keeps an infinite or huge delay within what the clock's duration
    // can hold.
    seconds = std::min(seconds, 86'400.0);
    if (options.pauseObserver) options.pauseObserver(seconds);
    pausing = true;
    pauseTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    // The error code is ignored on purpose, because a cancelled wait is how reconnectNow cuts the
    // pause short. A stop cancels the timer too, but it has changed loop, so that completion
    // returns at the first test.
    pauseTimer.async_wait([this, loopId = loop, next](beast::error_code) {
      if (loopId != loop) return;
      pausing = false;
      skipBackoff = false;
      if (!running) return;
      attempt = next;
      connect();
    });
  }

  // Gives up the attempt or the pause, whichever is there, and reports disconnected even if
  // nothing was running. The new loop number makes a timer completion already queued harmless.
  void stop() {
    running = false;
    ++loop;
    pausing = false;
    pauseTimer.cancel();
    if (auto a = std::exchange(current, nullptr)) abandon(a, websocket::close_code::normal);
    emit(RelayConnectionState::disconnected);
  }

  // During a pause it only ends the pause; with an attempt in progress, even one still connecting,
  // it drops that attempt and opens another without delay.
  void reconnectNow() {
    if (!running) return;
    skipBackoff = true;
    if (pausing) {
      pauseTimer.cancel(); // its completion reconnects
      return;
    }
    if (auto a = std::exchange(current, nullptr)) {
      logLine(pellmoor::log::Level::info, "relay socket closed: reconnecting at once");
      abandon(a, websocket::close_code::going_away);
      // With skipBackoff set this reports disconnected, clears the flag and connects at once with
      // the count back at 0.
      afterAttempt(a->receivedAny);
    }
  }

  // Frames are accepted while an attempt is still connecting and go out in order once it opens.
  // Success means the frame was written to the socket, not that the relay has handled it.
  void send(const RelayOutbound& frame, SendHandler done) {
    if (!current) {
      if (done) done(make_error_code(RelayLinkError::notConnected));
      return;
    }
    // The frame is encoded now and shared, since the write needs the text to stay in place until
    // it completes.
    current->sends.push_back(
        {std::make_shared<const std::string>(frame.encode()), std::move(done)});
    writeNext(current);
  }

  // Unlike stop, it sends no close frame and reports no state. Every socket is aborted, including
  // those still closing, so that no pending operation keeps the I/O thread from ending.
  void shutdown() {
    running = false;
    ++loop;
    pauseTimer.cancel();
    if (auto a = std::exchange(current, nullptr)) {
      failSends(*a, RelayLinkError::closed);
      if (a->socket) a->socket->abort();
    }
    for (auto& weak : closing)
      if (auto socket = weak.lock()) socket->abort();
    closing.clear();
  }
};

// Only http becomes ws; anything else becomes wss. The path is replaced and the rest kept: https
// with host h:8443 and /old?a=1 gives wss with h:8443 and /v1/ws?a=1.
std::string RelayConnection::socketURL(std::string_view relayBase) {
  auto parsed = Url::parse(relayBase);
  // This text names no host, so endpointOf turns it down and each attempt fails instead of the
  // constructor.
  if (!parsed) return "wss:/v1/ws";
  std::string scheme = parsed->scheme() && *parsed->scheme() == "http" ? "ws" : "wss";
  std::string_view rest = relayBase;
  if (parsed->scheme()) rest.remove_prefix(parsed->scheme()->size() + 1);
  std::string authority;
  if (rest.starts_with("//")) {
    // The search starts at 2 to pass over the leading slashes, which stay part of the authority.
    auto end = rest.find_first_of("/?#", 2);
    authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto suffixAt = rest.find_first_of("?#");
  std::string suffix = suffixAt == std::string_view::npos ? "" : std::string(rest.substr(suffixAt));
  return scheme + ":" + authority + "/v1/ws" + suffix;
}

RelayConnection::RelayConnection(std::string_view relayBase, std::string token, Backoff backoff,
                                 RelayConnectionOptions options)
    : _url(socketURL(relayBase)),
      _impl(std::make_shared<Impl>(_url, std::move(token), backoff, std::move(options), _events)) {}

RelayConnection::~RelayConnection() {
  Impl* impl = _impl.get();
  // The teardown runs on the I/O thread, which owns all of the state. It is queued before the
  // guard is released, so run cannot return without doing it.
  asio::post(impl->io, [impl] { impl->shutdown(); });
  impl->work.reset();
  // Waits for the sends that are still open to get their closed error. It must not run on the I/O
  // thread, for example in a send handler, as a thread cannot join itself.
  impl->thread.join();
}

// This and the calls below only queue work for the I/O thread, so the state in Impl needs no lock
// and the calls take effect in the order they were made. The raw pointer holds because the
// destructor joins that thread first.
void RelayConnection::start() {
  asio::post(_impl->io, [impl = _impl.get()] { impl->start(); });
}

void RelayConnection::stop() {
  asio::post(_impl->io, [impl = _impl.get()] { impl->stop(); });
}

void RelayConnection::reconnectNow() {
  asio::post(_impl->io, [impl = _impl.get()] { impl->reconnectNow(); });
}

void RelayConnection::send(RelayOutbound frame, SendHandler done) {
  // The frame and the handler travel inside the queued task, so the caller keeps nothing alive,
  // and errors too are reported later on the I/O thread.
  asio::post(_impl->io, [impl = _impl.get(), frame = std::move(frame), done = std::move(done)] {
    impl->send(frame, done);
  });
}

} // namespace ossel
