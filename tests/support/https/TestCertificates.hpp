// A certificate authority and a server certificate signed by it, made at run time with the
// OpenSSL API so no private key lives in the repository.
#pragma once

#include <string>
#include <vector>

namespace pellmoor::test {

struct TestCertificates {
  std::string authorityPem;   // trust this one in the client
  std::string certificatePem; // the server's leaf certificate
  std::string privateKeyPem;  // the server's key

  // A fresh authority and a leaf valid for the given names and IP addresses (P-256, one day).
  static TestCertificates make(const std::vector<std::string>& dnsNames = {"localhost"},
                               const std::vector<std::string>& ipAddresses = {"127.0.0.1"});
};

} // namespace pellmoor::test
