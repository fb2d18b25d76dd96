// Records the default audio input into one file: linear PCM into WAVE or AIFF files, AAC
// into MPEG-4 files, MPEG layer 3 into MP3 files. Capture starts only once the delegate
// has played the start beep.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hv/audio.h"
#include "services/HVAudioFormats.h"
#include "services/HVSound.h"

class NBAudioRecorder;

class NBAudioRecorderDelegate {
 public:
  virtual ~NBAudioRecorderDelegate() = default;
  // Plays the beep and makes the recorder the sound's delegate.
  virtual void recordingHasStarted(NBAudioRecorder& recorder) = 0;
};

class NBAudioRecorder : public HVSoundDelegate {
 public:
  static constexpr int kNumberOfBuffers = 3;
  static constexpr uint32_t kMaxBufferBytes = 327680;

  // nullptr when the set-up failed (an unrecordable format has shown its alert).
  static std::unique_ptr<NBAudioRecorder> create(const std::string& filename,
                                                 const HVAudioFormatDescription& formatDescription);
  ~NBAudioRecorder() override;

  // Not owned: the audio manager owns its recorder and outlives it.
  void setDelegate(NBAudioRecorderDelegate* delegate) { delegate_ = delegate; }
  void startRecording();
  void soundDidFinishPlaying(HVSound& sound, bool finished) override;
  int32_t pauseRecording();
  int32_t continueRecording();
  int32_t stopRecording();
  bool isRecording() const { return isRecording_; }
  void setRecordingVolume(double volume);
  const std::string& recordingPath() const { return filename_; }

  // What the set-up worked out.
  const hv::AudioStreamFormat& dataFormat() const { return dataFormat_; }
  hv::AudioFileType fileType() const { return fileType_; }
  uint32_t bufferByteSize() const { return bufferByteSize_; }
  int64_t currentPacket() const { return currentPacket_; }

 private:
  NBAudioRecorder(std::string filename, HVAudioFormatDescription formatDescription);
  bool initialSetup();
  uint32_t calculateBufferSizeForNumberOfSeconds(double seconds) const;
  void startQueue();
  void handleAudioCallback(std::shared_ptr<hv::AudioQueueBuffer> buffer);
  void cleanup();

  std::string filename_;
  HVAudioFormatDescription formatDescription_;
  hv::AudioStreamFormat dataFormat_;
  hv::AudioFileType fileType_ = hv::AudioFileType::WAVE;
  std::unique_ptr<hv::AudioInputQueue> queue_;
  std::unique_ptr<hv::AudioFileWriter> audioFile_;
  std::mutex fileMutex_;  // the input thread writes, the main thread closes
  uint32_t bufferByteSize_ = 0;
  std::atomic<int64_t> currentPacket_{0};
  std::atomic<bool> isRecording_{false};
  NBAudioRecorderDelegate* delegate_ = nullptr;
};
