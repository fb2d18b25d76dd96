// Uploading recordings to the fake service and replaying downloaded files, over real
// HTTP on loopback (real clock: the network does not follow a virtual one).
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "media/media_fixture.h"
#include "services/HVPageAudio.h"
#include "support/later_answer.h"
#include "support/test_certificates.h"

namespace {

using hv::sim::SimAudio;
using hvtest::FakeProviderService;

class AudioUploadTest : public mediatest::MediaTest {
 protected:
  // A fresh fake service per test records every request it receives, so the request counts below
  // start from zero.
  FakeProviderService service{FakeProviderService::Secrets{"shared", "cep", "salt", "log-salt"},
                              hvtest::TestCertificates::shared()};
  // The shared HTTP client trusts the test certificates while the fixture lives.
  mediatest::TrustTestCertificates trust;
  HVPageAudio page{environment()};
  // The call's code, answered on the main loop once the download has ended.
  int32_t replay(const std::string& url, const std::string& cache) {
    hvtest::LaterAnswer<int32_t> code;
    page.replayRecording(url, cache, code.handler());
    // The answer must come later on the main loop, never from inside the call itself.
    EXPECT_FALSE(code.given()) << "answered in the call";
    // Blocks until the handler has been given a code.
    return code.await();
  }

  // A short recording made without the beep.
  std::string recordClip() {
    HVAudioManager& manager = *page.audioManager();
    EXPECT_EQ(manager.createRecorderWithTempFilenameUsingAudioType(0, 2), HVAudioManager::kRecorderCreated);
    // Without a delegate no beep is awaited, so recording starts at once.
    manager.recorder()->setDelegate(nullptr);
    EXPECT_TRUE(manager.startRecording());
    SimAudio::shared().captureInput(0.25);
    EXPECT_TRUE(manager.stopRecording());
    return *manager.currentRecordingFilename();
  }
};

TEST_F(AudioUploadTest, OnlyTheExactAnswerOneIsSuccessWhateverTheStatus) {
  EXPECT_EQ(page.queryVolume(), 0);  // makes the manager
  std::string clip = recordClip();
  auto bytes = hv::files::readFile(clip);
  ASSERT_TRUE(bytes.ok());

  struct Case {
    int status;
    std::string body;
    int32_t expected;
  };
  // Only a body of exactly "1" counts as success, even with status 500. A trailing newline, a
  // leading space, an empty body or any other body gives -1, even with status 200.
  const Case cases[] = {{200, "1", 0},      {500, "1", 0}, {200, "1\n", -1},
                        {200, " 1", -1},    {200, "", -1}, {200, "\xff\xfe<html>", -1},
                        {403, "denied", -1}};
  for (const Case& c : cases) {
    service.setAudioUploadReply(c.status, c.body);
    EXPECT_EQ(page.saveRecordingUsingURL(service.audioUploadUrl()), c.expected) << c.status << " " << c.body;
  }

  auto requests = service.requestsTo(FakeProviderService::kAudioUploadPath);
  // One request is sent per case, including the refused ones, so none of the answers is cached or
  // skipped.
  ASSERT_EQ(requests.size(), std::size(cases));
  // The first request answered 200 with "1". It must carry the whole file as its body.
  const auto& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(request.header("Content-Type"), "binary/octet-stream");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(bytes->size()));
  EXPECT_EQ(request.header("Content-Transfer-Encoding"), "binary");
  std::vector<std::string> order;
  for (const auto& [name, value] : request.headers)
    if (name == "Content-Type" || name == "Content-Length" || name == "Content-Transfer-Encoding")
      order.push_back(name);
  // These three headers must appear in this order.
  EXPECT_EQ(order, (std::vector<std::string>{"Content-Type", "Content-Length", "Content-Transfer-Encoding"}));
}

TEST_F(AudioUploadTest, NothingIsSentWithoutARecordingOrWithAnEmptyFile) {
  // With no recording there is nothing to send, so the answer is -1 and no request goes out.
  EXPECT_EQ(page.saveRecordingUsingURL(service.audioUploadUrl()), -1);

  std::string empty = tmp + "/empty.wav";
  ASSERT_TRUE(hv::files::writeFile(empty, std::string()));
  // An empty file is not sent at all. No request reaches the service.
  HVAudioUploader uploader(empty, nullptr);
  uploader.setPostURL(service.audioUploadUrl());
  uploader.uploadAudio();
  EXPECT_FALSE(uploader.uploadSuccessful());
  EXPECT_TRUE(service.requestsTo(FakeProviderService::kAudioUploadPath).empty());
}

TEST_F(AudioUploadTest, UnreachableHangingOrUnusableEndpointsFail) {
  EXPECT_EQ(page.queryVolume(), 0);
  std::string clip = recordClip();
  for (std::string url :
       {std::string("not a url"), std::string("ftp://127.0.0.1/x"), std::string("https://127.0.0.1:1/x")}) {
    EXPECT_EQ(page.saveRecordingUsingURL(url), -1) << url;
  }
  // The next connection hangs, so only the 1-second timeout ends the upload, as a failure.
  service.planConnections({hvtest::ServiceFault::hang()});
  HVAudioUploader uploader(clip, nullptr);
  uploader.setPostURL(service.audioUploadUrl());
  uploader.setTimeout(1.0);
  uploader.uploadAudio();
  EXPECT_FALSE(uploader.uploadSuccessful());
}

TEST_F(AudioUploadTest, ReplayRecordingStoresTheDownloadInTheTemporaryFolderAndPlaysIt) {
  std::string clip;
  {
    EXPECT_EQ(page.queryVolume(), 0);
    clip = recordClip();
  }
  auto bytes = hv::files::readFile(clip);
  ASSERT_TRUE(bytes.ok());
  service.setUpdateArchive("clip.wav", std::string(bytes->begin(), bytes->end()));
  service.setUpdateArchive("notes.wav", "plain text, not audio");

  // Backslashes in the cache path act as folder separators. The download lands in nested folders
  // under tmp and then plays.
  EXPECT_EQ(replay(service.updateUrl("clip.wav"), "cache\\sub\\clip.wav"), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp + "/cache/sub/clip.wav"));
  EXPECT_TRUE(page.audioManager()->isPlaying());

  // Codes here: 6 for a download that fails, 1 for a file that cannot be played, and 2 for a cache
  // path outside tmp.
  EXPECT_EQ(replay(service.updateUrl("missing.wav"), "x.wav"), 6);
  EXPECT_EQ(replay(service.updateUrl("notes.wav"), "notes.wav"), 1);
  EXPECT_EQ(replay(service.updateUrl("clip.wav"), "..\\outside.wav"), 2);
  EXPECT_EQ(replay(service.updateUrl("clip.wav"), "/etc/clip.wav"), 2);
  // The parent-folder path wrote nothing beside tmp.
  EXPECT_FALSE(std::filesystem::exists(home / "outside.wav"));
}

}  // namespace
