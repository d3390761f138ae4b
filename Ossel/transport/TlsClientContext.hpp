// The client side of every TLS connection the product opens: the system trust store, peer and
// host-name verification, SNI, TLS 1.2 or later. Tests add their own certificate authority
// through an explicit option; no environment variable changes what is trusted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Declared, not included: asio's TLS headers bring in asio and OpenSSL, and this header reaches
// most of the application through the relay and update options.
namespace boost::asio::ssl {
class context;
}
struct ssl_st;
typedef struct ssl_st SSL;

namespace ossel {

struct TlsClientOptions {
  // One or more PEM certificates trusted in addition to the system store (tests only).
  std::string extraCertificateAuthorityPem;
};

class TlsClientContext {
public:
  // Absent when the extra certificate authority is not valid PEM or the context cannot be
  // set up; the reason is logged.
  static std::optional<TlsClientContext> make(const TlsClientOptions& options = {});

  boost::asio::ssl::context& context() const { return *_context; }

  // Prepares one connection's TLS session for `host` (a DNS name or an IP literal): SNI for a
  // name, and verification of the peer's certificate against that name or address. False
  // when the session cannot be prepared.
  static bool prepareSession(SSL* session, std::string_view host);

private:
  explicit TlsClientContext(std::shared_ptr<boost::asio::ssl::context> context)
      : _context(std::move(context)) {}

  // Shared so that copies can outlive the call that made them while streams still use it.
  std::shared_ptr<boost::asio::ssl::context> _context;
};

} // namespace ossel
