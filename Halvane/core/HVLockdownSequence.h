// The lockdown and full-screen sequence: media permissions, the quit-applications step,
// the system lockdown, shortcuts, display checks, the browser window full-screen with
// blackout windows, the virtual-machine status, display sleep and the floating panel.
//
// Only what the rest of the delegate calls is declared here; HVLockdownSequence.cpp is
// still a stand-in that records the calls.
#pragma once

#include <string>
#include <vector>

class HVAppDelegate;

class HVLockdownSequence {
 public:
  explicit HVLockdownSequence(HVAppDelegate& delegate);
  virtual ~HVLockdownSequence() = default;

  // Asks for microphone and camera and waits until both answers are in.
  virtual void handleMediaPermissions();
  // Everything after the permissions (afterAssessmentEnabling).
  virtual void runLockdownSequence();
  virtual void showPanel();
  virtual void configurePresentationOptions();
  virtual void handleScreenShareSettings();
  virtual void configureScreenSharingSettings();

  // What the stand-in was asked, oldest first.
  const std::vector<std::string>& calls() const { return calls_; }

 protected:
  HVAppDelegate& delegate_;
  std::vector<std::string> calls_;
};
