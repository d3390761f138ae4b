// A scriptable HTTPS/1.1 server on loopback for tests and benchmarks: each path answers with a
// chosen status and body, and can leave out the length, cut the body short or stall. One
// request per connection; unknown paths get 404. The certificate is made when it starts.
#pragma once

#include "tests/support/https/TestCertificates.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellmoor::test {

struct HttpsReply {
  enum class Length { declared, omitted };

  int status = 200;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::vector<std::pair<std::string, std::string>> headers;
  // `omitted` sends no Content-Length and ends the body by closing the connection.
  Length length = Length::declared;
  // Sends only this many body bytes (after the full length was declared), then closes.
  std::optional<std::size_t> truncateAfter;
  // After the bytes above, holds the connection open without a word until the server stops.
  bool stall = false;
  // Sends the whole reply, head included, one byte per this gap: each read of the client is
  // answered, yet the reply takes as long as the gap times its length.
  std::optional<std::chrono::milliseconds> trickle;

  static HttpsReply text(int status, std::string body) {
    HttpsReply reply;
    reply.status = status;
    reply.body = std::make_shared<const std::string>(std::move(body));
    return reply;
  }
};

struct HttpsRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers; // names in lower case
};

class TestHttpsServer {
public:
  // Listens on 127.0.0.1 with a certificate for 127.0.0.1 and localhost.
  TestHttpsServer();
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  std::uint16_t port() const;
  // The authority that signed the server's certificate, for the client's extra trust.
  const std::string& authorityPem() const;
  // "https://<host>:<port><path>".
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Scripts the answer for a path (the target without its query).
  void setReply(const std::string& path, HttpsReply reply);
  std::vector<HttpsRequest> requests() const;
  std::size_t requestCount(std::string_view path) const;

private:
  struct State;
  std::unique_ptr<State> _state;
};

} // namespace pellmoor::test
