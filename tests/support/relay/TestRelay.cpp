// One asio thread serves everything: each connection reads one HTTP request and becomes either
// a REST exchange or a websocket link. Relay state sits under one mutex so tests can read it
// from their own thread; socket work is always posted to the I/O thread.
#include "tests/support/relay/TestRelay.hpp"

#include "tests/support/https/TestCertificates.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pellmoor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs an in-process relay that pairs a desktop with devices and passes messages between them.
// TestRelay's public methods, called from the test's thread, lock State's mutex or hand work to
// its I/O thread. There an accepted socket becomes an HttpConnection, which reads one request and
// either answers it through State::serve or gives its stream to a WsLink. A WsLink sends a
// welcome, registers itself with linkOpened and passes the messages it reads to frameFrom, which
// routes or records them. Connections hold the state through shared pointers, so shutdown has to
// drop them before it joins the thread.
std::string randomHex(std::size_t bytes) {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::lock_guard lock(mutex);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(engine() & 0xff);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Turns %XX into the byte it names and copies the rest unchanged, so "a%2Fb" becomes "a/b" while
// "%zz" or a lone "%" at the end stays as written.
std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto hex = std::string(text.substr(i + 1, 2));
      char* end = nullptr;
      long value = std::strtol(hex.c_str(), &end, 16);
      // Both characters must have been used up as hex, otherwise the percent sign is copied
      // literally.
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded slash stays inside its segment. Empty
// segments are skipped: "/v1//pairs/" gives "v1" and "pairs".
std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    auto end = path.find('/', at);
    // For the last segment end is npos, and substr cuts the oversized length down to what is left.
    out.push_back(percentDecode(path.substr(at, end - at)));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return out;
}

// The shape shared by the REST errors: an "error" object holding "code" and "message".
std::string errorBody(std::string_view code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// Something the relay can drop at once on stop.
struct Closable {
  virtual ~Closable() = default;
  virtual void drop() = 0;
};

// A websocket peer, as the relay state sees it.
struct Link : Closable {
  // send, close and hold are called with the state's mutex held, so an implementation must queue
  // its work and must not lock that mutex before returning.
  virtual void send(std::string data, bool binary) = 0;
  virtual void close(std::uint16_t code) = 0;
  virtual void hold(bool held) = 0;
};

} // namespace

// Owned through a shared_ptr because pending accepts and connections each hold a reference while
// they wait.
struct TestRelay::State : std::enable_shared_from_this<TestRelay::State> {
  struct Device {
    std::string name;
    std::string token;
  };
  struct Pair {
    std::string desktopName;
    std::string desktopToken;
    std::string desktopPeerId;
    // Pairing code to its deadline. A code is removed by the first claim that names it.
    std::map<std::string, Clock::time_point> codes;
    std::map<std::string, Device> devices; // by device id
  };
  struct Identity {
    std::string pairId;
    std::string peerId;
    std::string role; // "mac" or "device"
  };

  TestRelayOptions options;
  TestCertificates certificates;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  // Keeps run() going while nothing is pending. Without it the thread would end after stop(), and
  // restart() would wait for a handler that nobody runs.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  // Zero until the first listen(), then the port the system chose. It is kept afterwards, so a
  // restart listens where clients already look.
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  // Notified when links open or close and when requests or frames are recorded, always together
  // with a change made under the mutex.
  mutable std::condition_variable changed;
  std::map<std::string, Pair> pairs;
  // Bearer token to the peer it stands for. Deleting a pair or device removes its tokens, so a
  // later upgrade with one gets 401.
  std::map<std::string, Identity> tokens;
  std::map<std::string, std::shared_ptr<Link>> online; // by peer id
  std::vector<std::weak_ptr<Closable>> connections;    // touched on the I/O thread only
  std::vector<std::shared_ptr<Closable>> stalled;      // kept open, unanswered, until stop
  // Copied once per request, so a change affects later requests but not a link that is already set
  // up.
  TestRelayScript script;
  // Path without query to a fixed status and body, looked up ahead of the normal handling.
  std::map<std::string, std::pair<int, std::string>> restReplies;
  std::vector<Clock::time_point> upgrades;
  std::vector<Clock::time_point> closes;
  std::vector<TestRelayRecord> notifies;
  std::vector<TestRelayRecord> activities;
  std::vector<TestRelayRequest> requests;
  // Counts message frames that reach route(), including those whose target turns out to be
  // offline.
  std::size_t routed = 0;
  std::size_t pings = 0;
  std::vector<std::uint16_t> peerCloseCodes;
  int deviceCounter = 0;

  explicit State(TestRelayOptions opts)
      : options(std::move(opts)),
        certificates(TestCertificates::make(options.dnsNames, options.ipAddresses)) {
    tls.use_certificate_chain(asio::buffer(certificates.certificatePem));
    tls.use_private_key(asio::buffer(certificates.privateKeyPem), asio::ssl::context::pem);
  }

  // The listener is made close-on-exec from the start, so a child process started meanwhile
  // never keeps the port.
  beast::error_code listen() {
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    // Created by hand because the close-on-exec flag has to be set in the same call that makes the
    // socket; setting it later would leave a gap in which a fork could inherit it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {errno, beast::system_category()};
    // From here the acceptor owns the descriptor. If assign fails it does not, hence the explicit
    // close below.
    acceptor.assign(endpoint.protocol(), fd, error);
    if (error) {
      ::close(fd);
      return error;
    }
    // Lets a restart bind the same port while old connections still linger in the kernel.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return error;
    }
    port = acceptor.local_endpoint().port();
    accept();
    return {};
  }

  void accept();
  void track(const std::shared_ptr<Closable>& c) {
    // Entries of finished connections are cleared whenever a new one arrives, which keeps the list
    // from growing over a long test.
    std::erase_if(connections, [](const auto& w) { return w.expired(); });
    connections.push_back(c);
  }
  // Runs on the I/O thread. Closing the sockets makes pending operations finish with an error, and
  // their handlers then let go of the connections.
  void dropAll() {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : connections)
      if (auto c = weak.lock()) c->drop();
    connections.clear();
    // Stalled connections have no operation pending, so this list is what keeps them alive;
    // clearing it frees them.
    stalled.clear();
  }

  // Runs `f` on the I/O thread and waits for it.
  template <class F> void onIo(F f) {
    // f and the promise live on the caller's stack, which works because the caller waits here.
    // Calling this from the I/O thread would wait for itself.
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Locks the mutex itself, so it must not be called with the lock held.
  TestRelayPair addPair(const std::string& desktopName) {
    std::lock_guard lock(mutex);
    // randomHex(6) gives 12 hex digits, and randomHex(3) gives a six-digit pairing code. The peer
    // id is filled in next, as it is built from the pair id.
    TestRelayPair p{"pair-" + randomHex(6), "mt-" + randomHex(16), "", randomHex(3)};
    p.desktopPeerId = "mac-" + p.pairId;
    Pair& pair = pairs[p.pairId];
    pair.desktopName = desktopName;
    pair.desktopToken = p.desktopToken;
    pair.desktopPeerId = p.desktopPeerId;
    pair.codes[p.pairingCode] = Clock::now() + options.codeLifetime;
    tokens[p.desktopToken] = {p.pairId, p.desktopPeerId, "mac"};
    return p;
  }

  TestRelayDevice addDeviceLocked(const std::string& pairId, const std::string& name) {
    // The counter is shared by all pairs. Ids such as dev-1 and dev-2 therefore stay unique, which
    // online needs because it is keyed by peer id alone.
    TestRelayDevice d{"dev-" + std::to_string(++deviceCounter), "dt-" + randomHex(16)};
    // Indexing adds an empty pair when the id is unknown, so pass the id of an existing pair. The
    // claim request checks this before it calls.
    pairs[pairId].devices[d.deviceId] = {name, d.deviceToken};
    tokens[d.deviceToken] = {pairId, d.deviceId, "device"};
    return d;
  }

  // Every peer of the pair but `except`, with its online flag; called with the lock held.
  Json peersOf(const std::string& pairId, const std::string& except) const {
    Json list = Json::array();
    const Pair& pair = pairs.at(pairId);
    if (pair.desktopPeerId != except)
      list.push_back({{"id", pair.desktopPeerId},
                      {"role", "mac"},
                      {"online", online.contains(pair.desktopPeerId)}});
    for (const auto& [id, device] : pair.devices)
      if (id != except)
        list.push_back({{"id", id}, {"role", "device"}, {"online", online.contains(id)}});
    return list;
  }

  // Tells the other online peers of the pair; called with the lock held.
  void announce(const Identity& who, bool isOnline) {
    auto it = pairs.find(who.pairId);
    // When a pair has been deleted its links close a little later; by then there is nobody left to
    // tell.
    if (it == pairs.end()) return;
    std::string frame =
        Json{{"t", "presence"}, {"id", who.peerId}, {"role", who.role}, {"online", isOnline}}
            .dump();
    std::vector<std::string> ids{it->second.desktopPeerId};
    for (const auto& [id, device] : it->second.devices) ids.push_back(id);
    for (const auto& id : ids)
      if (id != who.peerId)
        if (auto link = online.find(id); link != online.end()) link->second->send(frame, false);
  }

  void linkOpened(const Identity& who, const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mutex);
    // A peer that connects again replaces its old link, which is closed with 4000. The entry is
    // overwritten at once, without waiting for that close to finish.
    if (auto old = online.find(who.peerId); old != online.end() && old->second != link)
      old->second->close(4000);
    online[who.peerId] = link;
    // Sent after the entry is stored; the new link itself is left out and learns of the others
    // from its welcome.
    announce(who, true);
    changed.notify_all();
  }

  void linkClosed(const Identity& who, const Link* link) {
    std::lock_guard lock(mutex);
    closes.push_back(Clock::now());
    // The pointer check matters after a reconnect. When the replaced link finally ends, the entry
    // already points at the new one and must stay, and no offline notice may go out.
    if (auto it = online.find(who.peerId); it != online.end() && it->second.get() == link) {
      online.erase(it);
      announce(who, false);
    }
    changed.notify_all();
  }

  // Tries the cheap scan first and falls back to a full JSON parse. Message frames are routed,
  // notify and activity frames are stored as received, and the rest get a bad_frame error on the
  // same link.
  void frameFrom(const Identity& who, const std::string& text, Link& link) {
    if (auto msg = compactMsg(text)) return route(who, msg->first, msg->second, link);
    // Parse errors give a discarded value and no exception, so broken JSON ends up in the
    // unknown-frame branch.
    Json j = Json::parse(text, nullptr, false);
    std::string t =
        j.is_object() && j.contains("t") && j["t"].is_string() ? j["t"].get<std::string>() : "";
    // dump() writes the payload as a quoted and escaped literal again, the form route() expects.
    if (t == "msg" && j.contains("to") && j["to"].is_string() && j.contains("d") &&
        j["d"].is_string())
      return route(who, j["to"].get<std::string>(), j["d"].dump(), link);
    std::lock_guard lock(mutex);
    if (t == "notify") {
      notifies.push_back({who.peerId, text});
      changed.notify_all();
    } else if (t == "activity") {
      activities.push_back({who.peerId, text});
      changed.notify_all();
    } else {
      link.send(Json{{"t", "error"}, {"code", "bad_frame"}, {"message", "Unknown frame."}}.dump(),
                false);
    }
  }

  // Forwards a msg frame; `d` is the payload's JSON string literal, quotes included.
  void route(const Identity& who, const std::string& to, std::string_view d, Link& link) {
    std::lock_guard lock(mutex);
    // Counted before the lookup, so an undeliverable message is included.
    ++routed;
    changed.notify_all();
    auto target = online.find(to);
    // Peers of another pair are answered like absent ones, so a sender cannot tell the two apart.
    if (target == online.end() || !inPair(who.pairId, target->first)) {
      link.send(
          Json{{"t", "error"}, {"code", "peer_offline"}, {"message", "The peer is not connected."}}
              .dump(),
          false);
      return;
    }
    // The bytes the JSON writer gives for {"t":"msg","from":…,"d":…}, without copying the payload
    // through a JSON value: msg frames carry every byte of the link benchmark.
    const std::string from = Json(who.peerId).dump();
    std::string out;
    // The 24 is the fixed text: 5 characters for {"d":, 8 for ,"from": and 11 for the closing "t"
    // part.
    out.reserve(d.size() + from.size() + 24);
    // Keys stand in alphabetical order because that is how the JSON library writes an object, so
    // both ways of building a frame look the same.
    out += R"({"d":)";
    out += d;
    out += R"(,"from":)";
    out += from;
    out += R"(,"t":"msg"})";
    target->second->send(std::move(out), false);
  }

  // "to" and the quoted "d" of a msg frame written compactly with plain printable ASCII strings;
  // anything else goes to the JSON reader.
  static std::optional<std::pair<std::string, std::string_view>> compactMsg(std::string_view text) {
    std::size_t at = 0;
    // Consumes one expected character, or leaves the position alone and returns false.
    auto take = [&](char c) {
      if (at >= text.size() || text[at] != c) return false;
      ++at;
      return true;
    };
    // Reads a string and returns it with its quotes, so even an empty string gives a view of two
    // characters.
    auto quoted = [&](std::string_view& out) {
      std::size_t start = at;
      if (!take('"')) return false;
      // Stopping at the first quote is enough because a backslash is refused below, so an escaped
      // quote cannot be accepted by mistake.
      std::size_t close = text.find('"', at);
      if (close == std::string_view::npos) return false;
      // No early exit, so the check runs at memory speed over a payload.
      bool bad = false;
      for (auto c : text.substr(at, close - at)) {
        auto u = static_cast<unsigned char>(c);
        bad |= (u < 0x20) | (u > 0x7e) | (u == '\\');
      }
      if (bad) return false;
      at = close + 1;
      out = text.substr(start, at - start);
      return true;
    };
    std::string_view t, to, d;
    if (!take('{')) return std::nullopt;
    do {
      std::string_view key, value;
      if (!quoted(key) || !take(':') || !quoted(value)) return std::nullopt;
      std::string_view* slot = key == R"("t")"    ? &t
                               : key == R"("to")" ? &to
                               : key == R"("d")"  ? &d
                                                  : nullptr;
      // Unknown keys and repeated ones are left to the JSON reader. A filled slot is never empty,
      // as its quotes are included.
      if (!slot || !slot->empty()) return std::nullopt;
      *slot = value;
    } while (take(','));
    // All three keys must be present and nothing may follow the closing brace, not even a space.
    if (!take('}') || at != text.size() || t != R"("msg")" || to.empty() || d.empty())
      return std::nullopt;
    return std::pair{std::string(to.substr(1, to.size() - 2)), d};
  }

  bool inPair(const std::string& pairId, const std::string& peerId) const {
    auto it = pairs.find(pairId);
    if (it == pairs.end()) return false;
    return it->second.desktopPeerId == peerId || it->second.devices.contains(peerId);
  }

  // Needs the exact prefix "Bearer " and a known token. Returns a copy, which stays valid after
  // the token is erased; call with the lock held.
  std::optional<Identity> identityOf(std::string_view authorization) const {
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization.starts_with(prefix)) return std::nullopt;
    auto it = tokens.find(std::string(authorization.substr(prefix.size())));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  // Closes every link of the pair or of one device with 4001; called with the lock held.
  void refuse(const std::string& peerId) {
    // A peer that is offline is passed over. close() merely posts, so this is fine under the lock
    // and while the caller goes on to erase the peer.
    if (auto link = online.find(peerId); link != online.end()) link->second->close(4001);
  }

  // The REST interface: status and body for one request.
  std::pair<int, std::string> serve(const http::request<http::string_body>& request) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    TestRelayRequest seen{std::string(request.method_string()), target, {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    requests.push_back(seen);
    changed.notify_all();
    // A scripted reply skips token checks and routing, but the request has already been recorded.
    if (auto scripted = restReplies.find(path); scripted != restReplies.end())
      return scripted->second;

    auto s = segmentsOf(path);
    auto method = request.method();
    // An empty body counts as an empty object. An invalid one becomes a discarded value, so text()
    // finds no fields and the route answers 400.
    Json body = Json::parse(request.body().empty() ? "{}" : request.body(), nullptr, false);
    auto who = identityOf(std::string(request[http::field::authorization]));
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    auto unauthorized = std::pair{401, errorBody("unauthorized", "Missing or invalid token.")};
    auto notFound = std::pair{404, errorBody("not_found", "No such pair or device.")};
    // Codes expire on the steady clock but clients want wall time, so the time left is added to
    // the current date. Fractions are cut: with 599.9 seconds left, 599 are added.
    auto expiry = [&](Clock::time_point at) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at - Clock::now()).count();
      std::time_t when = std::time(nullptr) + seconds;
      char buffer[32];
      std::tm parts{};
      gmtime_r(&when, &parts);
      std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
      return std::string(buffer);
    };
    auto desktopOf = [&](const std::string& pairId) {
      return who && who->role == "mac" && who->pairId == pairId;
    };

    if (s.size() < 2 || s[0] != "v1") return notFound;
    if (s[1] == "pairs") {
      if (s.size() == 2 && method == http::verb::post) {
        auto desktopName = text("macName");
        if (!desktopName) return {400, errorBody("bad_request", "macName is required.")};
        // addPair locks: build the pair here instead.
        TestRelayPair p{"pair-" + randomHex(6), "mt-" + randomHex(16), "", randomHex(3)};
        p.desktopPeerId = "mac-" + p.pairId;
        Pair& pair = pairs[p.pairId];
        pair = Pair{*desktopName, p.desktopToken, p.desktopPeerId, {}, {}};
        auto expires = Clock::now() + options.codeLifetime;
        pair.codes[p.pairingCode] = expires;
        tokens[p.desktopToken] = {p.pairId, p.desktopPeerId, "mac"};
        // The desktop gets its token here and in no later reply, along with a first pairing code.
        return {201, Json{{"pairId", p.pairId},
                          {"macToken", p.desktopToken},
                          {"pairingCode", p.pairingCode},
                          {"pairingCodeExpiresAt", expiry(expires)}}
                         .dump()};
      }
      if (s.size() < 3) return notFound;
      const std::string& pairId = s[2];
      auto pair = pairs.find(pairId);
      // Placed before the token check, because a device that claims a code has no token yet; the
      // code is its proof.
      if (s.size() == 4 && s[3] == "claim" && method == http::verb::post) {
        if (pair == pairs.end()) return notFound;
        auto code = text("pairingCode");
        auto name = text("deviceName");
        if (!code || !name)
          return {400, errorBody("bad_request", "pairingCode and deviceName are required.")};
        auto found = pair->second.codes.find(*code);
        if (found == pair->second.codes.end())
          return {403, errorBody("invalid_code", "Unknown pairing code.")};
        bool expired = found->second < Clock::now();
        // Erased before the expiry is looked at, so a code works for one attempt at most. An
        // expired code answers 410 the first time and 403 after that.
        pair->second.codes.erase(found);
        if (expired) return {410, errorBody("code_expired", "The pairing code has expired.")};
        auto device = addDeviceLocked(pairId, *name);
        return {200,
                Json{{"deviceId", device.deviceId}, {"deviceToken", device.deviceToken}}.dump()};
      }
      // The order decides the answer: no valid token gives 401, an unknown pair 404, and a valid
      // token of a device or another pair 403.
      if (!who) return unauthorized;
      if (pair == pairs.end()) return notFound;
      if (!desktopOf(pairId)) return {403, errorBody("forbidden", "Not this pair's computer.")};
      if (s.size() == 3 && method == http::verb::delete_) {
        // Links are closed and tokens removed while the pair can still be read; the pair itself
        // goes last, as the iterator is needed until then.
        refuse(pair->second.desktopPeerId);
        tokens.erase(pair->second.desktopToken);
        for (const auto& [id, device] : pair->second.devices) {
          refuse(id);
          tokens.erase(device.token);
        }
        pairs.erase(pair);
        return {200, "{}"};
      }
      if (s.size() == 4 && s[3] == "codes" && method == http::verb::post) {
        std::string code = randomHex(3);
        auto expires = Clock::now() + options.codeLifetime;
        // Added next to earlier codes, which stay usable until they are claimed or expire.
        pair->second.codes[code] = expires;
        return {200, Json{{"pairingCode", code}, {"pairingCodeExpiresAt", expiry(expires)}}.dump()};
      }
      if (s.size() == 4 && s[3] == "devices" && method == http::verb::get) {
        Json list = Json::array();
        for (const auto& [id, device] : pair->second.devices)
          list.push_back(
              {{"deviceId", id}, {"deviceName", device.name}, {"online", online.contains(id)}});
        return {200, Json{{"devices", list}}.dump()};
      }
      if (s.size() == 5 && s[3] == "devices" && method == http::verb::delete_) {
        auto device = pair->second.devices.find(s[4]);
        if (device == pair->second.devices.end()) return notFound;
        // The device's link and token are handled first, since both are reached through the entry
        // that is erased last.
        refuse(device->first);
        tokens.erase(device->second.token);
        pair->second.devices.erase(device);
        return {204, ""};
      }
      return notFound;
    }
    if (s.size() == 4 && s[1] == "devices" && s[2] == "me" && method == http::verb::put) {
      // These routes act on the caller itself, so a desktop token is refused here with 401.
      if (!who || who->role != "device") return unauthorized;
      if (s[3] == "push") {
        auto token = text("apnsToken");
        auto environment = text("environment");
        // The values are checked but not stored; a test can read them from the recorded request.
        if (!token || !environment || (*environment != "sandbox" && *environment != "production"))
          return {400, errorBody("bad_request", "apnsToken and environment are required.")};
        return {204, ""};
      }
      if (s[3] == "activity") {
        // The token key must be there, but null is accepted as well as a string.
        if (!body.is_object() || !body.contains("token") ||
            !(body["token"].is_string() || body["token"].is_null()))
          return {400, errorBody("bad_request", "token is required.")};
        return {204, ""};
      }
    }
    return notFound;
  }
};

namespace {

using StatePtr = std::shared_ptr<TestRelay::State>;

// One established websocket, over TLS or plain TCP depending on the stream type. Its flags and
// queue are touched on the I/O thread alone, so they need no lock; calls from other threads come
// in as posted handlers.
template <class Stream>
class WsLink final : public Link, public std::enable_shared_from_this<WsLink<Stream>> {
public:
  WsLink(StatePtr state, Stream stream, TestRelay::State::Identity who)
      : _state(std::move(state)), _ws(std::move(stream)), _who(std::move(who)) {}

  void accept(http::request<http::string_body> request, TestRelayScript script) {
    _ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // 64 << 20 is 67108864 bytes; a larger message makes the read fail, which ends the link.
    _ws.read_message_max(64 << 20);
    _ws.auto_fragment(false); // one frame per message, as a relay in front of real traffic would
    // Beast answers pings and close frames itself while a read is pending; the relay records them.
    _ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lock(_state->mutex);
      if (kind == websocket::frame_type::ping) ++_state->pings;
      if (kind == websocket::frame_type::close) _state->peerCloseCodes.push_back(_ws.reason().code);
    });
    auto self = this->shared_from_this();
    // The script decides how far the link gets: closed before the welcome, closed after it, left
    // unread, or served normally.
    _ws.async_accept(request, [self, script](beast::error_code error) {
      if (error) return;
      if (script.closeBeforeWelcome) return self->close(*script.closeBeforeWelcome);
      std::string welcome;
      {
        // The lock covers the welcome alone and must be gone before linkOpened, which takes the
        // same mutex.
        std::lock_guard lock(self->_state->mutex);
        welcome = Json{{"t", "welcome"},
                       {"role", self->_who.role},
                       {"selfId", self->_who.peerId},
                       {"peers", self->_state->peersOf(self->_who.pairId, self->_who.peerId)}}
                      .dump();
      }
      // Marks that the link is about to be registered, so ended() knows it has to be taken out of
      // online.
      self->_opened = true;
      // Queued before the link is published, so nothing sent to the peer can overtake it.
      self->send(std::move(welcome), false);
      self->_state->linkOpened(self->_who, self);
      // The close is posted after the welcome and waits for queued writes, so the client sees the
      // welcome first.
      if (script.closeAfterWelcome) self->close(*script.closeAfterWelcome);
      // A silent link still sends but has no read pending, so the client's pings go unanswered.
      if (!script.silentLinks) self->read();
    });
  }

  void send(std::string data, bool binary) override {
    // Posting lets callers hold the mutex and be on any thread, and keeps messages in the order of
    // the calls. The captured pointer keeps the link alive until the handler has run.
    asio::post(_ws.get_executor(),
               [self = this->shared_from_this(), data = std::move(data), binary] {
                 self->_out.push_back({std::move(data), binary});
                 self->writeNext();
               });
  }

  void close(std::uint16_t code) override {
    asio::post(_ws.get_executor(), [self = this->shared_from_this(), code] {
      // The first close wins; a later one with another code is ignored.
      if (self->_closing) return;
      self->_closing = true;
      self->_closeCode = code;
      // If a write is running, its handler starts the close once the queue is empty.
      if (!self->_writing) self->startClose();
    });
  }

  // Closes the TCP socket without a websocket close frame, as a lost connection would look to the
  // client.
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().close(ignored);
  }

  void hold(bool held) override {
    asio::post(_ws.get_executor(), [self = this->shared_from_this(), held] {
      self->_held = held;
      // A read is started only if one was put off. Otherwise one is already pending, and a second
      // read on the same stream is not allowed.
      if (!held && self->_parked) {
        self->_parked = false;
        self->read();
      }
    });
  }

private:
  void read() {
    // A held link reads nothing more; its frames wait in the socket.
    if (_held) {
      _parked = true;
      return;
    }
    _ws.async_read(_buffer,
                   [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                     if (error) return self->ended();
                     std::string text = beast::buffers_to_string(self->_buffer.data());
                     // Emptied before the next read, which would otherwise append to the old
                     // message.
                     self->_buffer.consume(self->_buffer.size());
                     self->_state->frameFrom(self->_who, text, *self);
                     self->read();
                   });
  }

  void writeNext() {
    // A websocket stream takes one write at a time, and no message may follow the close frame.
    if (_writing || _out.empty() || _closeStarted) return;
    _writing = true;
    _ws.binary(_out.front().second);
    // The buffer points into the front entry, so that entry stays in the queue until the handler
    // runs. Adding to the back of a deque does not move it.
    _ws.async_write(asio::buffer(_out.front().first),
                    [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                      self->_writing = false;
                      self->_out.pop_front();
                      if (error) return;
                      // Queued messages go out before a scripted close.
                      if (self->_closing && self->_out.empty()) return self->startClose();
                      self->writeNext();
                    });
  }

  void startClose() {
    if (_closeStarted) return;
    _closeStarted = true;
    _ws.async_close(websocket::close_reason(_closeCode),
                    [self = this->shared_from_this()](beast::error_code) { self->ended(); });
  }

  void ended() {
    if (_ended) return;
    _ended = true;
    // Closing the socket also makes the operations still waiting on it finish and release the
    // link.
    drop();
    if (_opened)
      _state->linkClosed(_who, this);
    else {
      // The link was not put in online, so there is no presence to announce, but the close time is
      // still recorded.
      std::lock_guard lock(_state->mutex);
      _state->closes.push_back(Clock::now());
      _state->changed.notify_all();
    }
  }

  StatePtr _state;
  websocket::stream<Stream> _ws;
  TestRelay::State::Identity _who;
  beast::flat_buffer _buffer;
  // Messages waiting to go out, oldest first, each with its flag for binary.
  std::deque<std::pair<std::string, bool>> _out;
  bool _writing = false;
  bool _closing = false;
  bool _closeStarted = false;
  bool _opened = false;
  bool _ended = false;
  bool _held = false;
  // True when read() was asked for while the link was held, so releasing the hold has to restart
  // it.
  bool _parked = false;
  std::uint16_t _closeCode = 1000;
};

// Serves a single request on a fresh socket. The handlers hold shared pointers to the connection,
// so it lives as long as an operation is pending, it is stalled, or a handler is running.
template <class Stream>
class HttpConnection final : public Closable,
                             public std::enable_shared_from_this<HttpConnection<Stream>> {
public:
  HttpConnection(StatePtr state, Stream stream)
      : _state(std::move(state)), _stream(std::move(stream)) {}

  void start() {
    // Decided at compile time because a plain TCP stream has no handshake to call.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readRequest();
    } else {
      _stream.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code error) {
                                if (!error) self->readRequest();
                              });
    }
  }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(_stream).socket().close(ignored);
  }

private:
  void readRequest() {
    // 4 << 20 is 4194304 bytes; a larger body makes the read fail and the connection is dropped
    // without a reply.
    _parser.body_limit(4 << 20);
    http::async_read(_stream, _buffer, _parser,
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->drop();
                       self->route(self->_parser.release());
                     });
  }

  void route(http::request<http::string_body> request) {
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    TestRelayScript script;
    {
      std::lock_guard lock(_state->mutex);
      // A copy, so the lock is not held while serve() or upgrade() take it again.
      script = _state->script;
    }
    // Checked before stallRest, so that setting does not affect websocket upgrades. A plain
    // request for this path goes on to serve().
    if (websocket::is_upgrade(request) && path == "/v1/ws")
      return upgrade(std::move(request), script);
    if (script.stallRest) {
      (void)_state->serve(request); // recorded, never answered
      // This reference keeps the socket open after the handler returns. The list is used on the
      // I/O thread and needs no lock.
      _state->stalled.push_back(this->shared_from_this());
      return;
    }
    auto [status, body] = _state->serve(request);
    reply(status, std::move(body));
  }

  void upgrade(http::request<http::string_body> request, const TestRelayScript& script) {
    std::optional<TestRelay::State::Identity> who;
    {
      std::lock_guard lock(_state->mutex);
      // Noted before any script or token check, so refused and stalled attempts count too.
      _state->upgrades.push_back(Clock::now());
      who = _state->identityOf(std::string(request[http::field::authorization]));
      _state->changed.notify_all();
    }
    // Stalling comes first, then the scripted refusal, then the token check; a scripted refusal
    // therefore also hits clients with a valid token.
    if (script.stallUpgrades) {
      _state->stalled.push_back(this->shared_from_this());
      return;
    }
    if (script.refuseUpgrade)
      return reply(*script.refuseUpgrade, errorBody("refused", "Scripted refusal."));
    if (!who) return reply(401, errorBody("unauthorized", "Missing or invalid token."));
    // The stream moves to the link, so this connection must not use it again. The link is tracked
    // separately so that dropAll() can reach it.
    auto link = std::make_shared<WsLink<Stream>>(_state, std::move(_stream), *who);
    _state->track(link);
    link->accept(std::move(request), script);
  }

  void reply(int status, std::string body) {
    _response.result(static_cast<unsigned>(status));
    _response.version(11);
    _response.set(http::field::connection, "close");
    if (!body.empty()) _response.set(http::field::content_type, "application/json");
    _response.body() = std::move(body);
    // Fills in the content length from the body, so it has to come after the body is set.
    _response.prepare_payload();
    // The response is a member because the write needs it until the handler runs, and that handler
    // closes the connection.
    http::async_write(
        _stream, _response,
        [self = this->shared_from_this()](beast::error_code, std::size_t) { self->drop(); });
  }

  StatePtr _state;
  Stream _stream;
  beast::flat_buffer _buffer;
  http::request_parser<http::string_body> _parser;
  http::response<http::string_body> _response;
};

} // namespace

// Handles one connection per wait and then arms itself again. Each path that can go on calls
// accept() once; the others end the chain because the listener is closed.
void TestRelay::State::accept() {
  // Waits, then accepts with accept4 so the connection is close-on-exec from the start.
  acceptor.async_wait(tcp::acceptor::wait_read, [self =
                                                     shared_from_this()](beast::error_code error) {
    if (error) return;
    const int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL) return; // the listener was closed
      // Other errors, such as a client that gave up before it was accepted, concern one
      // connection, so listening goes on.
      self->accept();
      return;
    }
    tcp::socket socket(self->io);
    beast::error_code ignored;
    socket.assign(tcp::v4(), fd, ignored);
    // On failure the socket has not taken the descriptor over, so it is closed by hand.
    if (ignored) {
      ::close(fd);
      self->accept();
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (self->options.tls) {
      auto c = std::make_shared<HttpConnection<beast::ssl_stream<beast::tcp_stream>>>(
          self,
          beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), self->tls));
      // Tracked before it starts, so a stop during the handshake finds it.
      self->track(c);
      c->start();
    } else {
      auto c = std::make_shared<HttpConnection<beast::tcp_stream>>(
          self, beast::tcp_stream(std::move(socket)));
      self->track(c);
      c->start();
    }
    self->accept();
  });
}

TestRelay::TestRelay(TestRelayOptions options)
    : _state(std::make_shared<State>(std::move(options))) {
  // Listening happens before the thread exists, so a failure can be thrown with nothing to join,
  // and port() is set when the constructor returns.
  if (auto error = _state->listen()) throw beast::system_error(error, "test relay listen");
  _state->thread = std::thread([s = _state.get()] { s->io.run(); });
}

// The order matters: drop the sockets, release the work guard so that run() may return, join the
// thread, and then touch what is left.
TestRelay::~TestRelay() {
  State* s = _state.get();
  asio::post(s->io, [s] { s->dropAll(); });
  s->work.reset();
  // Connections hold the state; once they are dropped the loop runs dry and the thread ends.
  s->thread.join();
  // A link that is still listed holds the state, and the state holds the link; clearing the map
  // breaks that circle. With the thread gone, no lock is needed.
  s->online.clear();
}

std::uint16_t TestRelay::port() const {
  return _state->port;
}

std::string TestRelay::baseUrl(std::string_view host) const {
  return std::string(_state->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(_state->port);
}

const std::string& TestRelay::authorityPem() const {
  return _state->certificates.authorityPem;
}

void TestRelay::stop() {
  // Returns once the sockets are closed, but the handlers that take the peers offline run
  // afterwards. Use waitOnline() with false before relying on it.
  _state->onIo([s = _state.get()] { s->dropAll(); });
}

// Listens again on the same port. Pairs, tokens and records are kept, so clients can reconnect
// with what they have; failure is written only when false is returned.
bool TestRelay::restart(std::string* failure) {
  beast::error_code error;
  _state->onIo([s = _state.get(), &error] { error = s->listen(); });
  if (error && failure) *failure = error.message();
  return !error;
}

std::vector<std::string> TestRelay::pairIds() const {
  std::lock_guard lock(_state->mutex);
  std::vector<std::string> out;
  for (const auto& [id, pair] : _state->pairs) out.push_back(id);
  return out;
}

TestRelayPair TestRelay::addPair(const std::string& desktopName) {
  return _state->addPair(desktopName);
}

TestRelayDevice TestRelay::addDevice(const std::string& pairId, const std::string& deviceName) {
  std::lock_guard lock(_state->mutex);
  return _state->addDeviceLocked(pairId, deviceName);
}

void TestRelay::setScript(TestRelayScript script) {
  std::lock_guard lock(_state->mutex);
  _state->script = script;
}

void TestRelay::setRestReply(const std::string& path, int status, std::string body) {
  std::lock_guard lock(_state->mutex);
  // Stays in force for later requests to the path. The key is the path without its query, compared
  // before percent decoding.
  _state->restReplies[path] = {status, std::move(body)};
}

bool TestRelay::sendText(const std::string& peerId, std::string text) {
  std::lock_guard lock(_state->mutex);
  auto link = _state->online.find(peerId);
  if (link == _state->online.end()) return false;
  // True means the text was queued on a listed link, not that the peer has received it.
  link->second->send(std::move(text), false);
  return true;
}

bool TestRelay::sendBinary(const std::string& peerId, std::string bytes) {
  std::lock_guard lock(_state->mutex);
  auto link = _state->online.find(peerId);
  if (link == _state->online.end()) return false;
  // Same queue as sendText(), so texts and binary messages keep their order; the flag selects the
  // frame type.
  link->second->send(std::move(bytes), true);
  return true;
}

bool TestRelay::closePeer(const std::string& peerId, std::uint16_t code) {
  std::lock_guard lock(_state->mutex);
  auto link = _state->online.find(peerId);
  if (link == _state->online.end()) return false;
  // Messages already queued go out first. The peer stays online until the close has finished.
  link->second->close(code);
  return true;
}

bool TestRelay::holdFrames(const std::string& peerId, bool held) {
  std::lock_guard lock(_state->mutex);
  auto link = _state->online.find(peerId);
  if (link == _state->online.end()) return false;
  link->second->hold(held);
  return true;
}

bool TestRelay::isOnline(const std::string& peerId) const {
  std::lock_guard lock(_state->mutex);
  return _state->online.contains(peerId);
}

bool TestRelay::waitOnline(const std::string& peerId, bool online,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_state->mutex);
  // The condition is tested before waiting, so this returns at once if the peer is already in the
  // wanted state. On a timeout the result is the state at that moment.
  return _state->changed.wait_for(lock, timeout,
                                  [&] { return _state->online.contains(peerId) == online; });
}

std::vector<Clock::time_point> TestRelay::upgradeTimes() const {
  std::lock_guard lock(_state->mutex);
  return _state->upgrades;
}

std::vector<Clock::time_point> TestRelay::closeTimes() const {
  std::lock_guard lock(_state->mutex);
  // Also holds links that closed before their welcome, so it can be longer than the number of
  // peers that came online.
  return _state->closes;
}

std::vector<TestRelayRecord> TestRelay::notifies() const {
  std::lock_guard lock(_state->mutex);
  return _state->notifies;
}

std::vector<TestRelayRecord> TestRelay::activities() const {
  std::lock_guard lock(_state->mutex);
  return _state->activities;
}

std::vector<TestRelayRequest> TestRelay::restRequests() const {
  std::lock_guard lock(_state->mutex);
  return _state->requests;
}

std::size_t TestRelay::messagesRouted() const {
  std::lock_guard lock(_state->mutex);
  return _state->routed;
}

std::vector<std::uint16_t> TestRelay::peerCloseCodes() const {
  std::lock_guard lock(_state->mutex);
  return _state->peerCloseCodes;
}

std::size_t TestRelay::pingsReceived() const {
  std::lock_guard lock(_state->mutex);
  return _state->pings;
}

} // namespace pellmoor::test
