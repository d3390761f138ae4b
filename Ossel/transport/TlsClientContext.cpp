// OpenSSL underneath asio's context: verification of the chain by the context, of the name by
// the session's verification parameters, so one context serves connections to many hosts.
#include "Ossel/transport/TlsClientContext.hpp"

#include "Log/Log.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace ossel {
namespace {

void logFailure(std::string_view message) {
  unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  pellmoor::log::write("ossel", "tls", pellmoor::log::Level::error, message,
                       {{"reason", code != 0 ? text : "unknown"}});
}

// Adds every certificate of the PEM text to the store; false when there is none or one is bad.
bool addCertificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  int added = 0;
  bool ok = true;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, certificate) != 1) ok = false;
    X509_free(certificate);
    ++added;
  }
  // The loop ends on "no start line" once the text is used up; anything else is a bad block.
  unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)
    ERR_clear_error();
  else if (last != 0)
    ok = false;
  BIO_free(bio);
  return ok && added > 0;
}

} // namespace

std::optional<TlsClientContext> TlsClientContext::make(const TlsClientOptions& options) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    logFailure("could not require TLS 1.2");
    return std::nullopt;
  }
  // The built-in locations, not SSL_CTX_set_default_verify_paths: that one lets SSL_CERT_FILE
  // and SSL_CERT_DIR replace the trust store.
  bool fileLoaded = SSL_CTX_load_verify_file(native, X509_get_default_cert_file()) == 1;
  bool folderAdded = SSL_CTX_load_verify_dir(native, X509_get_default_cert_dir()) == 1;
  ERR_clear_error();
  if (!fileLoaded && !folderAdded) {
    logFailure("could not load the system trust store");
    return std::nullopt;
  }
  if (!options.extraCertificateAuthorityPem.empty() &&
      !addCertificates(SSL_CTX_get_cert_store(native), options.extraCertificateAuthorityPem)) {
    logFailure("extra certificate authority is not valid PEM");
    return std::nullopt;
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return TlsClientContext(std::move(context));
}

bool TlsClientContext::prepareSession(SSL* session, std::string_view host) {
  if (session == nullptr || host.empty()) return false;
  std::string name(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(session);
  boost::system::error_code error;
  boost::asio::ip::make_address(name, error);
  if (!error) {
    // An address is matched against the certificate's IP entries and never sent as SNI.
    return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return false;
  return SSL_set_tlsext_host_name(session, name.c_str()) == 1;
}

} // namespace ossel
