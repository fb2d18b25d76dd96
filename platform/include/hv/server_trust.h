// A TLS server's certificate as a client sees it, and trust in it: the chain evaluated
// against the system's CAs and the program's extra CA files (those of the shared HTTP
// client) with the host name checked, and the per-host exceptions the person accepted.
#pragma once

#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"

namespace hv {

// What a trust handler sees of the peer during the TLS handshake.
struct ServerTrust {
  std::string host;
  int port = 443;
  // The peer's chain, leaf first, DER-encoded.
  std::vector<Data> chain{};
  // Whether the chain passed the standard verification (CA store and host name).
  bool trusted = false;
  // The leaf's public key in its plain external form: PKCS#1 RSAPublicKey DER for
  // RSA, the uncompressed point (04 || X || Y) for EC keys. Empty when unreadable.
  Data leafPublicKey() const;
  // The common name of the leaf certificate's issuer ("" when none).
  std::string leafIssuerCommonName() const;
};

// Success when the chain leads to a trusted CA and the leaf names the host; else the reason.
Status evaluateServerTrust(const ServerTrust& trust);

// Connects to host:port, completes a TLS handshake without trusting anything yet and
// answers the peer's chain, evaluated as above. Bounded: the whole probe takes at most
// `timeoutSeconds`; a stalled, closed or non-TLS peer is an error saying which. Blocks the
// calling thread (run it on a queue where the loop must go on).
Result<ServerTrust> probeServerTrust(const std::string& host, int port, double timeoutSeconds);

// Hosts whose untrusted certificate the person chose to accept for this run.
class TrustExceptions {
 public:
  static TrustExceptions& shared();
  void allow(const std::string& host);
  bool isAllowed(const std::string& host) const;
  void clear();

 private:
  std::vector<std::string> hosts_;
};

}  // namespace hv
