/*
 * Reads the system output and input volume and mute state through volume-settings queries, keeps
 * the last values, and reports each change. startMonitoring adds listeners on both default
 * devices, reads a baseline with readAll, and then schedules a repeating poll. Both the listeners
 * and the poll run checkForChanges. That method stores the new values before reporting, so a
 * change seen by one path is not reported again by the other.
 */
#include "lockdown/MicrophoneVolumeDetector.h"

#include <fmt/format.h>

#include <cmath>

#include "core/MLog.h"
#include "hv/devices.h"
#include "hv/value.h"
#include "lockdown/HVPageReport.h"

namespace {

// The text's float value; 0 for text that is no (finite) number, so it compares equal to itself.
float numberOf(const std::string& text) {
  const double value = hv::Value(text).doubleValue();
  return std::isfinite(value) ? static_cast<float>(value) : 0.0f;
}

float queryFloat(const char* script) { return numberOf(hv::AudioVolumes::shared().volumeSettingsQuery(script)); }

bool queryMuted(const char* script) {
  // Any answer that contains "true" counts as muted; an empty or error answer counts as unmuted.
  return hv::AudioVolumes::shared().volumeSettingsQuery(script).find("true") != std::string::npos;
}

float getSystemOutputVolume() { return queryFloat("output volume of (get volume settings)"); }
bool getSystemOutputMuted() { return queryMuted("output muted of (get volume settings)"); }
bool getSystemInputMuted() { return queryMuted("input muted of (get volume settings)"); }

float getSystemInputVolume() {
  std::string text = hv::AudioVolumes::shared().volumeSettingsQuery("input volume of (get volume settings)");
  // An answer starting with "0:11" is taken as a failed query: it is logged and read as -1. Unless
  // the previous read also failed, that differs from the stored value, so the change is reported
  // with level "-1".
  if (text.rfind("0:11", 0) == 0) {
    HVLOG_INFO("Error getting input volume: {}", text);
    return -1.0f;
  }
  return numberOf(text);
}

void report(const char* type, float level) {
  hv::Dictionary payload;
  payload.set("errorType", hv::Value(2));
  payload.set("type", type);
  // Goes through levelText, so 37.9 is sent as "37".
  payload.set("level", MicrophoneVolumeDetector::levelText(level));
  payload.set("datetime", HVPageReport::currentDateTimeString());
  HVPageReport::toErrorCallbacks(hv::Value(std::move(payload)));
}

}  // namespace

MicrophoneVolumeDetector& MicrophoneVolumeDetector::sharedInstance() {
  static auto* instance = new MicrophoneVolumeDetector();  // lives until exit
  return *instance;
}

std::string MicrophoneVolumeDetector::levelText(float level) {
  if (!std::isfinite(level)) return "0";
  // Floors before formatting so the value never rounds up: 49.6 gives "49" and -0.5 gives "-1".
  return fmt::format("{:.0f}", std::floor(level));
}

void MicrophoneVolumeDetector::startMonitoring() {
  // One watcher per process: a second one would only repeat the first one's reports.
  if (started_) return;
  // Set before the set-up, so later calls do not retry a set-up that failed.
  started_ = true;
  if (!setupVolumeChangeListeners()) return;
  // The baseline makes the first poll report only changes made after start, not the starting
  // levels.
  readAll();
  // Repeats every kPollInterval seconds on the current run loop. The closure captures this, which
  // is never deleted.
  pollTimer_ = hv::RunLoop::current().scheduleTimer(kPollInterval, true, [this](hv::Timer&) { checkForChanges(); });
}

void MicrophoneVolumeDetector::resetForTesting() {
  if (pollTimer_) pollTimer_->invalidate();
  *this = MicrophoneVolumeDetector();
}

bool MicrophoneVolumeDetector::setupVolumeChangeListeners() {
  hv::AudioVolumes& audio = hv::AudioVolumes::shared();
  // One closure serves all four listeners, so any volume or mute change triggers a full comparison
  // of both directions.
  auto listener = [this] { checkForChanges(); };
  uint32_t output = 0;
  if (int32_t status = audio.defaultDevice(hv::AudioScope::Output, output); status != 0) {
    HVLOG_INFO("Error getting default output device: {}", status);
    // A failure at any step returns false at once, and the listeners added before it stay in
    // place.
    return false;
  }
  if (int32_t status = audio.addPropertyListener(output, hv::AudioProperty::Volume, hv::AudioScope::Output, listener)) {
    HVLOG_INFO("Error adding output volume property listener: {}", status);
    return false;
  }
  if (int32_t status = audio.addPropertyListener(output, hv::AudioProperty::Mute, hv::AudioScope::Output, listener)) {
    HVLOG_INFO("Error adding output mute state property listener: {}", status);
    return false;
  }
  HVLOG_INFO("Output Property Listeners added successfully");
  uint32_t input = 0;
  if (int32_t status = audio.defaultDevice(hv::AudioScope::Input, input); status != 0) {
    HVLOG_INFO("Error getting default input device: {}", status);
    return false;
  }
  if (int32_t status = audio.addPropertyListener(input, hv::AudioProperty::Volume, hv::AudioScope::Input, listener)) {
    HVLOG_INFO("Error adding input volume property listener: {}", status);
    return false;
  }
  if (int32_t status = audio.addPropertyListener(input, hv::AudioProperty::Mute, hv::AudioScope::Input, listener)) {
    HVLOG_INFO("Error adding input mute state property listener: {}", status);
    return false;
  }
  HVLOG_INFO("Input Property Listeners added successfully");
  return true;
}

void MicrophoneVolumeDetector::readAll() {
  outputVolume_ = getSystemOutputVolume();
  outputMuted_ = getSystemOutputMuted();
  inputVolume_ = getSystemInputVolume();
  inputMuted_ = getSystemInputMuted();
}

void MicrophoneVolumeDetector::checkForChanges() {
  // Listeners fire before the poll starts only if the set-up failed half-way: ignore them.
  if (!pollTimer_) return;
  float output = getSystemOutputVolume();
  bool outputMuted = getSystemOutputMuted();
  // Uses exact float comparison, and a mute change on its own is enough to report.
  if (output != outputVolume_ || outputMuted != outputMuted_) {
    outputVolume_ = output;
    outputMuted_ = outputMuted;
    // Muted reports level 0 whatever the volume: 50 followed by mute gives "0", and unmute gives
    // "50" again.
    handleOutputVolumeDetected(outputMuted ? 0.0f : output);
  }
  float input = getSystemInputVolume();
  bool inputMuted = getSystemInputMuted();
  // Checked after output, so one call can send two reports.
  if (input != inputVolume_ || inputMuted != inputMuted_) {
    inputVolume_ = input;
    inputMuted_ = inputMuted;
    handleInputVolumeDetected(inputMuted ? 0.0f : input);
  }
}

void MicrophoneVolumeDetector::handleInputVolumeDetected(float level) { report("input", level); }
void MicrophoneVolumeDetector::handleOutputVolumeDetected(float level) { report("Output", level); }
