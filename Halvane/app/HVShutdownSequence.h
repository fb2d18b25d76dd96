// The end of a run and the events that can end it: the exit notification and the shared
// exit steps every part uses, the terminate request with the controller's error alert, the
// clean-up at termination in its fixed order, activation changes, the user-session switch,
// display changes and the three configuration error shut-downs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/HVExitPath.h"
#include "hv/application.h"
#include "hv/value.h"

class HVAppDelegate;
struct HVAppDelegateContext;
struct HVScreen;
namespace hv {
class Alert;
}

class HVShutdownSequence final : public HVExitPath {
 public:
  explicit HVShutdownSequence(HVAppDelegate& delegate);

  // ---- exit steps shared by every exit path of the delegate
  // Hands the exit description of `code` to the page's exit callbacks through the window
  // controller's page script object; without a controller the page is not told.
  void notifyExit(int32_t code);
  // Records the code (the first code of a run wins), then notifyExit.
  void setExitCodeAndNotify(int32_t code) override;
  // Spins the main run loop for the given seconds of clock time.
  void wait(double seconds) override;
  // Asks the application to terminate. Under test this unwinds (hv::ApplicationTerminated).
  void terminate() override;
  // Runs a delegate alert modally with its window raised to level 121 when it becomes key;
  // activates the application first. Answers the button pressed (hv::kAlertFirstButtonReturn...).
  long runAlert(hv::Alert& alert) override;
  static constexpr int kAlertWindowLevel = 121;
  static constexpr double kTerminationPause = 2.0;

  // ---- application callbacks
  hv::ApplicationDelegate::TerminateReply applicationShouldTerminate();
  void alertDidEnd(long returnCode);
  void applicationWillTerminate();
  void sessionEnded();
  // Removes the relaunch guard when its rule (core/HVRelaunchGuard) says the run is over:
  // `callersRun` when this start wrote it or cleans up the ended run that did, `settingsBack`
  // when nothing is left to put back. Says why it stays otherwise.
  void removeRelaunchGuardIfRunEnded(bool callersRun, bool settingsBack);
  void applicationDidBecomeActive();
  void applicationDidResignActive();

  // ---- events
  enum class SessionEvent { DidResignActive, DidBecomeActive };
  void switchHandler(SessionEvent event);
  void screenParametersDidChange();
  void resizeFullscreenWindowForEngineID(const HVScreen& screen);
  void showBlackoutWindowsOnNonMainScreens(const std::vector<HVScreen>& screens, const HVScreen& mainScreen);

  // ---- configuration error shut-downs (exit code 1). The user info is the notification's
  // (null when called without a notification).
  void configFailedShutdown(const hv::Value& userInfo, bool fromNotification);
  void serverErrorShutdown(const hv::Value& userInfo, bool fromNotification);
  void httpErrorShutdown(const hv::Value& userInfo, bool fromNotification);

  // "screen-%.0f-%.0f-%.0f-%.0f-%@" for a screen.
  static std::string blackoutKeyForScreen(const HVScreen& screen);

 private:
  enum class ConfigFailure { Configuration, Server, TLS };
  void configurationShutdown(ConfigFailure kind, const hv::Value& userInfo, bool fromNotification);
  HVAppDelegateContext& ctx();
  HVAppDelegate& delegate_;
};
