// Start then stop, over a table of desktop states: the stop leaves every preference file
// as it was, and the restore file holds what the start switched off.
#include <sys/stat.h>

#include <functional>
#include <set>

#include "hv/symbolic_hot_keys.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/lockdown_fixture.h"

namespace lockdowntest {
namespace {

const char* kTrackpad = "com.apple.AppleMultitouchTrackpad";
const char* kBluetoothTrackpad = "com.apple.driver.AppleBluetoothMultitouch.trackpad";
const char* kHandoff = "com.apple.coreservices.useractivityd";
const char* kTouchBar = "com.apple.touchbar.agent";

const std::vector<std::string> kCornerKeys = {"topLeftValue", "topRightValue", "bottomRightValue", "bottomLeftValue"};

void featuresOn() {
  setPreference("com.apple.dock", "wvous-tl-corner", hv::Value(2));
  setPreference("com.apple.dock", "wvous-tr-corner", hv::Value(0));
  setPreference("com.apple.dock", "wvous-br-corner", hv::Value(14));
  setPreference("com.apple.screencapture", "show-thumbnail", hv::Value(true));
  setPreference("com.apple.screencapture", "target", hv::Value("clipboard"));
  setPreference(kHandoff, "ActivityReceivingAllowed", hv::Value(true), true);
  setPreference(kHandoff, "ActivityAdvertisingAllowed", hv::Value(true), true);
  setPreference("NSGlobalDomain", "com.apple.trackpad.forceClick", hv::Value(true));
  for (const char* gesture : {"showDesktopGestureEnabled", "showLaunchpadGestureEnabled", "showAppExposeGestureEnabled",
                              "showMissionControlGestureEnabled"})
    setPreference("com.apple.dock", gesture, hv::Value(true));
  setPreference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys",
                   hv::Value(hv::Dictionary{
                       {"32", hv::Dictionary{{"enabled", true},
                                             {"value", hv::Dictionary{{"parameters", hv::Array{65535, 126, 8650752}},
                                                                      {"type", "standard"}}}}},
                       {"64", hv::Dictionary{{"enabled", true}}},
                       {"300", hv::Dictionary{{"enabled", true}}}}));
  setPreference("pbs", "NSServicesStatus",
                   hv::Value(hv::Dictionary{
                       {"com.apple.Terminal - Open man Page - openManPage",
                        hv::Dictionary{{"enabled_context_menu", true},
                                       {"presentation_modes", hv::Dictionary{{"ContextMenu", true}, {"ServicesMenu", true}}}}},
                       {"com.apple.Notes - New Note", hv::Dictionary{{"enabled_services_menu", true}}}}));
  setPreference("com.apple.HIToolbox", "AppleFnUsageType", hv::Value(2));
  setPreference(kTrackpad, "TrackpadFourFingerHorizSwipeGesture", hv::Value(2));
  setPreference(kTrackpad, "TrackpadThreeFingerHorizSwipeGesture", hv::Value(1));
  setPreference(kTrackpad, "TrackpadFourFingerVertSwipeGesture", hv::Value(2));
  setPreference(kTrackpad, "TrackpadThreeFingerVertSwipeGesture", hv::Value(0));
  setPreference(kTrackpad, "TrackpadTwoFingerFromRightEdgeSwipeGesture", hv::Value(3));
  setPreference(kTrackpad, "TrackpadThreeFingerTapGesture", hv::Value(2));
  setPreference(kBluetoothTrackpad, "TrackpadFourFingerHorizSwipeGesture", hv::Value(2));
  setPreference("com.apple.WindowManager", "GloballyEnabled", hv::Value(true));
  setPreference("com.apple.dock", "autohide", hv::Value(false));
  setPreference("com.apple.dock", "autohide-delay", hv::Value(0.5));
  setPreference(kTouchBar, "PresentationModeGlobal", hv::Value("appWithControlStrip"));
  setPreference(kTouchBar, "PresentationModeFnModes",
                   hv::Value(hv::Dictionary{{"appWithControlStrip", "fullControlStrip"}, {"functionKeys", "functionKeys"}}));
}

void alreadyLocked() {
  setPreference("com.apple.dashboard", "mcx-disabled", hv::Value(true));
  setPreference("com.apple.dock", "mcx-expose-disabled", hv::Value(true));
  for (const char* corner : {"wvous-tl-corner", "wvous-tr-corner", "wvous-br-corner", "wvous-bl-corner"})
    setPreference("com.apple.dock", corner, hv::Value(0));
  setPreference("com.apple.screencapture", "show-thumbnail", hv::Value(false));
  setPreference("com.apple.screencapture", "target", hv::Value("file"));
  setPreference(kHandoff, "ActivityReceivingAllowed", hv::Value(false), true);
  setPreference(kHandoff, "ActivityAdvertisingAllowed", hv::Value(false), true);
  ASSERT_TRUE(hv::setSymbolicHotKeyEnabled(184, false));
  setPreference("NSGlobalDomain", "com.apple.trackpad.forceClick", hv::Value(false));
  for (const char* gesture : {"showDesktopGestureEnabled", "showLaunchpadGestureEnabled", "showAppExposeGestureEnabled",
                              "showMissionControlGestureEnabled"})
    setPreference("com.apple.dock", gesture, hv::Value(false));
  setPreference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys",
                   hv::Value(hv::Dictionary{{"32", hv::Dictionary{{"enabled", false}}}}));
  setPreference("com.apple.HIToolbox", "AppleFnUsageType", hv::Value(0));
  setPreference(kTrackpad, "TrackpadThreeFingerTapGesture", hv::Value(0));
  setPreference("com.apple.WindowManager", "GloballyEnabled", hv::Value(false));
  setPreference("com.apple.dock", "autohide", hv::Value(true));
  setPreference("com.apple.dock", "autohide-delay", hv::Value(1000.0));
  setPreference("com.apple.dock", "no-bouncing", hv::Value(true));
  setPreference(kTouchBar, "PresentationModeGlobal", hv::Value("functionKeys"));
  setPreference(kTouchBar, "PresentationModeFnModes", hv::Value(hv::Dictionary{{"functionKeys", "functionKeys"}}));
}

std::set<std::string> with(std::set<std::string> keys, const std::vector<std::string>& more) {
  keys.insert(more.begin(), more.end());
  return keys;
}

const std::set<std::string> kAutohideAndTouchBar = {"autohide", "autohide-delay", "no-bouncing", "TouchBarPlistExisted"};
const std::set<std::string> kTouchBarModes = {"PresentationModeGlobal", "PresentationModeFnModes_functionKeys",
                                              "PresentationModeFnModes"};

struct Case {
  const char* name;
  hv::OSVersion os;
  std::function<void()> state;
  std::set<std::string> expectedKeys;
};

std::vector<Case> cases() {
  std::set<std::string> unsetKeys =
      with(kAutohideAndTouchBar, {"com.apple.dashboard mcx-disabled", "com.apple.dock mcx-expose-disabled",
                                  "handoffEnabled1", "handoffEnabled2", "CGSIsSymbolicHotKeyEnabled",
                                  "com.apple.dock showDesktopGestureEnabled", "com.apple.dock showLaunchpadGestureEnabled",
                                  "com.apple.dock HIToolbox", "absentPreferences"});
  unsetKeys.insert(kCornerKeys.begin(), kCornerKeys.end());

  std::set<std::string> onKeys = with(unsetKeys, {"com.apple.screencapture show-thumbnail", "com.apple.screencapture target",
                                                  "com.apple.trackpad.forceClick", "com.apple.dock showAppExposeGestureEnabled",
                                                  "com.apple.dock showMissionControlGestureEnabled", "pbs",
                                                  "com.apple.AppleMultitouchTrackpad TrackpadFourFingerHorizSwipeGesture",
                                                  "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerHorizSwipeGesture",
                                                  "com.apple.AppleMultitouchTrackpad TrackpadFourFingerVertSwipeGesture",
                                                  "com.apple.AppleMultitouchTrackpad TrackpadTwoFingerFromRightEdgeSwipeGesture",
                                                  "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadFourFingerHorizSwipeGesture",
                                                  "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerTapGesture",
                                                  "com.apple.WindowManager GloballyEnabled"});
  onKeys.insert(kTouchBarModes.begin(), kTouchBarModes.end());

  std::set<std::string> oldSystemKeys = with(kAutohideAndTouchBar, {"com.apple.dashboard mcx-disabled",
                                                                    "com.apple.dock mcx-expose-disabled",
                                                                    "com.apple.screencapture show-thumbnail",
                                                                    "absentPreferences"});
  oldSystemKeys.insert(kCornerKeys.begin(), kCornerKeys.end());
  oldSystemKeys.insert(kTouchBarModes.begin(), kTouchBarModes.end());

  std::set<std::string> lockedKeys = with(kAutohideAndTouchBar, {"handoffEnabled1", "handoffEnabled2"});
  lockedKeys.insert(kTouchBarModes.begin(), kTouchBarModes.end());

  return {
      {"nothing set", {14, 2, 0}, [] {}, unsetKeys},
      {"every feature on", {14, 2, 0}, featuresOn, onKeys},
      {"every feature on, macOS 12", {12, 6, 0}, featuresOn,
       [&] {
         std::set<std::string> keys = onKeys;
         keys.erase("com.apple.WindowManager GloballyEnabled");
         return keys;
       }()},
      {"every feature on, macOS 10.13", {10, 13, 6}, featuresOn, oldSystemKeys},
      {"already locked", {14, 2, 0}, alreadyLocked, lockedKeys},
  };
}

class LockdownRoundTripTest : public LockdownFixture {};

TEST_F(LockdownRoundTripTest, StopPutsEveryPreferenceBackAndTheFileHoldsWhatStartSwitchedOff) {
  for (const Case& c : cases()) {
    for (bool stopByNewObject : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stopByNewObject ? ", stopped by a new object" : ""));
      hvtest::TempHome caseHome;
      MLog::setInitialLogPath();
      hv::SimDesktop::shared().setOSVersion(c.os);
      c.state();
      const PreferenceSnapshot before = snapshotPreferences();

      auto lockdown = std::make_unique<HVSystemLockdown>();
      lockdown->startLockdown();

      hv::Dictionary saved = restoreFile();
      std::set<std::string> keys;
      for (const auto& [key, value] : saved) keys.insert(key);
      EXPECT_EQ(keys, c.expectedKeys);
      EXPECT_EQ(*lockdown->restoreSystemSettings(), saved);
      EXPECT_EQ(hv::files::attributes(HVRestoreFile::path())->mode, 0600u);
      EXPECT_EQ(hv::files::attributes(hv::files::parentOf(HVRestoreFile::path()))->mode, 0700u);
      if (saved.contains("topLeftValue")) EXPECT_EQ(preference("com.apple.dock", "wvous-tl-corner"), hv::Value(0));
      EXPECT_EQ(preference(kTouchBar, "PresentationModeGlobal"), hv::Value("functionKeys"));

      if (stopByNewObject) lockdown = std::make_unique<HVSystemLockdown>();
      lockdown->stopLockdown();

      EXPECT_EQ(snapshotPreferences(), before);
      EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::path()));
      EXPECT_FALSE(hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()));
    }
  }
}

TEST_F(LockdownRoundTripTest, RecordedValuesAreTheOldOnesAndTheDesktopRestartsWhatReadsThem) {
  featuresOn();
  HVSystemLockdown lockdown;
  lockdown.startLockdown();
  const hv::Dictionary saved = restoreFile();
  EXPECT_EQ(saved.get("com.apple.dashboard mcx-disabled"), hv::Value("Remove"));
  EXPECT_EQ(saved.get("com.apple.screencapture target"), hv::Value("clipboard"));
  EXPECT_EQ(saved.get("handoffEnabled1"), hv::Value(true));
  EXPECT_EQ(saved.get("com.apple.dock HIToolbox"), hv::Value(2));
  EXPECT_EQ(saved.get("bottomRightValue"), hv::Value(14));
  EXPECT_EQ(saved.get("bottomLeftValue"), hv::Value(1));
  EXPECT_EQ(saved.get("autohide-delay"), hv::Value(0.5));
  EXPECT_EQ(saved.get("PresentationModeFnModes_functionKeys"), hv::Value("fullControlStrip"));
  EXPECT_EQ(saved.get("CGSIsSymbolicHotKeyEnabled"), hv::Value("YES"));
  EXPECT_FALSE(hv::isSymbolicHotKeyEnabled(184));
  hv::Value hotKeys = preference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys");
  EXPECT_EQ(hotKeys.size(), 56u);  // 55 switched off, and one the lockdown leaves alone
  EXPECT_EQ(hotKeys["32"], hv::Value(hv::Dictionary{{"enabled", false}}));
  EXPECT_EQ(hotKeys["300"]["enabled"], hv::Value(true));
  EXPECT_EQ(preference("pbs", "NSServicesStatus")["com.apple.Notes - New Note"]["presentation_modes"]["ServicesMenu"],
            hv::Value(false));

  std::vector<std::string> restarts = hv::sim::restartedProcesses();
  auto count = [&](const std::string& what) { return std::count(restarts.begin(), restarts.end(), what); };
  // Once before the Mission Control gesture, after each of the three auto-hide writes, and at the end.
  EXPECT_EQ(count("Dock"), 5);
  EXPECT_EQ(count("com.apple.TextInputSwitcher"), 1);
  // Five trackpad switches acted (two runs for the tap), and the hot-key mapping refresh.
  EXPECT_EQ(count("activateSettings"), 8);
  EXPECT_EQ(count("Touch Bar Agent"), 2);
  EXPECT_EQ(count("ControlStrip"), 2);

  hv::sim::clearRestartedProcesses();
  lockdown.stopLockdown();
  restarts = hv::sim::restartedProcesses();
  EXPECT_EQ(count("cfprefsd"), 1);
  EXPECT_EQ(count("Dock"), 1);
  EXPECT_EQ(count("com.apple.TextInputSwitcher"), 1);
  EXPECT_TRUE(hv::isSymbolicHotKeyEnabled(184));
}

}  // namespace
}  // namespace lockdowntest
