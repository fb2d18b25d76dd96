/*
 * Builds a two-level certificate chain with OpenSSL: a self-signed CA, and a localhost server
 * certificate that the CA signs, each on a fresh EC P-256 key. generate() returns the chain as PEM
 * plus the server key's raw public form. It also writes the CA certificate into a new mkdtemp
 * folder, which is registered for removal when the program exits. shared() keeps one generated set
 * for the whole program. A failed checked step throws runtime_error naming that step.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace hvtest {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Both issuer and subject go into the context so that the "hash" and "keyid" extensions can be
  // derived from their keys; the CA passes itself as both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
  X509* cert = X509_new();
  // The value 2 means X.509 version 3, which the extensions added later require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from a day ago until 10*365*24*3600 = 315,360,000 seconds ahead, so a certificate made
  // now already verifies for a clock that lags.
  X509_gmtime_adj(X509_getm_notBefore(cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halvane Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The CA files outlive every certificate made: they go when the test program ends
// (a forked child's exit leaves them to its parent).
void removeAtExit(const std::string& folder) {
  // Heap objects that are never freed, so the atexit handler can still read the list after static
  // destructors have run.
  static auto* folders = new std::vector<std::string>;
  // The pid of the first caller; a forked child that exits has another pid, so its handler returns
  // without removing the parent's folders.
  static const pid_t owner = ::getpid();
  static std::mutex* mutex = new std::mutex;
  std::lock_guard lock(*mutex);
  // The handler is registered only with the first folder, so it runs once however many folders
  // follow.
  if (folders->empty())
    std::atexit([] {
      if (::getpid() != owner) return;
      std::error_code ignored;
      for (const std::string& f : *folders) std::filesystem::remove_all(f, ignored);
    });
  folders->push_back(folder);
}

}  // namespace

TestCertificates TestCertificates::generate() {
  // Shared by every call, so each certificate gets a distinct serial: the first generate() uses 1
  // and 2, the next uses 3 and 4.
  static long serial = 1;
  TestCertificates out;

  EVP_PKEY* caKey = newKey();
  X509* ca = newCertificate(caKey, "Halvane Test CA", serial++);
  // Issuer name equals subject name, so the CA is self-signed.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, caKey, EVP_sha256()) > 0, "CA signature");

  EVP_PKEY* serverKey = newKey();
  X509* server = newCertificate(serverKey, "localhost", serial++);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server, ca, NID_ext_key_usage, "serverAuth");
  addExtension(server, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  // "keyid" copies the CA's subject key identifier, which is why the CA was given one above.
  addExtension(server, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(server, caKey, EVP_sha256()) > 0, "server signature");

  out.caCertificatePem = pemOf(ca);
  out.serverCertificatePem = pemOf(server);
  out.serverKeyPem = pemOf(serverKey);
  // Called first with nullptr to get the length. The second call writes through p, which it
  // advances, so the call uses a copy of the data pointer.
  int len = i2d_PublicKey(serverKey, nullptr);
  out.serverPublicKey.resize(static_cast<size_t>(len));
  unsigned char* p = out.serverPublicKey.data();
  i2d_PublicKey(serverKey, &p);

  std::string folder = (std::filesystem::temp_directory_path() / "hv-certs-XXXXXX").string();
  check(mkdtemp(folder.data()) != nullptr, "temporary folder");
  removeAtExit(folder);
  out.caFile = folder + "/ca.pem";
  std::ofstream(out.caFile) << out.caCertificatePem;

  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return out;
}

const TestCertificates& TestCertificates::shared() {
  // Generated on the first call only; it is never freed, so it stays valid for code that runs at
  // exit.
  static const TestCertificates* certificates = new TestCertificates(generate());
  return *certificates;
}

}  // namespace hvtest
