#include "services/HVAudioManager.h"

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/paths.h"

namespace {

// A globally unique name in the usual 8-4-4-4-12 upper-case form.
std::string globallyUniqueString() {
  uint8_t bytes[16] = {};
  (void)hv::crypto::randomBytes(bytes, sizeof bytes);
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::optional<hv::OSVersion> hostSystemVersion() {
  hv::OSVersion version = hv::HostInfo::shared().operatingSystemVersion();
  if (version.major <= 0) return std::nullopt;
  return version;
}

}  // namespace

HVAudioManager::Environment HVAudioManager::defaultEnvironment() {
  return Environment{
      [] { return HVSettings::settings().saveAudioToDesktop(); },
      [] { return hv::Bundle::main().pathForResource("Beep", "wav"); },
      [] { return hv::Paths::temporary(); },
      hostSystemVersion,
  };
}

HVAudioManager::HVAudioManager(Environment environment) : environment_(std::move(environment)) {}

HVAudioManager::~HVAudioManager() {
  // The recorder may be waiting for the beep, which calls back into it.
  if (beep_) beep_->setDelegate(nullptr);
}

int32_t HVAudioManager::createRecorderWithTempFilenameUsingAudioType(uint32_t type, uint32_t quality) {
  if (recorder_ && recorder_->isRecording()) return kRecordingRunning;
  if (beep_) beep_->setDelegate(nullptr);
  recorder_.reset();
  std::string name = globallyUniqueString() + "." + HVAudioFormats::fileExtensionForAudioType(type);
  HVAudioFormatDescription format = HVAudioFormats::formatForAudioType(type, quality);
  std::optional<hv::OSVersion> version =
      environment_.systemVersion ? environment_.systemVersion() : hostSystemVersion();
  if (!version) return kNoRecorder;
  std::string folder = environment_.temporaryFolder();
  if (environment_.saveAudioToDesktop() && hv::files::isDirectory(hv::Paths::desktop())) folder = hv::Paths::desktop();
  recorder_ = NBAudioRecorder::create(folder + "/" + name, format);
  if (recorder_) recorder_->setDelegate(this);
  return recorder_ ? kRecorderCreated : kNoRecorder;
}

bool HVAudioManager::startRecording() {
  if (!recorder_ || recorder_->isRecording()) return false;
  recorder_->startRecording();
  return true;
}

bool HVAudioManager::stopRecording() { return !recorder_ || recorder_->stopRecording() == 0; }

void HVAudioManager::pauseRecording() {
  if (recorder_) (void)recorder_->pauseRecording();
}

void HVAudioManager::continueRecording() {
  if (recorder_) (void)recorder_->continueRecording();
}

bool HVAudioManager::isRecording() const { return recorder_ && recorder_->isRecording(); }

std::optional<std::string> HVAudioManager::currentRecordingFilename() const {
  if (!recorder_) return std::nullopt;
  return recorder_->recordingPath();
}

void HVAudioManager::setRecordingVolume(float volume) {
  if (recorder_) recorder_->setRecordingVolume(volume);
}

void HVAudioManager::startPlayRecording() {
  if (playback_) playback_->stopPlaying();
  playback_.reset();
  if (auto name = currentRecordingFilename()) {
    playback_ = NBAudioPlayback::create(*name);
    if (playback_) (void)playback_->startPlaying();
  }
}

bool HVAudioManager::startPlayingFilename(const std::string& path) {
  if (playback_) playback_->stopPlaying();
  playback_ = NBAudioPlayback::create(path);
  return playback_ && playback_->startPlaying();
}

double HVAudioManager::currentAudioLengthInSeconds() {
  if (auto name = currentRecordingFilename()) playback_ = NBAudioPlayback::create(*name);
  return playback_ ? playback_->currentAudioLengthInSeconds() : 0.0;
}

int32_t HVAudioManager::currentPlayingProgress() const { return playback_ ? playback_->currentPlayingProgress() : 0; }

bool HVAudioManager::isPlaying() const { return playback_ && playback_->isPlaying(); }

bool HVAudioManager::stopPlaying() {
  if (playback_) playback_->stopPlaying();
  return true;
}

bool HVAudioManager::pausePlaying() { return playback_ && playback_->pausePlaying(); }

bool HVAudioManager::continuePlaying() {
  if (playback_) (void)playback_->continuePlaying();
  return true;
}

bool HVAudioManager::uploadCurrentRecordingToURL(const std::string& url) {
  auto name = currentRecordingFilename();
  if (!name) return false;
  HVAudioUploader uploader(*name, this);
  uploader.setPostURL(url);
  uploader.uploadAudio();
  return uploader.uploadSuccessful();
}

void HVAudioManager::recordingHasStarted(NBAudioRecorder& recorder) {
  // Without the beep nothing starts the capture: the recorder keeps waiting.
  auto path = environment_.beepPath();
  beep_ = path ? HVSound::createWithContentsOfFile(*path) : nullptr;
  if (!beep_) return;
  beep_->setDelegate(&recorder);
  (void)beep_->play();
}

void HVAudioManager::audioDidUpload(HVAudioUploader&) { HVLOG_INFO("audio upload success."); }

void HVAudioManager::audioDidFailToUpload(HVAudioUploader&, const std::string& errorString) {
  HVLOG_ERROR("audio upload fail: {}.", errorString);
}
