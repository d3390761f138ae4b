// Certificates for the test servers; failures abort, as a test cannot go on without them.
#include "tests/support/https/TestCertificates.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellmoor::test {
namespace {

// Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text. make()
// creates the authority first, because the leaf takes its issuer name, key identifier and
// signature from it. makeCertificate fills in the basic fields and addExtension adds the v3
// extensions; signing comes last, since the signature covers both. The smart pointers free the
// keys and certificates when make() returns, after pemOf has copied them into strings. require
// prints the failed step and aborts the process.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
  }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

Key makeKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  require(key != nullptr, "key generation");
  return key;
}

// The context lets OpenSSL derive values from the two certificates: "hash" from the subject's
// public key, "keyid" from the issuer. For the self-signed authority both arguments are the same
// object.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, long serial) {
  Certificate certificate(X509_new(), X509_free);
  X509* c = certificate.get();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, so a clock that runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer given, the certificate names itself, which makes it a root.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return certificate;
}

std::string pemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

} // namespace

TestCertificates TestCertificates::make(const std::vector<std::string>& dnsNames,
                                        const std::vector<std::string>& ipAddresses) {
  Key authorityKey = makeKey();
  Certificate authority =
      makeCertificate(authorityKey.get(), "Pellmoor Test Authority", nullptr, 1);
  addExtension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be in place before the leaf asks for "keyid", which is taken from this extension.
  addExtension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(authority.get(), authorityKey.get(), EVP_sha256()) > 0, "authority signing");

  Key leafKey = makeKey();
  Certificate leaf = makeCertificate(leafKey.get(), "Pellmoor Test Server", authority.get(), 2);
  std::string names;
  for (const auto& dns : dnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ipAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  addExtension(leaf.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(leaf.get(), authority.get(), NID_ext_key_usage, "serverAuth");
  addExtension(leaf.get(), authority.get(), NID_authority_key_identifier, "keyid");
  if (!names.empty()) addExtension(leaf.get(), authority.get(), NID_subject_alt_name, names);
  require(X509_sign(leaf.get(), authorityKey.get(), EVP_sha256()) > 0, "leaf signing");

  return TestCertificates{pemOf(authority.get()), pemOf(leaf.get()), pemOf(leafKey.get())};
}

} // namespace pellmoor::test
