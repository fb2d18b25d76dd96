/*
 * Wraps OpenSSL for the WebSocket streams: it builds server and client contexts, creates sessions
 * bound to a socket, and runs a non-blocking handshake on a run loop. A shared Handshake calls
 * SSL_do_handshake and, whenever OpenSSL wants to read or write, watches the descriptor for that
 * and steps again, until success, failure or a timer ends it. The callback then receives the
 * finished session, or null with an error. Failures are reported in the SSL error domain, and the
 * OpenSSL error queue is cleared after failing calls so it does not spill into later calls on the
 * same thread.
 */
#include "servers/WebSocketTLS.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace pstls {
namespace {

// BIO_new_mem_buf reads the bytes in place, so pem must outlive the BIO; each caller here frees
// the BIO before returning.
BIO* memoryOf(const hv::Data& pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); }

hv::Error tlsError(const std::string& what) {
  // Only the first queued error's text is kept; the rest are cleared.
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  // The status the platform's TLS layer gives a failed handshake.
  return hv::Error{"kCFStreamErrorDomainSSL", -9806, code ? what + ": " + text : what};
}

// The state of one handshake on the loop.
struct Handshake {
  ssl_st* ssl = nullptr;
  hv::RunLoop* loop = nullptr;
  int fd = -1;
  hv::RunLoop::WatchId watch = 0;
  std::shared_ptr<hv::Timer> timer;
  std::function<void(ssl_st*, std::optional<hv::Error>)> done;
  bool finished = false;

  void finish(std::optional<hv::Error> error) {
    // The timer and the descriptor watch may both fire; only the first result reaches the
    // callback.
    if (finished) return;
    finished = true;
    if (watch) loop->unwatchFd(watch);
    watch = 0;
    if (timer) timer->invalidate();
    timer.reset();
    auto callback = std::move(done);
    if (error) {
      // On failure the session is freed here and the callback gets null; on success the callback
      // takes ownership of the session.
      freeSession(ssl);
      callback(nullptr, std::move(error));
    } else {
      callback(ssl, std::nullopt);
    }
  }

  static void step(const std::shared_ptr<Handshake>& self) {
    if (self->finished) return;
    // Each step drops the previous watch, because OpenSSL may want to write after having wanted to
    // read, or the reverse.
    if (self->watch) self->loop->unwatchFd(self->watch);
    self->watch = 0;
    const int result = SSL_do_handshake(self->ssl);
    if (result == 1) return self->finish(std::nullopt);
    const int reason = SSL_get_error(self->ssl, result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE)
      return self->finish(tlsError("TLS handshake failed"));
    // The watch holds the handshake only weakly; the timer keeps it alive.
    std::weak_ptr<Handshake> weak = self;
    self->watch = self->loop->watchFd(self->fd, reason == SSL_ERROR_WANT_READ ? hv::FdReadable : hv::FdWritable,
                                      [weak](unsigned) {
                                        if (auto again = weak.lock()) step(again);
                                      });
  }
};

}  // namespace

void ContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

Context serverContext(const std::vector<hv::Data>& certificates) {
  // No certificates gives a null context.
  if (certificates.empty()) return nullptr;
  Context context(SSL_CTX_new(TLS_server_method()));
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Session tickets would be written after the handshake, outside the streams' pace.
  SSL_CTX_set_num_tickets(context.get(), 0);
  bool ok = true;
  for (size_t i = 0; ok && i < certificates.size(); ++i) {
    BIO* memory = memoryOf(certificates[i]);
    X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
    // The first entry's PEM must hold both the leaf certificate and its private key, so the same
    // bytes are read twice; later entries are chain certificates. For example, {leaf plus key,
    // intermediate} yields one identity with one chain certificate.
    if (i == 0) {
      BIO_free(memory);
      memory = memoryOf(certificates[i]);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(memory, nullptr, nullptr, nullptr);
      ok = certificate && key && SSL_CTX_use_certificate(context.get(), certificate) == 1 &&
           SSL_CTX_use_PrivateKey(context.get(), key) == 1 && SSL_CTX_check_private_key(context.get()) == 1;
      EVP_PKEY_free(key);
      // SSL_CTX_use_certificate and SSL_CTX_add1_chain_cert keep their own references, so the
      // local copies are freed.
      X509_free(certificate);
    } else {
      ok = certificate && SSL_CTX_add1_chain_cert(context.get(), certificate) == 1;
      X509_free(certificate);
    }
    BIO_free(memory);
  }
  ERR_clear_error();
  // Any failing entry gives null rather than a half-configured context.
  return ok ? std::move(context) : nullptr;
}

Context clientContext(bool validatesChain, const std::string& extraRootsPem) {
  Context context(SSL_CTX_new(TLS_client_method()));
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  if (!validatesChain) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
  }
  SSL_CTX_set_default_verify_paths(context.get());
  if (!extraRootsPem.empty()) {
    BIO* memory = BIO_new_mem_buf(extraRootsPem.data(), static_cast<int>(extraRootsPem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    // Reads certificates until none remain; the read that ends the loop leaves an error queued,
    // which is cleared below.
    while (X509* root = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, root);
      X509_free(root);
    }
    BIO_free(memory);
    ERR_clear_error();
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// A session on `fd` whose writes may be partial, as the streams' writes are.
static SSL* newSession(ssl_ctx_st* context, int fd) {
  SSL* ssl = context ? SSL_new(context) : nullptr;
  if (!ssl) return nullptr;
  // Partial writes let SSL_write_ex return after part of the buffer, and a moving buffer lets the
  // retry pass a different pointer to the same bytes.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_fd(ssl, fd);
  return ssl;
}

ssl_st* newServerSession(ssl_ctx_st* context, int fd) {
  SSL* ssl = newSession(context, fd);
  if (ssl) SSL_set_accept_state(ssl);
  return ssl;
}

ssl_st* newClientSession(ssl_ctx_st* context, int fd, const std::string& peerName) {
  SSL* ssl = newSession(context, fd);
  if (!ssl) return nullptr;
  SSL_set_connect_state(ssl);
  in6_addr probe;
  // An IP literal is not sent as SNI; verification then matches an address against the
  // certificate's IP entries and a name against its host names.
  const bool isAddress =
      ::inet_pton(AF_INET, peerName.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, peerName.c_str(), &probe) == 1;
  if (!isAddress) SSL_set_tlsext_host_name(ssl, peerName.c_str());
  // The certificate must name the host (or address) connected to.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isAddress)
    X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, peerName.c_str(), 0);
  return ssl;
}

void freeSession(ssl_st* ssl) {
  if (!ssl) return;
  SSL_free(ssl);
  ERR_clear_error();
}

void handshake(ssl_st* ssl, int fd, hv::RunLoop& loop, double timeoutSeconds,
               std::function<void(ssl_st*, std::optional<hv::Error>)> done) {
  auto state = std::make_shared<Handshake>();
  state->ssl = ssl;
  state->fd = fd;
  state->loop = &loop;
  state->done = std::move(done);
  // Posted so that the whole handshake, timer included, runs on the loop's thread, the only thread
  // shown touching the Handshake fields.
  loop.post([state, timeoutSeconds] {
    // The timer holds the handshake until it ends one way or the other.
    state->timer = state->loop->scheduleTimer(timeoutSeconds, false, [state](hv::Timer&) {
      state->finish(hv::Error{"kCFStreamErrorDomainSSL", -9806, "TLS handshake timed out"});
    });
    Handshake::step(state);
  });
}

}  // namespace pstls
