// A second recorder on the same audio layer: captures the default input as a capture
// session would, and records only once both the session has started and the start beep
// has ended. Stopping is seen by the next captured buffer, which closes the file.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/audio.h"
#include "services/HVAudioFormats.h"
#include "services/HVSound.h"

class MTAudioRecorder;

class MTAudioRecorderDelegate {
 public:
  virtual ~MTAudioRecorderDelegate() = default;
  // Plays the start beep with the recorder as the sound's delegate.
  virtual void recordingHasStarted(MTAudioRecorder& recorder) = 0;
};

class MTAudioRecorder : public HVSoundDelegate {
 public:
  // nullptr when there is no input device or the format cannot be recorded (an alert
  // says which).
  static std::unique_ptr<MTAudioRecorder> create(const std::string& filename,
                                                 const HVAudioFormatDescription& formatDescription);
  ~MTAudioRecorder() override;

  // Not owned.
  void setDelegate(MTAudioRecorderDelegate* delegate) { delegate_ = delegate; }
  void startRecording();
  // The capture session reported that it runs.
  void notificationStarted();
  void soundDidFinishPlaying(HVSound& sound, bool finished) override;
  void startAfterDelay() { recording_ = true; }
  void stopRecording() { recording_ = false; }
  void setRecordingVolume(double) {}
  bool isRecording() const { return recording_; }
  // The file being recorded; after an MPEG-4 recording, its exported copy.
  std::string recordingPath() const;
  // The exported time range of an MPEG-4 recording, in seconds (none: from 0, to the end).
  void setStartSeconds(std::optional<double> seconds);
  void setDurationSeconds(std::optional<double> seconds);
  // The export's metadata texts: the creation date and the three comments.
  static std::vector<std::string> addNewMetadata(const std::string& presetName, double nowSecondsSince1970);
  bool hasOpenFile() const;

  // "yyyy-MM-dd HH:mm:ss" in UTC.
  static std::string getUTCFormateDate(double secondsSince1970);
  const hv::AudioStreamFormat& currentOutputFormat() const { return currentOutputFormat_; }

 private:
  MTAudioRecorder(std::string filename, HVAudioFormatDescription formatDescription);
  bool setUp();
  void captureOutput(std::shared_ptr<hv::AudioQueueBuffer> buffer);
  // Re-exports the closed MPEG-4 file with the time range and the metadata (file lock held).
  void exportRecording();

  std::string outputFile_;
  HVAudioFormatDescription outputFormatDiscription_;
  hv::AudioStreamFormat currentOutputFormat_;
  hv::AudioFileType fileType_ = hv::AudioFileType::WAVE;
  uint32_t outputBitRate_ = 0;
  std::unique_ptr<hv::AudioInputQueue> captureSession_;
  std::unique_ptr<hv::AudioFileWriter> extAudioFile_;
  mutable std::mutex fileMutex_;
  std::optional<double> startSeconds_, durationSeconds_;  // guarded by fileMutex_
  std::atomic<bool> recording_{false};
  std::atomic<bool> captureSessionStarted_{false};
  std::atomic<bool> captureAudioPlayed_{false};
  double currentSampleTime_ = 0;
  MTAudioRecorderDelegate* delegate_ = nullptr;
  // Posted notifications check it: the recorder may be gone before they run.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
