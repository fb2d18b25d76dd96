// The page's audio calls: the page object's operations behind QueryAudioBrowserVersion,
// StartRecording, PlayAudio, SaveRecording, ReplayRecording and the others. Arguments
// arrive converted; each answer is what the page receives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"
#include "services/HVAudioManager.h"

class HVPageAudio {
 public:
  explicit HVPageAudio(HVAudioManager::Environment environment = HVAudioManager::defaultEnvironment())
      : environment_(std::move(environment)) {}

  std::string queryAudioBrowserVersion() const { return "12.0"; }
  int32_t queryVolume() { return (void)createAudioManagerIfNeeded(), 0; }
  std::string queryWaveFormat() const { return "not implemented"; }
  // 0 when handled (also when a recording runs already), 20 for a quality out of the
  // type's range, 30 for a volume above 100 (the new recorder then stays unstarted).
  int32_t startRecordingUsingType(uint32_t type, uint32_t quality, int32_t defaultVolume, int32_t volume);
  int32_t stopRecording();
  int32_t pauseCurrentRecording();
  int32_t continueCurrentRecording();
  bool isRecordingComplete() const { return true; }
  std::optional<std::string> currentRecordingFilename();
  int32_t deleteCurrentRecording() { return (void)createAudioManagerIfNeeded(), 0; }
  // 0 when the service took the recording, -1 otherwise. Blocks until the upload ended.
  int32_t saveRecordingUsingURL(const std::string& url);
  int32_t playCurrentRecording();
  // 0 when playing started, 1 otherwise.
  int32_t playAudio(const std::string& path);
  // The download's code (6, 7, 9), 2 when the file cannot be stored, else PlayAudio's (1
  // when this object is gone by then). The download runs off the main thread; `answer`
  // gets the code on the main loop once it has ended.
  void replayRecording(const std::string& remoteURL, const std::string& cacheName,
                       std::function<void(int32_t code)> answer);
  int32_t stopPlayingAudio();
  int32_t pausePlayingAudio();
  int32_t continuePlayingAudio();
  int32_t queryAudioLength();
  double getRecordingDuration();
  int32_t queryAudioProgress();

  HVAudioManager* audioManager() const { return audioManager_.get(); }
  HVAudioManager& createAudioManagerIfNeeded();

 private:
  int32_t keepAndPlay(const hv::Data& content, const std::string& folder, const std::string& cacheName);

  HVAudioManager::Environment environment_;
  std::unique_ptr<HVAudioManager> audioManager_;
  // Gone with the object: a download that ends later answers without it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
