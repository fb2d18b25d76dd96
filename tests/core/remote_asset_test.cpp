/*
 * Runs HVRemoteAsset::downloadContent against a local HTTPS server that uses the shared test
 * certificates. It checks the code each answer status gives, and that the body is kept only on
 * success and within the size bound. It also checks how the file name and the request's limits are
 * filled in. The fixture trusts the test CA in the shared HTTP client for the length of a test,
 * then puts the client's earlier list back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HVRemoteAsset.h"
#include "hv/http_client.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"

namespace {

class RemoteAssetTest : public ::testing::Test {
 protected:
  const hvtest::TestCertificates& certs = hvtest::TestCertificates::shared();
  hvtest::LoopbackHttpServer server{{}, certs};

  // Copied when the fixture is built, before SetUp adds the test CA, so the restore in TearDown
  // leaves that CA out.
  std::vector<std::string> savedCaFiles = hv::HttpClient::shared().extraCaFiles();

  void SetUp() override { hv::HttpClient::shared().addExtraCaFile(certs.caFile); }
  // Other tests of this program may have trusted files of their own.
  void TearDown() override {
    // Cleared and refilled rather than removing one entry, so the list ends exactly as it began,
    // order included.
    hv::HttpClient::shared().clearExtraCaFiles();
    for (const std::string& file : savedCaFiles) hv::HttpClient::shared().addExtraCaFile(file);
  }

  std::string url(const std::string& path) { return "https://localhost:" + std::to_string(server.port()) + path; }
};

TEST_F(RemoteAssetTest, StatusDecidesWhetherTheBytesAreUsed) {
  server.route("/files/recording.m4a", hvtest::LoopbackResponse::text(200, "AUDIO\x01\x02", "audio/mp4"));
  server.route("/missing.pdf", hvtest::LoopbackResponse::text(404, "<html>not found</html>"));
  server.route("/ni.pdf", hvtest::LoopbackResponse::text(501, "no"));
  server.route("/error.pdf", hvtest::LoopbackResponse::text(500, "boom"));
  server.route("/gone.pdf", hvtest::LoopbackResponse::text(410, "gone"));

  struct Case {
    std::string path;
    int32_t status;
    std::string body;
  };
  // Only the 200 route gives code 0 and keeps its body; the other statuses give the codes listed,
  // 500 and 410 both 9, and leave the buffer empty.
  const Case cases[] = {{"/files/recording.m4a", 0, "AUDIO\x01\x02"},
                        {"/missing.pdf", 6, ""},
                        {"/ni.pdf", 7, ""},
                        {"/error.pdf", 9, ""},
                        {"/gone.pdf", 9, ""}};
  for (const Case& c : cases) {
    HVRemoteAsset asset;
    asset.remoteContentURL = url(c.path);
    EXPECT_EQ(asset.downloadContent(), c.status) << c.path;
    EXPECT_TRUE(asset.fetching);
    EXPECT_EQ(std::string(asset.contentBuffer.begin(), asset.contentBuffer.end()), c.body) << c.path;
  }

  // A body beyond the bound fails the download, its bytes unused.
  HVRemoteAsset bounded;
  bounded.remoteContentURL = url("/files/recording.m4a");
  // Four bytes against a 7-byte body (five letters and two raw bytes), so this download fails and
  // keeps nothing.
  bounded.maxContentBytes = 4;
  EXPECT_EQ(bounded.downloadContent(), 9);
  EXPECT_TRUE(bounded.contentBuffer.empty());

  HVRemoteAsset asset;
  // The query part is dropped from the file name, which is taken from the last path segment.
  asset.remoteContentURL = url("/files/recording.m4a?token=1");
  ASSERT_EQ(asset.downloadContent(), 0);
  EXPECT_EQ(asset.contentFileName, "recording.m4a");
  EXPECT_EQ(asset.bytesReceived, 0);
  ASSERT_TRUE(asset.downloadRequest);
  EXPECT_EQ(asset.downloadRequest->timeout, HVRemoteAsset::kTimeout);
  EXPECT_EQ(asset.downloadRequest->maxBodyBytes, HVRemoteAsset::kMaxContentBytes);
}

TEST_F(RemoteAssetTest, UnreachableMalformedAndOtherSchemesFailPlainHttpIsFetched) {
  hvtest::LoopbackHttpServer plain(
      [](const hvtest::RecordedRequest&) { return hvtest::LoopbackResponse::text(200, "x"); });
  // Taken before stop, so it names a port that no longer listens.
  std::string closed = url("/x.pdf");
  server.stop();
  const std::string addresses[] = {closed,         "", "not a url", "ftp://localhost/x.pdf", "file:///etc/hostname",
                                   "http:///x.pdf"};
  for (const std::string& address : addresses) {
    HVRemoteAsset asset;
    asset.remoteContentURL = address;
    EXPECT_EQ(asset.downloadContent(), HVRemoteAsset::kFailed) << address;
    EXPECT_TRUE(asset.contentBuffer.empty());
  }
  // None of the failing addresses reached the plain server, not even the ones with no host.
  EXPECT_EQ(plain.requestCount(), 0u);

  // Page requests take http as well as https.
  HVRemoteAsset asset;
  asset.remoteContentURL = plain.url("/x.pdf");
  EXPECT_EQ(asset.downloadContent(), HVRemoteAsset::kDownloaded);
  EXPECT_EQ(std::string(asset.contentBuffer.begin(), asset.contentBuffer.end()), "x");
  EXPECT_EQ(plain.requestCount(), 1u);
}

}  // namespace
