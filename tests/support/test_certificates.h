// A test certificate authority and a server certificate for loopback TLS, made
// at run time with OpenSSL (EC P-256). The server certificate names "localhost",
// 127.0.0.1 and ::1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvtest {

struct TestCertificates {
  std::string caCertificatePem;
  std::string serverCertificatePem;
  std::string serverKeyPem;
  // A PEM file holding the CA certificate (for HttpClient's extra CA files).
  std::string caFile;
  // The server key's plain external form (the uncompressed EC point).
  std::vector<uint8_t> serverPublicKey;

  // Made once per test program; the files live in a temporary folder.
  static const TestCertificates& shared();
  // A fresh authority and server certificate (another CA than shared()).
  static TestCertificates generate();
};

}  // namespace hvtest
