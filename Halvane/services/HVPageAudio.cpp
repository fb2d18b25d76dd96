/*
 * Answers the page's audio calls through one audio manager created on first use from the stored
 * environment, so any call, even a query, makes it exist. Replayed recordings are downloaded in
 * the background, stored under the temporary folder and then played. A flag owned by this object
 * lets a late download tell that the object is gone.
 */
#include "services/HVPageAudio.h"

#include <algorithm>

#include "core/HVRemoteAsset.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/files.h"

HVAudioManager& HVPageAudio::createAudioManagerIfNeeded() {
  if (!audioManager_) audioManager_ = std::make_unique<HVAudioManager>(environment_);
  return *audioManager_;
}

int32_t HVPageAudio::startRecordingUsingType(uint32_t type, uint32_t quality, int32_t defaultVolume, int32_t volume) {
  HVAudioManager& manager = createAudioManagerIfNeeded();
  // Every type is accepted; a quality must lie within its type's row.
  if (quality >= HVAudioFormats::qualityCountForAudioType(type)) return 20;
  // A recorder that cannot be created still answers 0, and nothing is recorded.
  if (manager.createRecorderWithTempFilenameUsingAudioType(type, quality) != HVAudioManager::kRecorderCreated) return 0;
  // The volume is set only when defaultVolume is 0, so a volume of 80 gives 0.8. Any other
  // defaultVolume keeps the recorder's own volume.
  if (defaultVolume == 0) {
    if (static_cast<uint32_t>(volume) > 100) return 30;  // a negative volume counts as too high
    manager.setRecordingVolume(static_cast<float>(volume) / 100.0f);
  }
  // A failed start is only logged; the page still gets 0.
  if (!manager.startRecording()) HVLOG_DEBUG("ERROR: Failed to start recording");
  return 0;
}

int32_t HVPageAudio::stopRecording() {
  HVAudioManager& manager = createAudioManagerIfNeeded();
  if (manager.isRecording()) (void)manager.stopRecording();
  return 0;
}

int32_t HVPageAudio::pauseCurrentRecording() {
  HVAudioManager& manager = createAudioManagerIfNeeded();
  if (manager.isRecording()) manager.pauseRecording();
  return 0;
}

int32_t HVPageAudio::continueCurrentRecording() {
  HVAudioManager& manager = createAudioManagerIfNeeded();
  if (manager.isRecording()) manager.continueRecording();
  return 0;
}

std::optional<std::string> HVPageAudio::currentRecordingFilename() {
  return createAudioManagerIfNeeded().currentRecordingFilename();
}

int32_t HVPageAudio::saveRecordingUsingURL(const std::string& url) {
  return createAudioManagerIfNeeded().uploadCurrentRecordingToURL(url) ? 0 : -1;
}

int32_t HVPageAudio::playCurrentRecording() {
  HVAudioManager& manager = createAudioManagerIfNeeded();
  // A running recording is stopped first, before the current recording is played.
  if (manager.isRecording()) (void)manager.stopRecording();
  manager.startPlayRecording();
  return 0;
}

int32_t HVPageAudio::playAudio(const std::string& path) {
  return createAudioManagerIfNeeded().startPlayingFilename(path) ? 0 : 1;
}

void HVPageAudio::replayRecording(const std::string& remoteURL, const std::string& cacheName,
                                  std::function<void(int32_t)> answer) {
  createAudioManagerIfNeeded();
  std::string folder = environment_.temporaryFolder();
  auto asset = std::make_shared<HVRemoteAsset>();
  asset->remoteContentURL = remoteURL;
  asset->localContentDirectory = folder;
  HVRemoteAsset::downloadContentInBackground(asset, [this, alive = std::weak_ptr<bool>(alive_), asset, folder,
                                                     cacheName, answer = std::move(answer)](int32_t code) {
    if (code != HVRemoteAsset::kDownloaded) return answer(code);
    // The object may be destroyed while the download runs. This check comes before keepAndPlay,
    // which uses `this`.
    if (alive.expired()) return answer(1);
    answer(keepAndPlay(asset->contentBuffer, folder, cacheName));
  });
}

int32_t HVPageAudio::keepAndPlay(const hv::Data& content, const std::string& folder, const std::string& cacheName) {
  // With no temporary folder it answers 0, without storing or playing.
  if (nb::isEmptyString(folder)) return 0;
  // The page names the cache file: it stays inside the temporary folder.
  std::string relative = cacheName;
  // Backslashes become slashes, so a name like a\b.mp3 gives a/b.mp3 before it is confined to the
  // folder. A name that leaves the folder answers 2.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  auto path = hv::files::confinedPath(folder, relative);
  if (!path) return 2;
  hv::files::WriteOptions options;
  options.mode = 0600;
  options.createParents = true;
  // Parent folders are made owner-only and the file is written as 0600; either step failing
  // answers 2.
  if (!hv::files::createDirectory(hv::files::parentOf(*path), 0700) || !hv::files::writeFile(*path, content, options))
    return 2;
  return playAudio(*path);
}

int32_t HVPageAudio::stopPlayingAudio() {
  (void)createAudioManagerIfNeeded().stopPlaying();
  return 0;
}

int32_t HVPageAudio::pausePlayingAudio() { return createAudioManagerIfNeeded().pausePlaying() ? 0 : 1; }

int32_t HVPageAudio::continuePlayingAudio() {
  (void)createAudioManagerIfNeeded().continuePlaying();
  return 0;
}

int32_t HVPageAudio::queryAudioLength() {
  // Seconds are truncated toward zero, so 12.9 gives 12.
  return static_cast<int32_t>(createAudioManagerIfNeeded().currentAudioLengthInSeconds());
}

double HVPageAudio::getRecordingDuration() { return createAudioManagerIfNeeded().currentAudioLengthInSeconds(); }

int32_t HVPageAudio::queryAudioProgress() { return createAudioManagerIfNeeded().currentPlayingProgress(); }
