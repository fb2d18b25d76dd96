/*
 * Connects to a host over TCP, runs a TLS client handshake with OpenSSL's own chain check turned
 * off, copies the peer's certificate chain as DER bytes into a ServerTrust and judges it with
 * evaluateServerTrust. One deadline, computed from the timeout, bounds the connect and every
 * handshake wait. Each wait polls the nonblocking socket for whichever direction OpenSSL asks for.
 * Socket and the unique_ptr owners release the descriptor, context and session on each return
 * path, and NoBrokenPipeSignal keeps SIGPIPE from ending the process during the probe.
 */
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "hv/server_trust.h"
#include "hv/web_types.h"

namespace hv {
namespace {

// Every failure of the probe is reported through this, as an error in the URL error domain.
Error probeError(long code, std::string what) { return Error{kURLErrorDomain, code, std::move(what)}; }

// Owns one descriptor, with -1 meaning none, so that each early return from the probe closes the
// socket.
class Socket {
 public:
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// A peer that closes early must not end the process: SIGPIPE is held back on this thread
// while the probe writes, and one raised meanwhile is taken away afterwards.
class NoBrokenPipeSignal {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so the destructor drains only
  // a signal raised during the probe.
  NoBrokenPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoBrokenPipeSignal() {
    if (!wasPending_) {
      timespec none{0, 0};
      // A zero timeout makes sigtimedwait return at once; the loop consumes what is pending, and
      // the mask is restored only afterwards so a drained SIGPIPE is never delivered.
      while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

using Deadline = std::chrono::steady_clock::time_point;

// Whole milliseconds until the deadline, floored at 0: 1.5 s left gives 1500, and 0.4 ms left
// gives 0, which callers treat as expired.
int remainingMs(Deadline deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the descriptor is ready as asked; false at the deadline.
bool waitFor(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    // After EINTR the loop polls again with the recomputed remaining time, so signals never
    // stretch the total wait past the deadline; a poll that times out returns false on the next
    // pass.
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Status connectTo(Socket& socket, const std::string& host, int port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first resolved address is tried.
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return probeError(URLErrorCode::CannotFindHost, "cannot resolve " + host);
  // Frees the addrinfo chain on every later return; found stays valid until then.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  socket.fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket.fd < 0) return probeError(URLErrorCode::CannotConnectToHost, "no socket");
  // A nonblocking connect normally fails with EINPROGRESS, and the outcome is read once the socket
  // turns writable.
  if (::connect(socket.fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS)
    return probeError(URLErrorCode::CannotConnectToHost, "connection refused");
  if (!waitFor(socket.fd, POLLOUT, deadline)) return probeError(URLErrorCode::TimedOut, "connection timed out");
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error) return probeError(URLErrorCode::CannotConnectToHost, "connection refused");
  return Status::success();
}

}  // namespace

Result<ServerTrust> probeServerTrust(const std::string& host, int port, double timeoutSeconds) {
  // A negative timeout is clamped to 0, so the first wait fails with TimedOut; 2.5 s becomes 2500
  // ms.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(std::max(timeoutSeconds, 0.0) * 1000));
  // Declared first so it is destroyed last, after the session and socket, keeping SIGPIPE blocked
  // through SSL_shutdown.
  NoBrokenPipeSignal noSignal;
  Socket socket;
  if (Status connected = connectTo(socket, host, port, deadline); !connected.ok()) return connected.error();

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return probeError(URLErrorCode::SecureConnectionFailed, "no TLS context");
  // The chain is judged below, the same way as a web view's.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(context.get()), SSL_free);
  SSL_set_fd(ssl.get(), socket.fd);
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  for (;;) {
    // Empties OpenSSL's error queue so ERR_get_error below reports this step's failure, not an
    // older one.
    ERR_clear_error();
    int result = SSL_connect(ssl.get());
    if (result == 1) break;
    int reason = SSL_get_error(ssl.get(), result);
    // Only WANT_READ and WANT_WRITE are retried after waiting; any other reason ends the
    // handshake.
    short events = reason == SSL_ERROR_WANT_READ ? POLLIN : reason == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) {
      char text[256] = "the peer closed the connection";
      if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
      return probeError(URLErrorCode::SecureConnectionFailed, std::string("TLS handshake failed: ") + text);
    }
    if (!waitFor(socket.fd, events, deadline)) return probeError(URLErrorCode::TimedOut, "TLS handshake timed out");
  }

  ServerTrust trust;
  trust.host = host;
  trust.port = port;
  // i2d_X509 allocates out itself because it starts null; the bytes are copied and then freed, and
  // an encoding of length 0 or less is skipped.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      unsigned char* out = nullptr;
      int n = i2d_X509(sk_X509_value(chain, i), &out);
      if (n > 0) trust.chain.emplace_back(out, out + n);
      OPENSSL_free(out);
    }
  }
  if (trust.chain.empty()) return probeError(URLErrorCode::SecureConnectionFailed, "the peer sent no certificate");
  // An untrusted chain still yields a successful result, with trusted false.
  trust.trusted = evaluateServerTrust(trust).ok();
  SSL_shutdown(ssl.get());
  return trust;
}

}  // namespace hv
