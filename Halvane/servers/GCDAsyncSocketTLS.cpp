// TLS of the asynchronous socket over OpenSSL. The TLS layer reads and writes the
// descriptor through the socket's own functions (a custom BIO), so that its bytes pass
// the TLS pre-buffer and the socket's readiness flags exactly as plain bytes do.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "servers/GCDAsyncSocket.h"
#include "servers/GCDAsyncSocketPackets.h"

namespace {

// Bits in sslVerifyOptions_, read by verifyCallback to let specific chain failures pass.
enum VerifyOptions : uint8_t {
  kVerifyNothing = 1 << 0,      // chain validation switched off
  kAllowAnyRoot = 1 << 1,       // an unknown or self-signed root passes
  kAllowExpiredRoots = 1 << 2,  // an expired certificate above the leaf passes
  kAllowExpiredLeaf = 1 << 3,   // an expired leaf passes
};

// The fallback applies only when the key is absent.
bool boolSetting(const hv::Dictionary& settings, const char* key, bool fallback) {
  const hv::Value* v = settings.find(key);
  return v ? v->boolValue() : fallback;
}

// A read-only memory BIO over the data; the data must outlive it, and the caller frees it.
BIO* bioFromData(const hv::Data& d) { return BIO_new_mem_buf(d.data(), static_cast<int>(d.size())); }

}  // namespace

// The glue between OpenSSL's BIO calls and the socket.
class GCDAsyncSocketTLSIO {
 public:
  // Built once on first use and kept for the life of the process; each BIO of this type carries
  // the socket as its data.
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "GCDAsyncSocket");
      BIO_meth_set_write(meth, &GCDAsyncSocketTLSIO::write);
      BIO_meth_set_read(meth, &GCDAsyncSocketTLSIO::read);
      BIO_meth_set_ctrl(meth, &GCDAsyncSocketTLSIO::ctrl);
      // Marking the BIO initialised lets OpenSSL call read and write on it. No destroy function is
      // set, so freeing the BIO leaves the socket alone.
      BIO_meth_set_create(meth, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return meth;
    }();
    return m;
  }

  static int read(BIO* b, char* out, int outLength) {
    // Cleared on each call, so a retry flag from an earlier call cannot linger.
    BIO_clear_retry_flags(b);
    auto* sock = static_cast<GCDAsyncSocket*>(BIO_get_data(b));
    if (!sock || outLength <= 0) return 0;
    size_t len = static_cast<size_t>(outLength);
    long status = sock->sslReadWithBuffer(reinterpret_cast<uint8_t*>(out), &len);
    // Bytes are handed over even when the socket also reported would-block.
    if (len > 0) return static_cast<int>(len);
    if (status == GCDAsyncSocketTLSWouldBlock) {
      // With the retry flag set, -1 makes OpenSSL report SSL_ERROR_WANT_READ.
      BIO_set_retry_read(b);
      return -1;
    }
    return 0;  // end of input or a failed descriptor
  }

  static int write(BIO* b, const char* in, int inLength) {
    BIO_clear_retry_flags(b);
    auto* sock = static_cast<GCDAsyncSocket*>(BIO_get_data(b));
    if (!sock || inLength <= 0) return 0;
    size_t len = static_cast<size_t>(inLength);
    long status = sock->sslWriteWithBuffer(reinterpret_cast<const uint8_t*>(in), &len);
    if (len > 0) return static_cast<int>(len);
    // Writes follow the same contract: nothing sent plus would-block asks OpenSSL to retry.
    if (status == GCDAsyncSocketTLSWouldBlock) {
      BIO_set_retry_write(b);
      return -1;
    }
    // -1 without a retry flag surfaces as a write error.
    return -1;
  }

  static long ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      // Writes go straight to the descriptor, so a flush has nothing left to do; every other
      // control reports 0.
      case BIO_CTRL_FLUSH: return 1;
      default: return 0;
    }
  }

  static int verifyCallback(int preverifyOk, X509_STORE_CTX* ctx) {
    // Called for each certificate check; a check that passed is left alone.
    if (preverifyOk) return 1;
    // The socket is found through the SSL object's app data, set in maybeStartTLS.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* sock = ssl ? static_cast<GCDAsyncSocket*>(SSL_get_app_data(ssl)) : nullptr;
    if (!sock) return 0;
    uint8_t options = sock->sslVerifyOptions_;
    // Returning 1 overrides the failed check, and the handshake goes on.
    if (options & kVerifyNothing) return 1;
    int err = X509_STORE_CTX_get_error(ctx);
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    switch (err) {
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      // Unknown, self-signed or missing issuers pass only with kAllowAnyRoot.
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return (options & kAllowAnyRoot) ? 1 : 0;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        // Depth 0 is the peer's own certificate; higher depths are the certificates above it.
        if (depth == 0) return (options & kAllowExpiredLeaf) ? 1 : 0;
        return (options & kAllowExpiredRoots) ? 1 : 0;
      default: return 0;
    }
  }
};

void GCDAsyncSocket::startTLS(std::optional<hv::Dictionary> tlsSettings) {
  // Absent settings become an empty dictionary, so every setting takes its default.
  auto packet = std::make_shared<GCDAsyncSpecialPacket>(tlsSettings ? std::move(*tlsSettings) : hv::Dictionary());
  auto self = shared_from_this();
  onSocketQueueAsync([self, packet] {
    // The request is dropped silently when the socket has not started, TLS is already queued, or
    // I/O is forbidden; kQueuedTLS stops a second request.
    if ((self->flags_ & kSocketStarted) && !(self->flags_ & kQueuedTLS) && !(self->flags_ & kForbidReadsWrites)) {
      // The same packet goes to both queues, so reads and writes queued earlier finish first and
      // each side stops at the same point.
      self->readQueue_.push_back(QueueItem{nullptr, nullptr, packet});
      self->writeQueue_.push_back(QueueItem{nullptr, nullptr, packet});
      self->flags_ |= kQueuedTLS;
      self->maybeDequeueRead();
      self->maybeDequeueWrite();
    }
  });
}

void GCDAsyncSocket::maybeStartTLS() {
  requireSocketQueue("maybeStartTLS");
  // Runs only once both the read and the write side have reached the TLS packet; whichever arrives
  // second starts it.
  if (!(flags_ & kStartingReadTLS) || !(flags_ & kStartingWriteTLS)) return;
  // Both queues hold the same packet, so the read side's settings serve both.
  const hv::Dictionary& settings = currentReadTLS_->tlsSettings;
  bool isServer = boolSetting(settings, kCFStreamSSLIsServer, false);

  sslCtx_ = SSL_CTX_new(isServer ? TLS_server_method() : TLS_client_method());
  sslContext_ = sslCtx_ ? SSL_new(sslCtx_) : nullptr;
  if (!sslContext_) {
    closeWithError(otherError("Error in SSLNewContext"));
    return;
  }
  // Lets verifyCallback find this socket.
  SSL_set_app_data(sslContext_, this);
  // Lets a retried write come from a different buffer address with the same content.
  SSL_set_mode(sslContext_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(GCDAsyncSocketTLSIO::method());
  if (!bio) {
    closeWithError(otherError("Error in SSLSetIOFuncs"));
    return;
  }
  BIO_set_data(bio, this);
  // One BIO serves both directions; the SSL object owns it from here and frees it with itself.
  SSL_set_bio(sslContext_, bio, bio);
  if (isServer)
    SSL_set_accept_state(sslContext_);
  else
    SSL_set_connect_state(sslContext_);

  // Peer name.
  if (const hv::Value* peer = settings.find(kCFStreamSSLPeerName)) {
    // The name is used both for SNI and for matching the certificate's host; a non-string value,
    // or either call failing, closes the socket.
    const std::string* name = peer->asString();
    if (!name || SSL_set_tlsext_host_name(sslContext_, name->c_str()) != 1 ||
        SSL_set1_host(sslContext_, name->c_str()) != 1) {
      closeWithError(otherError("Error in SSLSetPeerDomainName"));
      return;
    }
  }

  // What the certificate check lets pass (a client checks the server's chain).
  sslVerifyOptions_ = 0;
  if (boolSetting(settings, kCFStreamSSLAllowsAnyRoot, false)) sslVerifyOptions_ |= kAllowAnyRoot;
  if (boolSetting(settings, kCFStreamSSLAllowsExpiredRoots, false)) sslVerifyOptions_ |= kAllowExpiredRoots;
  // Chain validation stays on unless the setting explicitly turns it off.
  if (!boolSetting(settings, kCFStreamSSLValidatesCertificateChain, true)) sslVerifyOptions_ |= kVerifyNothing;
  if (boolSetting(settings, kCFStreamSSLAllowsExpiredCertificates, false)) sslVerifyOptions_ |= kAllowExpiredLeaf;
  // Only a client checks its peer; a server does not ask for a client certificate.
  if (!isServer) {
    // Loads OpenSSL's default trust locations.
    if (SSL_CTX_set_default_verify_paths(sslCtx_) != 1) {
      closeWithError(otherError("Error in SSLSetEnableCertVerify"));
      return;
    }
    SSL_set_verify(sslContext_, SSL_VERIFY_PEER, &GCDAsyncSocketTLSIO::verifyCallback);
  }

  // Identity and chain.
  if (const hv::Value* certs = settings.find(kCFStreamSSLCertificates)) {
    // The first entry must be PEM data holding both the certificate and its private key; later
    // entries are chain certificates. An empty list or a non-data entry fails.
    const hv::Array* list = certs->asArray();
    bool ok = list && !list->empty();
    for (size_t i = 0; ok && i < list->size(); ++i) {
      const hv::Data* pem = (*list)[i].asData();
      if (!pem) {
        ok = false;
        break;
      }
      BIO* mem = bioFromData(*pem);
      X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr);
      if (i == 0) {
        BIO_free(mem);
        // PEM_read_bio_X509 consumed the BIO, so a fresh one over the same data is needed to read
        // the key.
        mem = bioFromData(*pem);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr);
        ok = cert && key && SSL_use_certificate(sslContext_, cert) == 1 && SSL_use_PrivateKey(sslContext_, key) == 1 &&
             SSL_check_private_key(sslContext_) == 1;
        // SSL_use_certificate and SSL_use_PrivateKey take their own references, so the local ones
        // are released either way.
        EVP_PKEY_free(key);
        X509_free(cert);
      } else {
        // add1 takes its own reference too.
        ok = cert && SSL_add1_chain_cert(sslContext_, cert) == 1;
        X509_free(cert);
      }
      BIO_free(mem);
    }
    if (!ok) {
      // OpenSSL's error queue is emptied so these failures do not show up in later calls on this
      // thread.
      ERR_clear_error();
      closeWithError(otherError("Error in SSLSetCertificate"));
      return;
    }
  }

  // Protocol level.
  if (const hv::Value* level = settings.find(kCFStreamSSLLevel)) {
    const std::string* text = level->asString();
    int minVersion = 0, maxVersion = 0;
    // A non-string or unrecognised level fails.
    bool known = true;
    if (!text) {
      known = false;
    } else if (*text == kCFStreamSocketSecurityLevelSSLv2) {
      minVersion = maxVersion = SSL2_VERSION;
    } else if (*text == kCFStreamSocketSecurityLevelSSLv3) {
      minVersion = maxVersion = SSL3_VERSION;
    } else if (*text == kCFStreamSocketSecurityLevelTLSv1) {
      minVersion = maxVersion = TLS1_VERSION;
    } else if (*text != kCFStreamSocketSecurityLevelNegotiatedSSL) {
      known = false;
    }
    bool ok = known;
    // A named level pins the minimum and maximum to the same version; the negotiated level skips
    // this step and keeps OpenSSL's default range.
    if (ok && minVersion != 0)
      ok = SSL_set_min_proto_version(sslContext_, minVersion) == 1 &&
           SSL_set_max_proto_version(sslContext_, maxVersion) == 1;
    if (!ok) {
      closeWithError(otherError("Error in SSLSetProtocolVersionEnabled"));
      return;
    }
  }

  // Cipher suites, by their two-byte identifiers.
  if (const hv::Value* suites = settings.find(GCDAsyncSocketSSLCipherSuites)) {
    const hv::Array* list = suites->asArray();
    std::string tls12, tls13;
    STACK_OF(SSL_CIPHER)* available = SSL_get_ciphers(sslContext_);
    if (list && available) {
      for (const hv::Value& v : *list) {
        // Each entry is a two-byte suite identifier; one that matches no suite OpenSSL offers is
        // skipped.
        auto id = static_cast<uint16_t>(v.intValue());
        for (int i = 0; i < sk_SSL_CIPHER_num(available); ++i) {
          const SSL_CIPHER* c = sk_SSL_CIPHER_value(available, i);
          if (SSL_CIPHER_get_protocol_id(c) != id) continue;
          // TLS 1.3 suites are set through a separate call by their standard names; the others use
          // OpenSSL's names in a colon-separated list.
          bool isTLS13 = (id >> 8) == 0x13;  // the TLS 1.3 suites are 0x13xx
          std::string& out = isTLS13 ? tls13 : tls12;
          if (!out.empty()) out += ":";
          out += isTLS13 ? SSL_CIPHER_standard_name(c) : SSL_CIPHER_get_name(c);
        }
      }
    }
    // At least one suite must have matched.
    bool ok = !tls12.empty() || !tls13.empty();
    if (ok && !tls12.empty()) ok = SSL_set_cipher_list(sslContext_, tls12.c_str()) == 1;
    // Runs even with an empty TLS 1.3 list, which leaves no TLS 1.3 suites enabled when only older
    // suites were listed.
    if (ok) ok = SSL_set_ciphersuites(sslContext_, tls13.c_str()) == 1;
    if (!ok) {
      ERR_clear_error();
      closeWithError(otherError("Error in SSLSetEnabledCiphers"));
      return;
    }
  }

  // Diffie-Hellman parameters.
  if (const hv::Value* dh = settings.find(GCDAsyncSocketSSLDiffieHellmanParameters)) {
    const hv::Data* pem = dh->asData();
    bool ok = false;
    if (pem) {
      BIO* mem = bioFromData(*pem);
      EVP_PKEY* params = PEM_read_bio_Parameters(mem, nullptr);
      BIO_free(mem);
      // SSL_set0_tmp_dh_pkey takes ownership only on success, so the parameters are freed here
      // only on failure.
      ok = params && SSL_set0_tmp_dh_pkey(sslContext_, params) == 1;
      if (!ok) EVP_PKEY_free(params);
    }
    if (!ok) {
      ERR_clear_error();
      closeWithError(otherError("Error in SSLSetDiffieHellmanParams"));
      return;
    }
  }

  // Bytes that arrived before the handshake belong to the TLS layer.
  sslPreBuffer_ = std::make_unique<GCDAsyncSocketPreBuffer>(4096);
  size_t preBufferLength = preBuffer_->availableBytes();
  // Bytes that arrived with or before the handshake move to the TLS pre-buffer, so the BIO read
  // feeds them to OpenSSL first.
  if (preBufferLength > 0) {
    sslPreBuffer_->ensureCapacityForWrite(preBufferLength);
    std::memcpy(sslPreBuffer_->writeBuffer(), preBuffer_->readBuffer(), preBufferLength);
    preBuffer_->didRead(preBufferLength);
    sslPreBuffer_->didWrite(preBufferLength);
  }
  // Clears any earlier status, so the handshake is judged on its own.
  sslErrCode_ = 0;
  continueSSLHandshake();
}

void GCDAsyncSocket::continueSSLHandshake() {
  requireSocketQueue("continueSSLHandshake");
  if (!sslContext_) return;
  // Emptying the error queue first makes SSL_get_error reflect only this handshake step.
  ERR_clear_error();
  int ret = SSL_do_handshake(sslContext_);
  if (ret == 1) {
    // Both starting flags are cleared and the socket marked secure before the delegate hears of
    // it.
    flags_ &= ~(kStartingReadTLS | kStartingWriteTLS);
    flags_ |= kSocketSecure;
    notifyDelegate([](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) { d.socketDidSecure(s); });
    // Ends both TLS packets so the next queued read and write can start.
    endCurrentRead();
    endCurrentWrite();
    maybeDequeueRead();
    maybeDequeueWrite();
    return;
  }
  int err = SSL_get_error(sslContext_, ret);
  // The handshake waits; the BIO calls have already resumed the source they need.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  long status = GCDAsyncSocketTLSProtocol;
  // A failed certificate check is reported as a bad certificate, a descriptor failure during the
  // handshake as an abort, and anything else as a protocol error.
  if (SSL_get_verify_result(sslContext_) != X509_V_OK)
    status = GCDAsyncSocketTLSBadCert;
  else if (sslErrCode_ == GCDAsyncSocketTLSClosedAbort)
    status = GCDAsyncSocketTLSClosedAbort;
  ERR_clear_error();
  closeWithError(sslError(status));
}

long GCDAsyncSocket::sslReadWithBuffer(uint8_t* buffer, size_t* bufferLength) {
  // Nothing is known to wait in the kernel or the TLS pre-buffer, so the source is asked to fire
  // and would-block is returned with 0 bytes.
  if (socketFDBytesAvailable_ == 0 && sslPreBuffer_->availableBytes() == 0) {
    resumeReadSource();
    *bufferLength = 0;
    return GCDAsyncSocketTLSWouldBlock;
  }
  size_t totalBytesRead = 0;
  size_t wanted = *bufferLength;
  bool done = false;
  bool socketError = false;

  // Bytes kept from earlier calls come first, in order.
  size_t preBuffered = sslPreBuffer_->availableBytes();
  if (preBuffered > 0) {
    size_t n = std::min(preBuffered, wanted);
    std::memcpy(buffer, sslPreBuffer_->readBuffer(), n);
    sslPreBuffer_->didRead(n);
    totalBytesRead += n;
    done = totalBytesRead == wanted;
  }

  if (!done && socketFDBytesAvailable_ > 0) {
    int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
    size_t bytesToRead = static_cast<size_t>(socketFDBytesAvailable_);
    size_t remaining = wanted - totalBytesRead;
    // The whole known amount is read at once. When it exceeds what OpenSSL asked for, it lands in
    // the TLS pre-buffer and only the asked part is copied out: 1000 waiting with 5 asked leaves
    // 995 for later calls.
    bool readIntoPreBuffer = bytesToRead > remaining;
    uint8_t* target;
    if (readIntoPreBuffer) {
      sslPreBuffer_->ensureCapacityForWrite(bytesToRead);
      target = sslPreBuffer_->writeBuffer();
    } else {
      target = buffer + totalBytesRead;
    }
    ssize_t result = ::read(fd, target, bytesToRead);
    if (result < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN) socketError = true;
      socketFDBytesAvailable_ = 0;
    } else if (result == 0) {
      // A zero read means the peer closed; here it is reported as an abort.
      socketError = true;
      socketFDBytesAvailable_ = 0;
    } else {
      size_t got = static_cast<size_t>(result);
      socketFDBytesAvailable_ = socketFDBytesAvailable_ > got ? socketFDBytesAvailable_ - got : 0;
      if (readIntoPreBuffer) {
        sslPreBuffer_->didWrite(got);
        size_t n = std::min(got, remaining);
        std::memcpy(buffer + totalBytesRead, sslPreBuffer_->readBuffer(), n);
        sslPreBuffer_->didRead(n);
        totalBytesRead += n;
      } else {
        totalBytesRead += got;
      }
      done = totalBytesRead == wanted;
    }
  }

  *bufferLength = totalBytesRead;
  if (done) return GCDAsyncSocketTLSNoErr;
  // The abort is also stored in sslErrCode_, so the close can report it.
  if (socketError) {
    sslErrCode_ = GCDAsyncSocketTLSClosedAbort;
    return GCDAsyncSocketTLSClosedAbort;
  }
  // Bytes already copied are returned with would-block, and the BIO hands them over; the source is
  // resumed only when nothing was read.
  if (totalBytesRead == 0) resumeReadSource();
  return GCDAsyncSocketTLSWouldBlock;
}

long GCDAsyncSocket::sslWriteWithBuffer(const uint8_t* buffer, size_t* bufferLength) {
  // This flag is cleared whenever the kernel refused a send or took only part of it, so the next
  // write waits for the write source.
  if (!(flags_ & kSocketCanAcceptBytes)) {
    resumeWriteSource();
    *bufferLength = 0;
    return GCDAsyncSocketTLSWouldBlock;
  }
  size_t bytesToWrite = *bufferLength;
  int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the failure comes back as an
  // error instead.
  ssize_t result = ::send(fd, buffer, bytesToWrite, MSG_NOSIGNAL);
  if (result < 0) {
    *bufferLength = 0;
    flags_ &= ~kSocketCanAcceptBytes;
    if (errno == EWOULDBLOCK || errno == EAGAIN) {
      resumeWriteSource();
      return GCDAsyncSocketTLSWouldBlock;
    }
    // Any other error is an abort, which the BIO turns into a write error.
    return GCDAsyncSocketTLSClosedAbort;
  }
  *bufferLength = static_cast<size_t>(result);
  if (result == 0) {
    flags_ &= ~kSocketCanAcceptBytes;
    resumeWriteSource();
    return GCDAsyncSocketTLSWouldBlock;
  }
  // A partial send reports the count taken, and the BIO passes that count on.
  if (static_cast<size_t>(result) < bytesToWrite) {
    flags_ &= ~kSocketCanAcceptBytes;
    resumeWriteSource();
    return GCDAsyncSocketTLSWouldBlock;
  }
  return GCDAsyncSocketTLSNoErr;
}

void GCDAsyncSocket::closeSSLContext() {
  // A plain socket never touches OpenSSL, not even its per-thread error state.
  if (!sslContext_ && !sslCtx_) return;
  if (sslContext_) {
    // Say goodbye when the session was up; never wait for the answer.
    if ((flags_ & kSocketSecure) && (socket4FD_ != -1 || socket6FD_ != -1)) SSL_shutdown(sslContext_);
    // Also frees the BIO set in maybeStartTLS.
    SSL_free(sslContext_);
    sslContext_ = nullptr;
  }
  if (sslCtx_) {
    SSL_CTX_free(sslCtx_);
    sslCtx_ = nullptr;
  }
  // Leaves no OpenSSL errors queued on this thread.
  ERR_clear_error();
}
