/*
 * Starts the four shared watchers, in a fixed order, through their shared instances.
 */
#include "lockdown/HVErrorWatchers.h"

#include "lockdown/DeviceDetection.h"
#include "lockdown/Hotkey.h"
#include "lockdown/KeyBoardMouseDetector.h"
#include "lockdown/MicrophoneVolumeDetector.h"

namespace HVErrorWatchers {

// Called with no arguments; what each start does is up to its watcher.
void startAll() {
  MicrophoneVolumeDetector::sharedInstance().startMonitoring();
  KeyBoardMouseDetector::sharedInstance().startDetection();
  DeviceDetection::sharedInstance().startDeviceDetection();
  Hotkey::sharedInstance().startMonitoringHotkeys();
}

}  // namespace HVErrorWatchers
