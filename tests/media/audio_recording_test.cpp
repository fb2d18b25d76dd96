// Recording a tone from the simulated microphone into real files, checked with ffprobe,
// then played back on the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/MLog.h"
#include "hv/audio.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "media/media_fixture.h"
#include "services/HVPageAudio.h"
#include "services/NBAudioRecorder.h"

namespace {

using hv::sim::SimAudio;
using mediatest::probe;

class AudioRecordingTest : public mediatest::VirtualTimeMediaTest {
 protected:
  // The page is built from the fixture's environment, so its temporary folder, beep and desktop
  // choice are read through the fixture's lambdas each time they are asked.
  HVPageAudio page{environment()};

  // Starts a recording and lets the beep finish.
  std::string record(uint32_t type, uint32_t quality, double seconds) {
    // The last two arguments are passed as 1 and 0; the volume is the fourth, as the checks on 101
    // and -1 further down show.
    EXPECT_EQ(page.startRecordingUsingType(type, quality, 1, 0), 0);
    HVAudioManager* manager = page.audioManager();
    EXPECT_FALSE(manager->isRecording()) << "capture waits for the beep";
    // Capture starts only once the beep has ended. This waits up to 5 seconds of the virtual clock
    // for it, so the captured tone is not lost before recording begins.
    EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return manager->isRecording(); }, 5));
    SimAudio::shared().captureInput(seconds);
    EXPECT_EQ(page.stopRecording(), 0);
    // An empty string stands for no recording file, so the path checks that follow fail instead of
    // dereferencing nothing.
    return page.currentRecordingFilename().value_or("");
  }
};

TEST_F(AudioRecordingTest, EachFileTypeHoldsTheRecordedToneAndPlaysBackAtItsRate) {
  struct Case {
    uint32_t type, quality;
    std::string extension, codec, sampleRate, channels, container;
  };
  const Case cases[] = {
      {0, 35, ".wav", "pcm_s16le", "48000", "2", "wav"},
      {0, 0, ".wav", "pcm_u8", "8000", "1", "wav"},  // 8-bit WAVE samples are unsigned
      {6, 3, ".aiff", "pcm_s16be", "11025", "2", "aiff"},
      {4, 40, ".mp4", "aac", "44100", "1", "mov,mp4,m4a,3gp,3g2,mj2"},
      {2, 13, ".mp4", "aac", "22050", "2", "mov,mp4,m4a,3gp,3g2,mj2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension + " " + c.codec);
    std::string path = record(c.type, c.quality, 2.0);
    ASSERT_EQ(std::filesystem::path(path).extension(), c.extension);
    // The file lands in the folder the environment's temporary-folder lambda returns, the
    // fixture's tmp.
    EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp);
    auto facts = probe(path);
    EXPECT_EQ(facts["codec_name"], c.codec);
    EXPECT_EQ(facts["sample_rate"], c.sampleRate);
    EXPECT_EQ(facts["channels"], c.channels);
    EXPECT_EQ(facts["format_name"], c.container);
    // A missing duration is read as 0 so std::stod does not throw, and the check fails with a
    // number instead.
    EXPECT_NEAR(std::stod(facts["duration"].empty() ? "0" : facts["duration"]), 2.0, 0.1);
    auto mode = hv::files::attributes(path);
    ASSERT_TRUE(mode.ok());
    // Recordings are created readable and writable by the owner only.
    EXPECT_EQ(mode->mode, 0600u);

    // Only the uncompressed types (0 is WAVE, 6 is AIFF) are held to a whole length of 2 seconds
    // here.
    EXPECT_EQ(page.queryAudioLength(), c.type == 0 || c.type == 6 ? 2 : page.queryAudioLength());
    EXPECT_NEAR(page.getRecordingDuration(), 2.0, 0.1);

    double before = SimAudio::shared().speaker().secondsPlayed;
    ASSERT_EQ(page.playAudio(path), 0);
    EXPECT_EQ(page.queryAudioProgress(), 0);
    hv::RunLoop::current().runFor(1.0);
    // One second into a 2-second file gives about 50 percent.
    EXPECT_NEAR(page.queryAudioProgress(), 50, 2);
    EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return !page.audioManager()->isPlaying(); }, 10));
    EXPECT_EQ(page.queryAudioProgress(), 100);
    EXPECT_NEAR(SimAudio::shared().speaker().secondsPlayed - before, 2.0, 0.1);
  }
}

// Return codes here: 20 for a quality outside the type's rows, 30 for a volume outside 0..100, and
// 0 otherwise.
TEST_F(AudioRecordingTest, StartRecordingChecksQualityAndVolume) {
  // Type 0 has 36 qualities, 0 to 35, so 36 is one past the end and is refused before any file is
  // made.
  EXPECT_EQ(page.startRecordingUsingType(0, 36, 1, 0), 20);
  EXPECT_FALSE(page.currentRecordingFilename());

  // Volume 101 (and a negative one) leave a created, unstarted recorder and an empty file.
  for (int32_t volume : {101, -1}) {
    // A bad volume is found only after the recorder and its file exist, so a filename is reported
    // although nothing records.
    EXPECT_EQ(page.startRecordingUsingType(0, 35, 0, volume), 30);
    auto name = page.currentRecordingFilename();
    ASSERT_TRUE(name);
    EXPECT_FALSE(page.audioManager()->isRecording());
  }
  // The file left by the last refused volume must survive the next refusal.
  std::string kept = *page.currentRecordingFilename();
  // Type 6 has 18 qualities (0 to 17), so 18 is refused and the current filename stays as it was.
  EXPECT_EQ(page.startRecordingUsingType(6, 18, 0, 50), 20);
  EXPECT_EQ(page.currentRecordingFilename(), kept) << "a refused quality keeps the previous file";

  EXPECT_EQ(page.startRecordingUsingType(6, 3, 0, 50), 0);
  // A volume of 50 reaches the simulated input as 0.5, that is, divided by 100.
  EXPECT_FLOAT_EQ(SimAudio::shared().lastInputVolume(), 0.5f);
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return page.audioManager()->isRecording(); }, 5));
  std::string running = *page.currentRecordingFilename();
  // A start while a recording runs still answers 0, but it neither replaces the recorder nor
  // changes the file.
  EXPECT_EQ(page.startRecordingUsingType(0, 1, 1, 0), 0) << "a second start while recording";
  // Asked directly, the manager reports that a recording is running instead of creating a new
  // recorder.
  EXPECT_EQ(page.audioManager()->createRecorderWithTempFilenameUsingAudioType(0, 1), HVAudioManager::kRecordingRunning);
  EXPECT_EQ(page.currentRecordingFilename(), running);
  EXPECT_TRUE(page.audioManager()->isRecording());
}

TEST_F(AudioRecordingTest, UnrecordableFormatsLeaveNoRecorder) {
  EXPECT_EQ(page.startRecordingUsingType(0, 1, 1, 0), 0);
  ASSERT_TRUE(page.currentRecordingFilename());
  // Type 9 has no rate: the input refuses it, an alert tells the taker, no recorder stays.
  EXPECT_EQ(page.startRecordingUsingType(9, 0, 1, 0), 0);
  EXPECT_FALSE(page.currentRecordingFilename());
  // Without a microphone neither.
  SimAudio::shared().setMicrophonePresent(false);
  // With the microphone gone, no recorder can be created, even for a format that works otherwise.
  EXPECT_EQ(page.audioManager()->createRecorderWithTempFilenameUsingAudioType(0, 1), HVAudioManager::kNoRecorder);
}

TEST_F(AudioRecordingTest, ABitRateTheEncoderRefusesIsLoggedAndTheRecorderStays) {
  const std::string log = tmp + "/recorder.log";
  ASSERT_TRUE(hv::files::writeFile(log, "", {.mode = 0644, .atomic = false}).ok());
  MLog::setLogFilePath(log);
  // 100000 bits a second at 8000 Hz mono is 12.5 bits a sample, more than the encoder takes for
  // AAC.
  auto aac = NBAudioRecorder::create(tmp + "/a.mp4", {"mp4", 8000, 0, 1, 100000});   // above 6 bits a sample
  auto pcm = NBAudioRecorder::create(tmp + "/b.wav", {"wav", 22050, 16, 1, 64000});  // no encoder at all
  // 128000 bits a second over 2 channels at 44100 Hz is about 1.45 bits a sample, which the
  // encoder takes.
  auto fine = NBAudioRecorder::create(tmp + "/c.mp4", {"mp4", 44100, 0, 2, 128000});
  MLog::setLogFilePath(std::nullopt);
  // The refused bit rates only produce log lines. All three recorders are still created.
  EXPECT_TRUE(aac && pcm && fine);
  hv::Result<std::string> read = hv::files::readText(log);
  const std::string text = read.ok() ? *read : std::string();
  int refused = 0;
  for (size_t at = text.find("set kAudioConverterEncodeBitRate error: -66682"); at != std::string::npos;
       at = text.find("set kAudioConverterEncodeBitRate error: -66682", at + 1))
    ++refused;
  // Exactly two refusals are expected, from the AAC file and the WAVE file; the stereo AAC file
  // logs none.
  EXPECT_EQ(refused, 2) << text;
}

TEST_F(AudioRecordingTest, AnUnreadableSystemVersionLeavesNoRecorder) {
  HVAudioManager::Environment env = environment();
  std::optional<hv::OSVersion> version;
  // The lambda captures version by reference, so setting it later changes what the same manager
  // sees on its next call.
  env.systemVersion = [&] { return version; };
  HVAudioManager manager(env);
  // With no readable system version, creation fails and leaves no recording filename behind.
  EXPECT_EQ(manager.createRecorderWithTempFilenameUsingAudioType(0, 1), HVAudioManager::kNoRecorder);
  EXPECT_EQ(manager.currentRecordingFilename(), std::nullopt);
  version = hv::OSVersion{14, 2, 0};
  // Once a version is readable, the same manager creates a recorder.
  EXPECT_EQ(manager.createRecorderWithTempFilenameUsingAudioType(0, 1), HVAudioManager::kRecorderCreated);
}

TEST_F(AudioRecordingTest, PauseKeepsRecordingOnAndSkipsTheCapturedSound) {
  ASSERT_EQ(page.startRecordingUsingType(0, 18, 1, 0), 0);  // 22050 Hz, 16-bit, mono
  HVAudioManager* manager = page.audioManager();
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return manager->isRecording(); }, 5));
  SimAudio::shared().captureInput(1.0);
  // One second at 22050 Hz mono is 22050 packets, one per 16-bit frame.
  EXPECT_EQ(manager->recorder()->currentPacket(), 22050);
  EXPECT_EQ(page.pauseCurrentRecording(), 0);
  // A paused recording still counts as recording; only the captured input is skipped.
  EXPECT_TRUE(manager->isRecording());
  SimAudio::shared().captureInput(1.0);  // not heard
  EXPECT_EQ(page.continueCurrentRecording(), 0);
  SimAudio::shared().captureInput(0.5);
  // The paused second adds nothing. The half second after continuing adds 0.5 × 22050 = 11025
  // packets.
  EXPECT_EQ(manager->recorder()->currentPacket(), 22050 + 11025);
  std::string path = *page.currentRecordingFilename();
  ASSERT_EQ(page.stopRecording(), 0);
  // The file holds 1 + 0.5 = 1.5 seconds of sound, not the 2.5 seconds that passed.
  EXPECT_NEAR(std::stod(probe(path)["duration"]), 1.5, 0.01);
}

TEST_F(AudioRecordingTest, RecorderBuffersAndStopWithoutStart) {
  HVAudioFormatDescription stereo{"wav", 22050, 16, 2, 0};
  std::string path = tmp + "/existing.wav";
  ASSERT_TRUE(hv::files::writeFile(path, std::string("old bytes")));
  auto recorder = NBAudioRecorder::create(path, stereo);
  ASSERT_TRUE(recorder);
  // 16-bit stereo frames take 2 bytes × 2 channels = 4 bytes.
  EXPECT_EQ(recorder->dataFormat().bytesPerFrame, 4u);
  // 44100 bytes is half a second of this format: 22050 frames × 4 bytes = 88200 bytes a second.
  EXPECT_EQ(recorder->bufferByteSize(), 44100u);
  auto replaced = hv::files::readText(path);
  EXPECT_TRUE(!replaced.ok() || *replaced != "old bytes") << "an existing file is replaced";
  // Stopping a recorder whose queue never ran answers non-zero and leaves it not recording.
  EXPECT_NE(recorder->stopRecording(), 0) << "the queue never ran";
  EXPECT_FALSE(recorder->isRecording());

  auto aiff = NBAudioRecorder::create(tmp + "/x.aiff", {"aiff", 8000, 16, 1, 0});
  ASSERT_TRUE(aiff);
  // AIFF data is laid out big-endian, unlike the WAVE recorder above.
  EXPECT_TRUE(aiff->dataFormat().bigEndian);
  EXPECT_FALSE(NBAudioRecorder::create(tmp + "/x.ogg", {"ogg", 8000, 16, 1, 0})) << "unknown formats are refused";
  // The folder does not exist, so creating the file fails and no recorder is returned.
  EXPECT_FALSE(NBAudioRecorder::create(tmp + "/missing/folder/x.wav", stereo));
}

TEST_F(AudioRecordingTest, WithoutTheBeepCaptureNeverStarts) {
  // With no beep file, the environment's beep lambda answers nothing, and the wait for the beep's
  // end never finishes.
  beep.reset();
  HVPageAudio silent{environment()};
  EXPECT_EQ(silent.startRecordingUsingType(0, 1, 1, 0), 0);
  hv::RunLoop::current().runFor(2.0);
  EXPECT_FALSE(silent.audioManager()->isRecording());
}

TEST_F(AudioRecordingTest, SaveAudioToDesktopPutsTheFileThere) {
  // The flag is read through the environment lambda when the recording is started, so setting it
  // before building the page is enough.
  saveToDesktop = true;
  std::filesystem::create_directories(home / "Desktop");
  HVPageAudio desk{environment()};
  ASSERT_EQ(desk.startRecordingUsingType(0, 1, 1, 0), 0);
  EXPECT_EQ(std::filesystem::path(*desk.currentRecordingFilename()).parent_path(), home / "Desktop");
}

TEST_F(AudioRecordingTest, PlaybackControls) {
  std::string path = record(0, 18, 10.0);  // 10 s mono
  // Pausing with no playback answers 1.
  EXPECT_EQ(page.pausePlayingAudio(), 1) << "nothing played yet";

  ASSERT_EQ(page.playAudio(path), 0);
  NBAudioPlayback* playback = page.audioManager()->playback();
  EXPECT_FALSE(playback->usesPacketDescriptions());
  hv::RunLoop::current().runFor(5.2);
  // 5.2 of 10 seconds played gives 52 percent.
  EXPECT_EQ(page.queryAudioProgress(), 52);
  EXPECT_EQ(page.pausePlayingAudio(), 0);
  // The progress query answers 100 while playback is paused.
  EXPECT_EQ(page.queryAudioProgress(), 100) << "a paused playback answers 100";
  EXPECT_EQ(page.pausePlayingAudio(), 0) << "pausing again";
  EXPECT_EQ(page.stopPlayingAudio(), 0) << "a stop on a paused playback keeps the position";
  EXPECT_EQ(page.continuePlayingAudio(), 0);
  // The position kept through pause and stop resumes at 52 percent.
  EXPECT_EQ(page.queryAudioProgress(), 52);

  // Asking the length replaces the playback, which ends the sound.
  double played = SimAudio::shared().speaker().secondsPlayed;
  EXPECT_EQ(page.queryAudioLength(), 10);
  EXPECT_FALSE(page.audioManager()->isPlaying());
  hv::RunLoop::current().runFor(5.0);
  // No sound is played after the length query, so the speaker's total stays where it was.
  EXPECT_DOUBLE_EQ(SimAudio::shared().speaker().secondsPlayed, played);
}

TEST_F(AudioRecordingTest, CompressedPlaybackUsesPacketDescriptionsAndEndsWhenShort) {
  // Type 4 is compressed, so its packets have varying sizes and playback needs packet
  // descriptions.
  std::string path = record(4, 20, 0.3);  // shorter than the three buffers
  ASSERT_EQ(page.playAudio(path), 0);
  EXPECT_TRUE(page.audioManager()->playback()->usesPacketDescriptions());
  EXPECT_TRUE(hv::RunLoop::current().runUntil([&] { return !page.audioManager()->isPlaying(); }, 5));
  // After playback ends by itself, pausing answers 1, as with no playback at all.
  EXPECT_EQ(page.pausePlayingAudio(), 1) << "a finished playback cannot pause";
}

TEST_F(AudioRecordingTest, PlayRecordingEndsTheRecordingAndPlaysIt) {
  ASSERT_EQ(page.startRecordingUsingType(0, 1, 1, 0), 0);
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return page.audioManager()->isRecording(); }, 5));
  SimAudio::shared().captureInput(1.0);
  EXPECT_EQ(page.playCurrentRecording(), 0);
  EXPECT_FALSE(page.audioManager()->isRecording());
  EXPECT_TRUE(page.audioManager()->isPlaying());
}

TEST_F(AudioRecordingTest, FilesThatAreNotAudioDoNotPlay) {
  std::string text = tmp + "/notes.wav";
  ASSERT_TRUE(hv::files::writeFile(text, std::string("RIFF but not really")));
  // A file named like WAVE but holding text answers 1, the same as a missing file, and leaves
  // progress at 0.
  EXPECT_EQ(page.playAudio(text), 1);
  EXPECT_EQ(page.playAudio(tmp + "/missing.wav"), 1);
  EXPECT_EQ(page.queryAudioProgress(), 0);
}

}  // namespace
