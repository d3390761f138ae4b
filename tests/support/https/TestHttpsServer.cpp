// Accepts on an asio thread; each connection is served by its own blocking thread so a stalled
// reply holds nothing else up. Stopping wakes blocked threads by shutting their sockets down.
#include "tests/support/https/TestHttpsServer.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace pellmoor::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Holds the state shared by the server's threads and does the work of each connection. The
// constructor loads the certificate, binds a free loopback port, arms accept() and starts the I/O
// thread. An accepted socket goes to serve() for the TLS handshake and then to respond(), which
// records the request, picks the reply scripted for its path and writes it. The mutex guards the
// stop flag, replies, requests, open descriptors and thread list. The destructor ends accepting
// first, then wakes and joins the connection threads, so the state outlives them.
struct TestHttpsServer::State {
  TestCertificates certificates = TestCertificates::make({"localhost"}, {"127.0.0.1"});
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread ioThread;

  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, HttpsReply> replies;
  std::vector<HttpsRequest> requests;
  std::set<int> openSockets;
  std::vector<std::thread> connections;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      std::lock_guard lock(mutex);
      if (stopping) return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      openSockets.insert(socket.native_handle());
      // Stored under the same lock as the descriptor, so the destructor finds both or neither.
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
      accept();
    });
  }

  void serve(tcp::socket socket) {
    // Read before the move, as the moved-from socket no longer has the descriptor.
    int fd = socket.native_handle();
    {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
      boost::system::error_code error;
      stream.handshake(asio::ssl::stream_base::server, error);
      if (!error) respond(stream);
      // Removed before the descriptor closes, so stop() never shuts down a reused number.
      std::lock_guard lock(mutex);
      openSockets.erase(fd);
    }
  }

  void respond(asio::ssl::stream<tcp::socket>& stream) {
    boost::system::error_code error;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, error);
    if (error) return;

    HttpsRequest seen{std::string(request.method_string()), std::string(request.target()), {}};
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // A header that is repeated keeps its last value.
      seen.headers[name] = std::string(field.value());
    }
    std::string path = seen.target.substr(0, seen.target.find('?'));
    HttpsReply reply = HttpsReply::text(404, "not found");
    {
      std::lock_guard lock(mutex);
      requests.push_back(seen);
      // The reply is copied and the lock released before sending, so a slow client holds up
      // neither setReply() nor other connections. A path with no script keeps the 404.
      if (auto found = replies.find(path); found != replies.end()) reply = found->second;
    }

    const std::string& body = *reply.body;
    // The head is written by hand so that it can declare a length the body does not reach, or none
    // at all.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\nConnection: close\r\n";
    if (reply.length == HttpsReply::Length::declared)
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (reply.trickle) {
      // With a 1000-byte body and truncateAfter 300 the head still declares 1000, but 300 body
      // bytes follow.
      const std::string all =
          head + body.substr(0, std::min(body.size(), reply.truncateAfter.value_or(body.size())));
      for (char byte : all) {
        asio::write(stream, asio::buffer(&byte, 1), error);
        std::unique_lock lock(mutex);
        // This wait is the gap between bytes, and a stop ends it early. A 200-byte reply with a 10
        // ms gap takes about two seconds.
        if (error || stopped.wait_for(lock, *reply.trickle, [this] { return stopping; })) return;
      }
      stream.shutdown(error);
      return;
    }
    asio::write(stream, asio::buffer(head), error);
    std::size_t toSend = std::min(body.size(), reply.truncateAfter.value_or(body.size()));
    constexpr std::size_t chunk = 256 * 1024;
    // A body of 600000 bytes goes out as 262144, 262144 and 75712; a failed write ends the loop.
    for (std::size_t sent = 0; !error && sent < toSend; sent += chunk)
      asio::write(stream, asio::buffer(body.data() + sent, std::min(chunk, toSend - sent)), error);
    if (error) return;
    if (reply.stall) {
      std::unique_lock lock(mutex);
      stopped.wait(lock, [this] { return stopping; });
      return;
    }
    if (reply.truncateAfter) return; // cut off without a TLS close_notify
    stream.shutdown(error);
  }
};

TestHttpsServer::TestHttpsServer() : _state(std::make_unique<State>()) {
  State& s = *_state;
  s.tls.use_certificate_chain(asio::buffer(s.certificates.certificatePem));
  s.tls.use_private_key(asio::buffer(s.certificates.privateKeyPem), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back after listening.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // Set before the I/O thread starts and not changed later, so port() and url() read it without
  // the lock.
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.ioThread = std::thread([&s] { s.io.run(); });
}

TestHttpsServer::~TestHttpsServer() {
  State& s = *_state;
  // The acceptor is closed on the I/O thread, which is the one using it. The pending accept then
  // ends with an error and is not armed again, so run() is out of work and the join returns.
  asio::post(s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.ioThread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // shutdown() wakes a blocked read or write but leaves the descriptor open for its own thread
    // to close.
    for (int fd : s.openSockets) ::shutdown(fd, SHUT_RDWR);
    connections.swap(s.connections);
  }
  s.stopped.notify_all();
  // Joined without the lock, because serve() needs it to remove its descriptor.
  for (auto& thread : connections) thread.join();
}

std::uint16_t TestHttpsServer::port() const {
  return _state->port;
}

const std::string& TestHttpsServer::authorityPem() const {
  return _state->certificates.authorityPem;
}

std::string TestHttpsServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(_state->port) + std::string(path);
}

void TestHttpsServer::setReply(const std::string& path, HttpsReply reply) {
  std::lock_guard lock(_state->mutex);
  _state->replies[path] = std::move(reply);
}

std::vector<HttpsRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(_state->mutex);
  return _state->requests;
}

std::size_t TestHttpsServer::requestCount(std::string_view path) const {
  std::lock_guard lock(_state->mutex);
  return static_cast<std::size_t>(
      std::count_if(_state->requests.begin(), _state->requests.end(), [&](const auto& r) {
        return std::string_view(r.target).substr(0, r.target.find('?')) == path;
      }));
}

} // namespace pellmoor::test
