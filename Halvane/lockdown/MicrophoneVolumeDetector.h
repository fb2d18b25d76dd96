// The microphone volume watcher: tells the page (error type 2) when the output or input
// volume or mute state changes. Listeners on the default devices decide whether watching
// runs; the settings are then checked every second (and at once when a listener fires).
// One watcher per process, on the main run loop.
#pragma once

#include <memory>

#include "hv/run_loop.h"

class MicrophoneVolumeDetector {
 public:
  static constexpr double kPollInterval = 1.0;
  static MicrophoneVolumeDetector& sharedInstance();

  void startMonitoring();
  // Whether the listeners were added and the poll runs.
  bool isPolling() const { return pollTimer_ != nullptr; }
  void resetForTesting();

  // The level as the page gets it: floor, no decimals; 0 for a value that is no number.
  static std::string levelText(float level);

  void handleInputVolumeDetected(float level);
  void handleOutputVolumeDetected(float level);

 private:
  bool setupVolumeChangeListeners();
  void readAll();
  void checkForChanges();

  bool started_ = false;
  std::shared_ptr<hv::Timer> pollTimer_;
  float outputVolume_ = 0;
  bool outputMuted_ = false;
  float inputVolume_ = 0;
  bool inputMuted_ = false;
};
