/*
 * Checks the server's Basic and Digest authentication through a loopback server, and the parser
 * for the Authorization header. DigestConnection guards every path that begins with "/secret",
 * knows one user with one password and answers "ok" to whatever passes; BasicConnection keeps
 * those hooks and only turns Digest off. digestHeader builds a qop=auth answer the way a client
 * would: HA1 = md5("ann:test realm:" + password), HA2 = md5("GET:" + uri), response =
 * md5(HA1:nonce:nc:"abc":auth:HA2). The Digest test runs on a virtual clock, so a nonce ages only
 * when the test advances it.
 */
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "hv/clock.h"
#include "servers/HTTPAuthentication.h"
#include "servers/HTTPDataResponse.h"
#include "servers/HTTPUtilities.h"

namespace {

class DigestConnection : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;
  // rfind with position 0 only matches at the start, so this is a prefix test: "/secret/other" is
  // guarded too, and "/open" is not.
  bool isPasswordProtected(const std::string& path) override { return path.rfind("/secret", 0) == 0; }
  std::string realm() override { return "test realm"; }
  // Any other user gets no password, so every credential for that user is refused.
  std::optional<std::string> passwordForUser(const std::string& user) override {
    if (user == "ann") return std::string("s3cret");
    return std::nullopt;
  }
  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string&, const hv::Data&,
                                                      const std::string&) override {
    return std::make_shared<HTTPDataResponse>(hv::Data{'o', 'k'});
  }
};

class BasicConnection : public DigestConnection {
 public:
  using DigestConnection::DigestConnection;
  bool useDigestAccessAuthentication() override { return false; }
};

// The method is fixed to GET, so these headers only fit GET requests. The uri and password
// parameters let a test send a uri that differs from the request line, or a wrong password, while
// the rest of the header stays valid.
std::string digestHeader(const std::string& nonce, const std::string& nc, const std::string& uri = "/secret",
                         const std::string& password = "s3cret") {
  std::string ha1 = hvhttp::md5Hex("ann:test realm:" + password);
  std::string ha2 = hvhttp::md5Hex("GET:" + uri);
  std::string response = hvhttp::md5Hex(ha1 + ":" + nonce + ":" + nc + ":abc:auth:" + ha2);
  return "Authorization: Digest username=\"ann\", realm=\"test realm\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", qop=auth, nc=" + nc + ", cnonce=\"abc\", response=\"" + response + "\"\r\n";
}

// Gives "" when there is no challenge header or it has no nonce, which the test asserts against.
std::string nonceOf(const hvtest::HTTPReply& reply) {
  std::string challenge = reply.header("www-authenticate");
  auto nonce = HTTPAuthenticationRequest::quotedSubHeaderFieldValue("nonce", challenge);
  return nonce.value_or("");
}

// Gives -1 when no reply arrives, a value that no HTTP status can take.
int statusOf(hvtest::LoopbackClient& client, const std::string& extra, const std::string& path = "/secret") {
  client.send(request("GET", path, extra));
  auto reply = client.readResponse();
  return reply ? reply->status : -1;
}

TEST(HTTPAuthenticationTest, DigestChallengeResponseReplayAndStaleNonce) {
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  TestHTTPServer<DigestConnection> http;
  hvtest::LoopbackClient client(http.port);

  // A path outside "/secret" is answered without any challenge.
  EXPECT_EQ(statusOf(client, "", "/open"), 200);
  client.send(request("GET", "/secret"));
  auto challenge = client.readResponse();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 401);
  std::string nonce = nonceOf(*challenge);
  ASSERT_FALSE(nonce.empty());
  EXPECT_EQ(challenge->header("www-authenticate"),
            "Digest realm=\"test realm\", qop=\"auth\", nonce=\"" + nonce + "\"");

  // The nonce count has to grow with each use of a nonce: count 1 passes once, and sending it
  // again is refused as a replay.
  EXPECT_EQ(statusOf(client, digestHeader(nonce, "00000001")), 200);
  EXPECT_EQ(statusOf(client, digestHeader(nonce, "00000001")), 401);  // replayed count
  EXPECT_EQ(statusOf(client, digestHeader(nonce, "00000002")), 200);
  // The counts keep rising here, so each refusal comes from the bad password, the bad uri or the
  // unknown nonce, and not from a repeated count.
  EXPECT_EQ(statusOf(client, digestHeader(nonce, "00000003", "/secret", "wrong")), 401);
  EXPECT_EQ(statusOf(client, digestHeader(nonce, "00000004", "/secret/other")), 401);  // uri differs from the request's
  EXPECT_EQ(statusOf(client, digestHeader("made-up", "00000005")), 401);

  hvtest::LoopbackClient second(http.port);
  // A nonce is not tied to the connection it was issued on; the new connection may start again at
  // count 1.
  EXPECT_EQ(statusOf(second, digestHeader(nonce, "00000001")), 200);  // a recent nonce on a new connection
  // One second past the 300 s limit named below.
  clock->advance(301);
  hvtest::LoopbackClient third(http.port);
  EXPECT_EQ(statusOf(third, digestHeader(nonce, "00000009")), 401);  // issued more than 300 s ago
}

TEST(HTTPAuthenticationTest, BasicCredentials) {
  TestHTTPServer<BasicConnection> http;
  hvtest::LoopbackClient client(http.port);
  client.send(request("GET", "/secret"));
  auto challenge = client.readResponse();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->status, 401);
  EXPECT_EQ(challenge->header("www-authenticate"), "Basic realm=\"test realm\"");

  // Base64 of "user:password", formatted as a complete header line.
  auto basic = [](const std::string& credentials) {
    auto b64 = hvhttp::base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size());
    return "Authorization: Basic " + b64 + "\r\n";
  };
  EXPECT_EQ(statusOf(client, basic("ann:s3cret")), 200);
  EXPECT_EQ(statusOf(client, basic("ann:wrong")), 401);
  EXPECT_EQ(statusOf(client, basic("ann")), 401);  // no colon
  EXPECT_EQ(statusOf(client, basic("bob:s3cret")), 401);
  // Credentials that are not valid base64 and a scheme with no credentials are both refused, just
  // like a wrong password.
  EXPECT_EQ(statusOf(client, "Authorization: Basic !!notbase64\r\n"), 401);
  EXPECT_EQ(statusOf(client, "Authorization: Basic\r\n"), 401);
}

TEST(HTTPAuthenticationTest, ParsingTheAuthorizationHeader) {
  auto parse = [](const std::string& value) {
    HTTPMessage m = HTTPMessage::initEmptyRequest();
    // Builds a parsed request from raw text without any socket, so the parser can be tested on its
    // own.
    m.appendData(std::string_view("GET / HTTP/1.1\r\nAuthorization: " + value + "\r\n\r\n"));
    return HTTPAuthenticationRequest(m);
  };
  // The scheme word alone, with no credentials after it, counts as neither scheme.
  auto exactlyBasic = parse("Basic");
  EXPECT_FALSE(exactlyBasic.isBasic());
  EXPECT_FALSE(exactlyBasic.isDigest());
  // The scheme is matched without regard to case, and the spaces around the credentials are
  // trimmed.
  auto basic = parse("bAsIc   dXNlcjpwdw==  ");
  EXPECT_TRUE(basic.isBasic());
  EXPECT_EQ(basic.base64Credentials(), "dXNlcjpwdw==");
  auto digest = parse(
      "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", qop=\"auth\", nc=00000001, "
      "cnonce=\"c\", response=\"abc\"");
  EXPECT_TRUE(digest.isDigest());
  EXPECT_EQ(digest.username(), "u");
  EXPECT_EQ(digest.realm(), "r");
  EXPECT_EQ(digest.uri(), "/x");
  EXPECT_EQ(digest.qop(), "auth");  // quoted form accepted too
  EXPECT_EQ(digest.nc(), "00000001");
  EXPECT_EQ(digest.response(), "abc");
  // A missing closing quote gives no value; a last unquoted value runs to the end.
  EXPECT_FALSE(HTTPAuthenticationRequest::quotedSubHeaderFieldValue("a", "a=\"open"));
  EXPECT_EQ(HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue("nc", "x=1, nc=0002"), "0002");
  // An unquoted value has to end at a comma or at the end of the text; a space followed by more
  // text makes it invalid.
  EXPECT_FALSE(HTTPAuthenticationRequest::nonquotedSubHeaderFieldValue("nc", "nc=0002 trailing"));
}

}  // namespace
