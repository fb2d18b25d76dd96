// Trust in a server's chain: the system's CAs plus the program's extra CA files, with the
// host (name or address) checked.
#include "hv/server_trust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "hv/http_client.h"
#include "hv/web_types.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"

namespace {

// Parses the first PEM certificate and re-encodes it as DER; i2d_X509 allocates the output buffer
// when given a null pointer, which is then copied and freed.
hv::Data der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  hv::Data bytes(out, out + n);
  OPENSSL_free(out);
  X509_free(cert);
  return bytes;
}

TEST(ServerTrustTest, TheTestAuthorityIsTrustedOnlyAsAnExtraCAAndOnlyForItsHost) {
  const auto& certificates = hvtest::TestCertificates::shared();
  hv::ServerTrust trust;
  trust.host = "127.0.0.1";
  trust.chain = {der(certificates.serverCertificatePem)};
  EXPECT_EQ(trust.leafPublicKey(), certificates.serverPublicKey);

  // The shared client's extra CA list is process-wide, so it is cleared first to start from system
  // CAs only.
  hv::HttpClient::shared().clearExtraCaFiles();
  hv::Status untrusted = hv::evaluateServerTrust(trust);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().code, hv::URLErrorCode::ServerCertificateUntrusted);

  // With the test CA added the same chain passes, but only for the host the certificate was issued
  // for.
  hv::HttpClient::shared().addExtraCaFile(certificates.caFile);
  EXPECT_TRUE(hv::evaluateServerTrust(trust).ok());
  trust.host = "other.test";
  EXPECT_FALSE(hv::evaluateServerTrust(trust).ok());
  // Two bytes that are not a certificate, then an empty chain, must both be refused.
  trust.chain = {{0x30, 0x01}};
  EXPECT_FALSE(hv::evaluateServerTrust(trust).ok());
  trust.chain.clear();
  EXPECT_FALSE(hv::evaluateServerTrust(trust).ok());
  hv::HttpClient::shared().clearExtraCaFiles();
}

}  // namespace

namespace {

// A loopback listener: answers each connection with `reply` and closes, or (without a
// reply) never accepts, so the peer stalls in its handshake.
class RawPeer {
 public:
  // The address keeps port 0, so the kernel picks a free port, which getsockname then reads back.
  explicit RawPeer(std::optional<std::string> reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Only with a reply does a thread accept, once; without one, connections wait in the backlog
    // and the peer's TLS handshake gets no answer.
    if (reply)
      thread_ = std::thread([this, text = *reply] {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        (void)!::send(client, text.data(), text.size(), MSG_NOSIGNAL);
        ::close(client);
      });
  }
  // Shutting the listener down makes a thread still blocked in accept return, so the join does not
  // hang.
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(TlsProbeTest, ReadsTheIssuerAndKeyOfALoopbackServer) {
  const auto& certificates = hvtest::TestCertificates::shared();
  hvtest::LoopbackHttpServer server({}, certificates);
  // The extra CA is removed right after the probe, before any assertion can end the test early.
  hv::HttpClient::shared().addExtraCaFile(certificates.caFile);
  auto trust = hv::probeServerTrust("127.0.0.1", server.port(), 10);
  hv::HttpClient::shared().clearExtraCaFiles();
  ASSERT_TRUE(trust.ok()) << trust.error().description;
  EXPECT_TRUE(trust->trusted);
  EXPECT_EQ(trust->leafPublicKey(), certificates.serverPublicKey);
  EXPECT_FALSE(trust->leafIssuerCommonName().empty());
}

TEST(TlsProbeTest, StalledClosedAndGarbagePeersAreErrorsWithTheirCause) {
  RawPeer stalled(std::nullopt);
  // A short 0.2-second limit keeps the stalled case quick and must report a timeout.
  auto timedOut = hv::probeServerTrust("127.0.0.1", stalled.port(), 0.2);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().code, hv::URLErrorCode::TimedOut);

  RawPeer garbage(std::string("HTTP/1.1 400 Bad Request\r\n\r\nnot tls at all"));
  auto refused = hv::probeServerTrust("127.0.0.1", garbage.port(), 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, hv::URLErrorCode::SecureConnectionFailed);
  // The description has to name the handshake as the failing step.
  EXPECT_NE(refused.error().description.find("handshake"), std::string::npos);

  // An empty reply closes the connection at once; only failure is required here.
  RawPeer closing{std::string()};
  EXPECT_FALSE(hv::probeServerTrust("127.0.0.1", closing.port(), 5).ok());
}

}  // namespace
