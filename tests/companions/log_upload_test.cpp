// The monitor's log uploader in process, against the fake service over loopback https:
// the signed request, the size limit, bounded retries, the folder watch and the zipping of
// what the log folder holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "LogUploadRequest.h"
#include "UploadLogIfAvailable.h"
#include "companions/companion_process.h"
#include "core/CompanionLog.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/paths.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace fs = std::filesystem;

namespace {

using hv::Dictionary;
using hv::Value;

TEST(LogUploadRequest, TimeStampAndSigningText) {
  // The two expected values differ by 1700000000 × 10,000,000, so each second of input adds ten
  // million to the fixed value returned for zero.
  EXPECT_EQ(LogUploadRequest::secondsSinceReboot(1700000000), 638355968000000000LL);
  EXPECT_EQ(LogUploadRequest::secondsSinceReboot(0), 621355968000000000LL);

  // Each case pairs raw signing text with its expected escape: a blank stays, reserved punctuation
  // and '%' become upper-case %XX, a UTF-8 character is escaped byte by byte, and "~._-" pass
  // through.
  struct Case {
    std::string text, encoded;
  } cases[] = {
      {"ts=1&environment=PROD-2&candidate-id=abc", "ts%3D1%26environment%3DPROD-2%26candidate-id%3Dabc"},
      {"a b", "a b"},  // the blank stays
      {"!*'();:@&=+$,/?%#[]\"", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%22"},
      {"caf\xC3\xA9~._-", "caf%C3%A9~._-"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogUploadRequest::encodeForSigning(c.text), c.encoded) << c.text;
  // The expected hex is the standard SHA-1 digest of "abc", so the helper returns lower-case hex
  // of the plain digest.
  EXPECT_EQ(LogUploadRequest::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(LogUploadRequest, ValuesThatWouldChangeTheQueryAreEscapedInTheUrlOnly) {
  // '&', '=' and a blank in the identity would split or change the query if put in the URL as they
  // are.
  LogUploadRequest::Identity identity{"P&1", "ENV", "I=2", "C 3", "MACOSXDHV"};
  std::optional<std::string> url = LogUploadRequest::requestUrl("https://h/up", identity, 5, "salt");
  ASSERT_TRUE(url);
  // Everything before "&sc=" is compared, which also shows that the signature is the last
  // parameter and that the other six keep a fixed order.
  EXPECT_EQ(url->substr(0, url->find("&sc=")),
            "https://h/"
            "up?ts=5&environment=ENV&program-id=P%261&halvane-type=MACOSXDHV&institution-id=I%3D2&candidate-id=C%203");
  // The signature covers the values as they are.
  const auto items = LogUploadRequest::queryItems(identity, 5);
  // Adding 4 skips the "&sc=" itself, leaving only the signature value.
  EXPECT_EQ(url->substr(url->find("&sc=") + 4), LogUploadRequest::signature(items, "salt"));
  // The text that gets signed keeps the unescaped values, so the service must unescape before it
  // checks the signature.
  EXPECT_EQ(LogUploadRequest::queryText(items),
            "ts=5&environment=ENV&program-id=P&1&halvane-type=MACOSXDHV&institution-id=I=2&candidate-id=C 3");
  // A base that does not parse as a URL gives no request URL at all rather than a malformed one.
  EXPECT_FALSE(LogUploadRequest::requestUrl("not a url", identity, 5, "salt"));
}

class LogUploader : public ::testing::Test {
 protected:
  hvtest::TempHome home;
  // The fourth secret must equal the salt given to the uploader below, or the service would report
  // every upload's signature as invalid.
  hvtest::FakeProviderService service{hvtest::FakeProviderService::Secrets{"shared", "cep", "salt", "log-salt"},
                                      hvtest::TestCertificates::shared()};
  std::shared_ptr<UploadLogIfAvailable> uploader = std::make_shared<UploadLogIfAvailable>("log-salt");
  // The uploader watches and zips this folder inside the temporary home, so no test touches the
  // real log folder.
  fs::path folder = home / "Library/Logs/Halvane";

  void SetUp() override {
    // The fake service presents a certificate from the test authority; without this extra CA the
    // https client would refuse the loopback connection.
    hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
    CompanionLog::setUp(0, 0, 0);
    // Short timings keep the retries, waits and request timeouts used by the tests below within
    // fractions of a second.
    uploader->setTiming({0.05, 0.01, 0.05});
    fs::create_directories(folder);
  }
  void TearDown() override { CompanionLog::tearDown(); }

  // Writes the identity file the uploader reads; an absent endpoint or size limit leaves that key
  // out entirely rather than writing it empty.
  void identity(std::optional<std::string> endpoint, std::optional<std::string> zipFileSize = std::nullopt) {
    Dictionary values{{"programId", "PRG"},   {"candidateId", "CAND"},      {"institutionId", "INST"},
                      {"environment", "ENV"}, {"halvaneType", "MACOSXDHV"}, {"appName", "Halvane"}};
    if (endpoint) values.set("endPointURL", *endpoint);
    if (zipFileSize) values.set("zipFileSize", *zipFileSize);
    hvtest::writePlist(hv::Paths::join(hv::Paths::applicationSupport(), "ORN/halvane.plist"), Value(values));
  }
  std::string put(const std::string& name, size_t size, char fill = 'z') {
    const std::string path = (folder / name).string();
    EXPECT_TRUE(hv::files::writeFile(path, std::string(size, fill)).ok());
    return path;
  }
  std::string log() { return hvtest::readText(CompanionLog::currentLogFilePath().value_or("")); }
  // Upload work is asynchronous, so tests wait, bounded by the hang guard, until the uploader
  // reports no archive pending.
  bool settled() {
    return hvtest::waitUntil([&] { return !uploader->isZipAvailable(); }, hvtest::kHangGuardSeconds);
  }
};

// The archive is reported twice, once by the folder watch and once directly, yet the service must
// see a single post.
TEST_F(LogUploader, ANewArchiveIsPostedSignedOnceAndDeletedAfterA200) {
  identity(service.logUploadUrl());
  uploader->monitoringForLogZip();
  ASSERT_EQ(uploader->presentedItemURL(), folder.string());
  const std::string archive = put("Halvane 1.log.zip", 300, 'a');  // seen by the folder watch
  uploader->presentedSubitemDidChangeAtURL(archive);               // and reported again
  ASSERT_TRUE(settled());

  ASSERT_EQ(service.logUploads().size(), 1u);
  const hvtest::ReceivedLogUpload upload = service.logUploads()[0];
  EXPECT_TRUE(upload.signatureValid);
  EXPECT_EQ(upload.fileName, "Halvane 1.log.zip");
  EXPECT_EQ(upload.archive, std::string(300, 'a'));
  std::vector<std::string> names;
  for (const auto& [name, value] : upload.params) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ts", "environment", "program-id", "halvane-type", "institution-id",
                                             "candidate-id", "sc"}));
  // The ts parameter must be the uploader's own timestamp, not one recomputed by the test.
  EXPECT_EQ(upload.param("ts"), std::to_string(uploader->ts()));
  const hvtest::ServiceRequest request = service.requestsTo(hvtest::FakeProviderService::kLogUploadPath).at(0);
  EXPECT_EQ(request.header("User-Agent"), "MacOSXDHV");
  EXPECT_EQ(request.header("Content-Type"),
            std::string("multipart/form-data; boundary=") + LogUploadRequest::kBoundary);
  // Deletion after a 200 response is what keeps the next run from sending the same archive again.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_NE(log().find("All files uploaded successfully"), std::string::npos);
}

TEST_F(LogUploader, TheSizeLimitComesFromTheIdentityFile) {
  struct Case {
    std::optional<std::string> setting;
    int32_t limit;
  } cases[] = {{std::nullopt, 1048576}, {"0", 1048576}, {"", 1048576}, {"abc", 1048576}, {"-5", 1048576}, {"200", 200}};
  for (const Case& c : cases) {
    auto fresh = std::make_shared<UploadLogIfAvailable>("log-salt");
    identity(service.logUploadUrl(), c.setting);
    fresh->monitoringForLogZip();
    EXPECT_EQ(fresh->zipFileSizeInBytes(), c.limit) << c.setting.value_or("(absent)");
  }

  // At the limit an archive goes; one byte more and it is deleted unsent.
  uploader->monitoringForLogZip();
  const std::string atLimit = put("a.zip", 200);
  const std::string above = put("b.zip", 201);
  uploader->uploadZipFile(atLimit);
  // At 201 bytes the archive is one over the limit and is deleted without a request.
  uploader->uploadZipFile(above);
  ASSERT_TRUE(settled());
  ASSERT_EQ(service.logUploads().size(), 1u);
  EXPECT_EQ(service.logUploads()[0].fileName, "a.zip");
  EXPECT_FALSE(fs::exists(above));
  EXPECT_NE(log().find("The ZIP file is greater than 200 bytes so deleted the file."), std::string::npos);
}

TEST_F(LogUploader, AFailingEndpointIsTriedABoundedNumberOfTimesAndTheArchiveKept) {
  identity(service.logUploadUrl());
  uploader->monitoringForLogZip();
  // Ten planned 500 responses outnumber the attempts, so every attempt fails.
  std::vector<hvtest::ServiceFault> failures(10, hvtest::ServiceFault::withStatus(500));
  service.planConnections(failures);
  const std::string archive = put("kept.zip", 50);
  // Picks up archives already in the folder rather than waiting for the watch to report them.
  uploader->scheduleRemainingArchives();
  ASSERT_TRUE(settled());
  EXPECT_EQ(service.requestsTo(hvtest::FakeProviderService::kLogUploadPath).size(),
            static_cast<size_t>(UploadLogIfAvailable::kMaximumAttempts));
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_NE(log().find("the archive is kept for a later run"), std::string::npos);
}

TEST_F(LogUploader, AHangingEndpointTimesOutAndTheNextAttemptDelivers) {
  identity(service.logUploadUrl());
  uploader->monitoringForLogZip();
  // Only the first connection hangs; the request timeout ends it and the retry reaches a healthy
  // service.
  service.planConnections({hvtest::ServiceFault::hang()});
  const std::string archive = put("late.zip", 50);
  uploader->uploadZipFile(archive);
  ASSERT_TRUE(settled());
  EXPECT_EQ(service.logUploads().size(), 1u);
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(LogUploader, WithoutAUsableEndpointNothingIsWatchedSentOrDeleted) {
  // Absent, empty, non-https and host-less endpoints are each unusable.
  for (std::optional<std::string> endpoint :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("ftp://host/x"),
        std::optional<std::string>("nohost")}) {
    auto fresh = std::make_shared<UploadLogIfAvailable>("log-salt");
    identity(endpoint);
    fresh->monitoringForLogZip();
    EXPECT_FALSE(fresh->presentedItemURL());
    const std::string archive = put("stays.zip", 10);
    // Even with an archive present, nothing is pending when no endpoint is usable.
    EXPECT_FALSE(fresh->isZipAvailable());
    fresh->uploadZipFile(archive);
    EXPECT_TRUE(fs::exists(archive));
  }
  EXPECT_TRUE(service.logUploads().empty());
}

TEST_F(LogUploader, ZippingTakesPlainLogFilesOnlyAndNeverOverwritesAnArchive) {
  // The endpoint only has to be usable; zipping never contacts it.
  identity("https://127.0.0.1:9/unused");
  uploader->monitoringForLogZip();
  put("a.log", 100, 'l');
  // An earlier archive keeps its name and bytes, so the new archive of a.log gets the ".2.zip"
  // name instead.
  put("a.log.zip", 7, 'o');  // an archive of an earlier run, not yet uploaded
  put("empty.log", 0);
  put(".hidden.log", 10);
  put("notes.txt", 10);
  fs::create_directories(folder / "dir.log");
  hvtest::TempDir outside;
  const std::string target = (outside / "secret.log").string();
  ASSERT_TRUE(hv::files::writeFile(target, std::string("secret")).ok());
  fs::create_symlink(target, folder / "link.log");
  // Directories, symlinks and FIFOs named ".log" must all be skipped; opening the FIFO for reading
  // could block.
  ASSERT_EQ(::mkfifo((folder / "pipe.log").c_str(), 0600), 0);

  uploader->zipLogFiles();

  EXPECT_FALSE(fs::exists(folder / "a.log"));
  EXPECT_EQ(hvtest::readText((folder / "a.log.zip").string()), std::string(7, 'o'));
  EXPECT_GT(fs::file_size(folder / "a.log.2.zip"), 0u);
  EXPECT_FALSE(fs::exists(folder / "empty.log"));
  for (const char* kept : {".hidden.log", "notes.txt", "dir.log", "link.log", "pipe.log"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / kept))) << kept;
  // The link's target outside the folder is neither read into an archive nor removed.
  EXPECT_EQ(hvtest::readText(target), "secret");
  EXPECT_FALSE(fs::exists(folder / "link.log.zip"));
}

}  // namespace
