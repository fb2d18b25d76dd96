// The lockdown and full-screen sequence: media permissions, the quit-applications step,
// the system lockdown, shortcuts, display checks, the browser window full-screen with
// blackout windows, the virtual-machine status, display sleep and the floating panel.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class HVAppDelegate;
struct HVAppDelegateContext;
struct HVScreen;

// What the desktop answers about the microphone and the camera. The standard answers
// grant both at once.
struct HVMediaAuthorization {
  enum class Media { Audio, Video };
  // The capture device's authorisation status (3: authorised).
  std::function<int(Media)> status;
  // Asks the user; the answer may arrive on any thread.
  std::function<void(Media, std::function<void(bool granted)>)> requestAccess;
};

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

  // ---- the sequence's steps
  bool getMicPermission() const;
  bool getCameraPermission() const;
  bool handleAppTerminationIfNeeded();
  bool terminateNonPermittedApps();
  void quitFinderIfRunning();
  void configureEditShortcuts();
  void configureZoomShortcuts();
  void configureRefreshShortcut();
  void goFullscreen();
  void handleDisplayConfiguration(const std::vector<HVScreen>& screens);
  void showAlertAndExit(const std::string& text, int code = 15);
  // What a lockdown needs before it begins. Without it the start ends with an alert and
  // exit code 1 (a start that cannot go on), before the test page shows.
  enum class LockdownNeed { RestoreFile, Monitor, Switches };
  void endStartWithoutLockdown(LockdownNeed missing);
  void throwScreenWatcherErrorAndMessage();
  void configureBrowserWindowController(const HVScreen& screen);
  void configureBlackoutWindows(const std::vector<HVScreen>& screens, const HVScreen& mainScreen);
  void checkVirtualMachineStatus();
  void logSystemInformation();
  void preventDisplaySleep();

  static constexpr uint64_t kPresentationLocked = 378;
  static constexpr uint64_t kPresentationSwitching = 346;

  // ---- desktop seams (nullptr / empty: the standard behaviour)
  static void setMediaAuthorization(std::optional<HVMediaAuthorization> authorization);
  // Whether the system reports a screen watcher (a wireless display or a recorder).
  static void setScreenWatcherPresent(std::function<bool()> present);
  // Ends the process at once, without the shut-down; the standard one unwinds like a
  // termination with the status.
  static void setImmediateExit(std::function<void(int status)> exit);

 protected:
  HVAppDelegateContext& ctx();
  void showDeniedAlert(HVMediaAuthorization::Media media);
  void reportError(const std::string& text, const std::string& errorList, const std::string& errorType);
  HVAppDelegate& delegate_;
  uint64_t screenCaptureObserver_ = 0;
};
