// A throw-away TLS identity for loopback tests: a fresh key and a self-signed
// certificate for "localhost" and 127.0.0.1, in PEM.
#pragma once

#include <string>

#include "hv/value.h"

namespace hvtest {

struct TLSIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;
  // Certificate and key in one PEM text, as the socket's certificate list takes it.
  hv::Data identityPEM() const;
};

// Valid from now for a day, or already expired when `expired`.
TLSIdentity makeSelfSignedIdentity(bool expired = false);

}  // namespace hvtest
