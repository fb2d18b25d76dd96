// TLS of the WebSocket streams over OpenSSL: the server's context made from its PEM
// certificates, a client context that checks the peer, and the handshake of a fresh
// connection driven on a run loop before its streams open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/run_loop.h"
#include "hv/value.h"

struct ssl_st;
struct ssl_ctx_st;

namespace pstls {

struct ContextFree {
  void operator()(ssl_ctx_st* context) const;
};
using Context = std::unique_ptr<ssl_ctx_st, ContextFree>;

// PEM data values: the first holds the private key and its certificate, any others are
// chain certificates. Null when they do not make an identity.
Context serverContext(const std::vector<hv::Data>& certificates);
// Checks the server's chain against the system's roots and `extraRootsPem` (PEM, may be
// empty), unless `validatesChain` is false.
Context clientContext(bool validatesChain, const std::string& extraRootsPem);

// Runs the handshake of `ssl` (set up for its side, on `fd`) on `loop`, bounded by
// `timeoutSeconds`; `done` gets the session, or null and the error, on the loop's thread.
// The descriptor stays the caller's.
void handshake(ssl_st* ssl, int fd, hv::RunLoop& loop, double timeoutSeconds,
               std::function<void(ssl_st* session, std::optional<hv::Error> error)> done);

// A session for `fd` on `context`: the accepting side, or the connecting side that names
// and checks `peerName`. Null on failure.
ssl_st* newServerSession(ssl_ctx_st* context, int fd);
ssl_st* newClientSession(ssl_ctx_st* context, int fd, const std::string& peerName);
void freeSession(ssl_st* ssl);

}  // namespace pstls
