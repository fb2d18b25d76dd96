/*
 * Checks a server's certificate chain against the system's default trust locations plus the HTTP
 * client's extra CA files, and matches the leaf against the host. Any failure comes back as an
 * untrusted-certificate error whose text says why. TrustExceptions keeps a process-wide list of
 * hosts that callers may exempt, guarded by one file-level mutex.
 */
#include "hv/server_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "hv/http_client.h"
#include "hv/web_types.h"

namespace hv {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::mutex& exceptionsMutex() {
  static auto* m = new std::mutex;
  return *m;
}

Error untrusted(std::string why) {
  return Error{kURLErrorDomain, URLErrorCode::ServerCertificateUntrusted, std::move(why)};
}

}  // namespace

Status evaluateServerTrust(const ServerTrust& trust) {
  if (trust.chain.empty()) return untrusted("no certificate");
  // The first DER blob is the leaf. Later blobs that fail to parse are left out of the
  // intermediates instead of failing the check.
  X509Ptr leaf = parseCertificate(trust.chain.front());
  if (!leaf) return untrusted("the certificate does not parse");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  for (size_t i = 1; i < trust.chain.size(); ++i)
    if (X509Ptr c = parseCertificate(trust.chain[i])) sk_X509_push(intermediates.get(), c.release());

  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_set_default_paths(store.get());
  for (const auto& file : HttpClient::shared().extraCaFiles())
    X509_STORE_load_locations(store.get(), file.c_str(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  // An address literal is matched against the certificate's IP addresses.
  if (!trust.host.empty() && !X509_VERIFY_PARAM_set1_ip_asc(param, trust.host.c_str()))
    X509_VERIFY_PARAM_set1_host(param, trust.host.c_str(), trust.host.size());

  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get())) return untrusted("no verifier");
  // Only a return of 1 means the chain reached a trusted root and the name matched. Any other
  // result turns the context's error code into the message.
  if (X509_verify_cert(ctx.get()) == 1) return Status::success();
  return untrusted(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

TrustExceptions& TrustExceptions::shared() {
  static auto* e = new TrustExceptions;
  return *e;
}

void TrustExceptions::allow(const std::string& host) {
  std::lock_guard lock(exceptionsMutex());
  // Adding a host that is already listed leaves the list unchanged. Comparison is exact, so names
  // that differ only in case are separate entries.
  if (!std::count(hosts_.begin(), hosts_.end(), host)) hosts_.push_back(host);
}

bool TrustExceptions::isAllowed(const std::string& host) const {
  std::lock_guard lock(exceptionsMutex());
  return std::count(hosts_.begin(), hosts_.end(), host) > 0;
}

void TrustExceptions::clear() {
  std::lock_guard lock(exceptionsMutex());
  hosts_.clear();
}

}  // namespace hv
