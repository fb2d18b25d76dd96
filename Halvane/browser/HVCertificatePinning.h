// Server key pinning, shared by both engines: the keys the settings configure per host,
// the comparison with a server's leaf key, and the synchronous probe a navigation decision
// makes before an https address may load. Each decision has its own result; the issuer
// name and the keys of the first mismatch are kept for the error report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/server_trust.h"
#include "hv/web_types.h"

// The outcome of one pin check.
struct HVPinCheck {
  // False only when the host has configured keys and none equals the server's.
  bool certificateOK = true;
  // The lower-case host that was checked ("" when nothing was probed).
  std::string checkedHost;
};

class HVCertificatePinning {
 public:
  using Probe = std::function<hv::Result<hv::ServerTrust>(const std::string& host, int port, double timeoutSeconds)>;
  // Seconds a probe may take; the decision's wait ends shortly after in any case.
  static constexpr double kProbeTimeout = 10;

  static HVCertificatePinning& shared();
  // Replaces how servers are probed (nullptr: the platform's TLS probe).
  static void setProbe(Probe probe);

  // The probe of a navigation: http and host-less addresses pass unprobed; for https the
  // server's chain is fetched off the main thread while the main run loop spins (bounded)
  // and compared with the pins. A server that cannot be reached passes here: its page
  // cannot load either, and the web view's own challenge checks the pins again.
  HVPinCheck checkCertificateForRequest(const hv::URLRequest& request);
  // Compares a server's leaf key with the keys configured for the host; logs each step.
  bool matchesPins(const hv::ServerTrust& trust, const std::string& lowerHost);
  // A web view's server-trust challenge: whether the host has configured keys and the
  // server's matches none (a host without keys is neither compared nor logged).
  bool pinsRefuse(const hv::ServerTrust& trust, const std::string& lowerHost);
  // The configured keys of a host (upper-case hex of the key's external form).
  static std::vector<std::string> pinsForHost(const std::string& lowerHost);
  static std::string hexKey(const hv::Data& key);

  const std::string& issuerName() const { return issuerName_; }
  const std::string& retrievedKey() const { return retrievedKey_; }
  const std::string& expectedKey() const { return expectedKey_; }
  // Forgets the kept names and keys (tests).
  void reset();

 private:
  std::string issuerName_;
  std::string retrievedKey_;
  std::string expectedKey_;
};
