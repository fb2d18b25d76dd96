// The capture-session recorder: records once both the session runs and the beep ended;
// a stop is seen by the next captured buffer, which closes the file.
#include <gtest/gtest.h>

#include "hv/files.h"
#include "hv/run_loop.h"
#include "media/media_fixture.h"
#include "services/MTAudioRecorder.h"

namespace {

using hv::sim::SimAudio;
using mediatest::probe;

class BeepingDelegate : public MTAudioRecorderDelegate {
 public:
  explicit BeepingDelegate(std::string beepPath) : beepPath_(std::move(beepPath)) {}
  // Runs when the session is running. The beep's delegate is the recorder, so the recorder learns
  // when the beep ends and only then records.
  void recordingHasStarted(MTAudioRecorder& recorder) override {
    beep_ = HVSound::createWithContentsOfFile(beepPath_);
    ASSERT_TRUE(beep_);
    beep_->setDelegate(&recorder);
    EXPECT_TRUE(beep_->play());
  }

 private:
  std::string beepPath_;
  // Holds the sound so that it is not destroyed while it plays.
  std::unique_ptr<HVSound> beep_;
};

class CaptureRecorderTest : public mediatest::VirtualTimeMediaTest {};

TEST_F(CaptureRecorderTest, RecordsAfterSessionStartAndBeepAndClosesOnTheNextBuffer) {
  std::string path = tmp + "/capture.wav";
  // 8 bits and 0 channels are asked for. The recorder still records 16-bit, and stereo when no
  // channel count is given.
  auto recorder = MTAudioRecorder::create(path, {"wav", 22050, 8, 0, 0});
  ASSERT_TRUE(recorder);
  EXPECT_EQ(recorder->currentOutputFormat().bitsPerChannel, 16u) << "PCM is always recorded as 16-bit";
  EXPECT_EQ(recorder->currentOutputFormat().channels, 2u) << "no channel count means stereo";
  BeepingDelegate delegate(*beep);
  recorder->setDelegate(&delegate);
  recorder->startRecording();
  EXPECT_FALSE(recorder->isRecording());
  // The capture session runs but the beep has not ended, so this input is dropped and no file is
  // opened.
  SimAudio::shared().captureInput(0.3);  // heard before recording: not kept
  EXPECT_FALSE(recorder->hasOpenFile());
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return recorder->isRecording(); }, 5));

  SimAudio::shared().captureInput(1.0);
  recorder->stopRecording();
  // The stop is only seen by the next captured buffer, so the file stays open until then.
  EXPECT_TRUE(recorder->hasOpenFile()) << "the file stays open until the next buffer";
  SimAudio::shared().captureInput(0.1);
  // The 0.1 seconds that carried the stop are not written: the file holds the 1.0 second recorded
  // before it.
  EXPECT_FALSE(recorder->hasOpenFile());
  auto facts = probe(path);
  EXPECT_EQ(facts["codec_name"], "pcm_s16le");
  EXPECT_EQ(facts["channels"], "2");
  EXPECT_NEAR(std::stod(facts["duration"]), 1.0, 0.01);
}

// The comment of an MPEG-4 file, as ffprobe reads it.
std::string probeComment(const std::string& path) {
  // The path is quoted for the shell, and the output is the comment text alone, with no key.
  std::string command = "ffprobe -v error -show_entries format_tags=comment -of default=noprint_wrappers=1:nokey=1 '" +
                        path + "' 2>/dev/null";
  std::string comment;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return comment;
  char line[512];
  while (fgets(line, sizeof line, pipe)) comment += line;
  pclose(pipe);
  return comment;
}

TEST_F(CaptureRecorderTest, WithoutDelegateRecordsAtOnceAndMpeg4IsReExportedWithItsRangeAndComments) {
  // Two passes: one with no range, keeping all 2 seconds, and one from 0.5 seconds lasting 1.0
  // second.
  for (std::optional<double> duration : {std::optional<double>(), std::optional<double>(1.0)}) {
    std::string path = tmp + "/capture.m4a";
    auto recorder = MTAudioRecorder::create(path, {"mp4", 44100, 0, 1, 64000});
    ASSERT_TRUE(recorder);
    recorder->setStartSeconds(duration ? std::optional<double>(0.5) : std::nullopt);
    recorder->setDurationSeconds(duration);
    recorder->startRecording();
    // With no delegate there is no beep to wait for, so recording is on at once.
    EXPECT_TRUE(recorder->isRecording());
    SimAudio::shared().captureInput(2.0);
    recorder->stopRecording();
    // This buffer sees the stop, closes the file and starts the MPEG-4 export.
    SimAudio::shared().captureInput(0.1);

    // The export replaces the recording under a unique name beside it.
    const std::string exported = recorder->recordingPath();
    EXPECT_NE(exported, path);
    EXPECT_EQ(hv::files::parentOf(exported), tmp);
    EXPECT_TRUE(exported.ends_with(".m4a")) << exported;
    EXPECT_FALSE(hv::files::exists(path));
    auto facts = probe(exported);
    EXPECT_EQ(facts["codec_name"], "aac");
    EXPECT_EQ(facts["sample_rate"], "44100");
    // Without a range the whole 2 seconds remain; with one, 1.0 second.
    EXPECT_NEAR(std::stod(facts["duration"]), duration.value_or(2.0), 0.1);
    const std::string comment = probeComment(exported);
    EXPECT_NE(comment.find("UTC "), std::string::npos) << comment;
    EXPECT_NE(comment.find("iTunes metadata: Exported to preset AVAssetExportPresetPassthrough using Halvane at: "),
              std::string::npos)
        << comment;
    (void)hv::files::remove(exported);
  }
}

TEST_F(CaptureRecorderTest, RefusedSetUpsAndTheExportDate) {
  // 96000 Hz is above what the simulated device offers, so creation fails.
  EXPECT_FALSE(MTAudioRecorder::create(tmp + "/x.wav", {"wav", 96000, 16, 2, 0})) << "above the device's rate";
  SimAudio::shared().setMicrophonePresent(false);
  EXPECT_FALSE(MTAudioRecorder::create(tmp + "/x.wav", {"wav", 44100, 16, 2, 0}));
  // 86400 × 365 seconds is exactly 365 days, reaching 1971-01-01 since 1970 has no leap day. Then
  // 3661 seconds = 1 h 1 min 1 s.
  EXPECT_EQ(MTAudioRecorder::getUTCFormateDate(86400 * 365 + 3661), "1971-01-01 01:01:01");
  // The first metadata entry is the date with "UTC " in front.
  EXPECT_EQ(MTAudioRecorder::addNewMetadata("P", 86400 * 365 + 3661).front(), "UTC 1971-01-01 01:01:01");
}

}  // namespace
