// The capture-session recorder: records once both the session runs and the beep ended;
// a stop is seen by the next captured buffer, which closes the file.
#include <gtest/gtest.h>

#include "hv/run_loop.h"
#include "media/media_fixture.h"
#include "services/MTAudioRecorder.h"

namespace {

using hv::sim::SimAudio;
using mediatest::probe;

class BeepingDelegate : public MTAudioRecorderDelegate {
 public:
  explicit BeepingDelegate(std::string beepPath) : beepPath_(std::move(beepPath)) {}
  void recordingHasStarted(MTAudioRecorder& recorder) override {
    beep_ = HVSound::createWithContentsOfFile(beepPath_);
    ASSERT_TRUE(beep_);
    beep_->setDelegate(&recorder);
    EXPECT_TRUE(beep_->play());
  }

 private:
  std::string beepPath_;
  std::unique_ptr<HVSound> beep_;
};

class CaptureRecorderTest : public mediatest::VirtualTimeMediaTest {};

TEST_F(CaptureRecorderTest, RecordsAfterSessionStartAndBeepAndClosesOnTheNextBuffer) {
  std::string path = tmp + "/capture.wav";
  auto recorder = MTAudioRecorder::create(path, {"wav", 22050, 8, 0, 0});
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->currentOutputFormat().bitsPerChannel, 16u) << "PCM is always recorded as 16-bit";
  EXPECT_EQ(recorder->currentOutputFormat().channels, 2u) << "no channel count means stereo";
  BeepingDelegate delegate(*beep);
  recorder->setDelegate(&delegate);
  recorder->startRecording();
  EXPECT_FALSE(recorder->isRecording());
  SimAudio::shared().captureInput(0.3);  // heard before recording: not kept
  EXPECT_FALSE(recorder->hasOpenFile());
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return recorder->isRecording(); }, 5));

  SimAudio::shared().captureInput(1.0);
  recorder->stopRecording();
  EXPECT_TRUE(recorder->hasOpenFile()) << "the file stays open until the next buffer";
  SimAudio::shared().captureInput(0.1);
  EXPECT_FALSE(recorder->hasOpenFile());
  auto facts = probe(path);
  EXPECT_EQ(facts["codec_name"], "pcm_s16le");
  EXPECT_EQ(facts["channels"], "2");
  EXPECT_NEAR(std::stod(facts["duration"]), 1.0, 0.01);
}

TEST_F(CaptureRecorderTest, WithoutDelegateRecordsAtOnceAndAacGoesIntoMpeg4) {
  std::string path = tmp + "/capture.mp4";
  auto recorder = MTAudioRecorder::create(path, {"mp4", 44100, 0, 1, 64000});
  ASSERT_TRUE(recorder);
  recorder->startRecording();
  EXPECT_TRUE(recorder->isRecording());
  SimAudio::shared().captureInput(2.0);
  recorder->stopRecording();
  SimAudio::shared().captureInput(0.1);
  auto facts = probe(path);
  EXPECT_EQ(facts["codec_name"], "aac");
  EXPECT_EQ(facts["sample_rate"], "44100");
  EXPECT_NEAR(std::stod(facts["duration"]), 2.0, 0.1);
}

TEST_F(CaptureRecorderTest, RefusedSetUpsAndTheExportDate) {
  EXPECT_FALSE(MTAudioRecorder::create(tmp + "/x.wav", {"wav", 96000, 16, 2, 0})) << "above the device's rate";
  SimAudio::shared().setMicrophonePresent(false);
  EXPECT_FALSE(MTAudioRecorder::create(tmp + "/x.wav", {"wav", 44100, 16, 2, 0}));
  EXPECT_EQ(MTAudioRecorder::getUTCFormateDate(86400 * 365 + 3661), "1971-01-01 01:01:01");
}

}  // namespace
