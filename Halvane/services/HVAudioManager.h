// The audio facade of the page: at most one recorder and one playback at a time; names
// each new recording, turns the page's type and quality into a format, plays the start
// beep before capture and uploads the current recording.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/desktop_services.h"
#include "services/HVAudioFormats.h"
#include "services/HVAudioUploader.h"
#include "services/HVSound.h"
#include "services/NBAudioPlayback.h"
#include "services/NBAudioRecorder.h"

class HVAudioManager : public NBAudioRecorderDelegate, public HVAudioUploaderDelegate {
 public:
  // Where the manager's inputs come from; the defaults read the settings and the bundle.
  struct Environment {
    std::function<bool()> saveAudioToDesktop;
    std::function<std::optional<std::string>()> beepPath;
    std::function<std::string()> temporaryFolder;
    // The system version; nothing when it cannot be read (empty: the host's).
    std::function<std::optional<hv::OSVersion>()> systemVersion;
  };
  static Environment defaultEnvironment();

  explicit HVAudioManager(Environment environment = defaultEnvironment());
  ~HVAudioManager() override;

  static constexpr int32_t kRecordingRunning = -1;
  static constexpr int32_t kRecorderCreated = 0;
  static constexpr int32_t kNoRecorder = 1;
  int32_t createRecorderWithTempFilenameUsingAudioType(uint32_t type, uint32_t quality);
  bool startRecording();
  bool stopRecording();
  void pauseRecording();
  void continueRecording();
  bool isRecording() const;
  std::optional<std::string> currentRecordingFilename() const;
  void setRecordingVolume(float volume);

  void startPlayRecording();
  bool startPlayingFilename(const std::string& path);
  double currentAudioLengthInSeconds();
  int32_t currentPlayingProgress() const;
  bool isPlaying() const;
  bool stopPlaying();
  bool pausePlaying();
  bool continuePlaying();
  // Blocks (spinning the run loop) until the upload has ended.
  bool uploadCurrentRecordingToURL(const std::string& url);

  void recordingHasStarted(NBAudioRecorder& recorder) override;
  void audioDidUpload(HVAudioUploader& uploader) override;
  void audioDidFailToUpload(HVAudioUploader& uploader, const std::string& errorString) override;

  NBAudioRecorder* recorder() const { return recorder_.get(); }
  NBAudioPlayback* playback() const { return playback_.get(); }

 private:
  Environment environment_;
  std::unique_ptr<NBAudioPlayback> playback_;
  std::unique_ptr<NBAudioRecorder> recorder_;
  std::unique_ptr<HVSound> beep_;
};
