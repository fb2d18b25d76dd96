// Start then stop, over a table of desktop states: the stop leaves every preference file
// as it was, and the restore file holds what the start switched off.
#include <sys/stat.h>

#include <functional>
#include <set>

#include "hv/desktop_services.h"
#include "lockdown/HVSystemLockdown.h"
#include "lockdown/desktop_states.h"
#include "lockdown/lockdown_fixture.h"

namespace lockdowntest {
namespace {

// Takes keys by value and returns the copy with `more` added. The caller's set is left unchanged,
// and duplicate keys merge.
std::set<std::string> with(std::set<std::string> keys, const std::vector<std::string>& more) {
  keys.insert(more.begin(), more.end());
  return keys;
}

// Keys recorded in every case of the table, including a desktop with nothing set and one already
// locked.
const std::set<std::string> kAutohideAndTouchBar = {"autohide", "autohide-delay", "no-bouncing",
                                                    "TouchBarPlistExisted"};
// Recorded whenever features are on or the desktop is already locked, but not when nothing is set.
const std::set<std::string> kTouchBarModes = {"PresentationModeGlobal", "PresentationModeFnModes_functionKeys",
                                              "PresentationModeFnModes"};

// `os` is set on the simulated desktop and `state` writes preferences before the start.
// `expectedKeys` is the exact key set of the restore file, so a missing or an extra record fails.
struct Case {
  const char* name;
  hv::OSVersion os;
  std::function<void()> state;
  std::set<std::string> expectedKeys;
};

std::vector<Case> cases() {
  std::set<std::string> unsetKeys =
      with(kAutohideAndTouchBar,
           {"com.apple.dashboard mcx-disabled", "com.apple.dock mcx-expose-disabled", "handoffEnabled1",
            "handoffEnabled2", "CGSIsSymbolicHotKeyEnabled", "com.apple.dock showDesktopGestureEnabled",
            "com.apple.dock showLaunchpadGestureEnabled", "com.apple.dock HIToolbox", "absentPreferences"});
  // The corner keys are recorded even with nothing set, and also on 10.13, but not when already
  // locked.
  unsetKeys.insert(kCornerKeys.begin(), kCornerKeys.end());

  // With every feature on, the recorded keys are all of unsetKeys plus the screenshot, trackpad,
  // gesture, services and window-manager keys.
  std::set<std::string> onKeys = with(
      unsetKeys,
      {"com.apple.screencapture show-thumbnail", "com.apple.screencapture target", "com.apple.trackpad.forceClick",
       "com.apple.dock showAppExposeGestureEnabled", "com.apple.dock showMissionControlGestureEnabled", "pbs",
       "com.apple.AppleMultitouchTrackpad TrackpadFourFingerHorizSwipeGesture",
       "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerHorizSwipeGesture",
       "com.apple.AppleMultitouchTrackpad TrackpadFourFingerVertSwipeGesture",
       "com.apple.AppleMultitouchTrackpad TrackpadTwoFingerFromRightEdgeSwipeGesture",
       "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadFourFingerHorizSwipeGesture",
       "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerTapGesture", "com.apple.WindowManager GloballyEnabled"});
  onKeys.insert(kTouchBarModes.begin(), kTouchBarModes.end());
  // The user's shortcuts file is backed up, and the backup's record goes first.
  onKeys.insert(std::string(HVRestoreFile::kHotKeysBackupKey));

  // On 10.13 the handoff, gesture, trackpad and hot-key records are absent, and so is the
  // shortcuts backup.
  std::set<std::string> oldSystemKeys =
      with(kAutohideAndTouchBar, {"com.apple.dashboard mcx-disabled", "com.apple.dock mcx-expose-disabled",
                                  "com.apple.screencapture show-thumbnail", "absentPreferences"});
  oldSystemKeys.insert(kCornerKeys.begin(), kCornerKeys.end());
  oldSystemKeys.insert(kTouchBarModes.begin(), kTouchBarModes.end());

  // An already locked desktop keeps only the auto-hide, Touch Bar, handoff and shortcuts-backup
  // records.
  std::set<std::string> lockedKeys =
      with(kAutohideAndTouchBar, {"handoffEnabled1", "handoffEnabled2", std::string(HVRestoreFile::kHotKeysBackupKey)});
  lockedKeys.insert(kTouchBarModes.begin(), kTouchBarModes.end());

  return {
      {"nothing set", {14, 2, 0}, [] {}, unsetKeys},
      {"every feature on", {14, 2, 0}, featuresOn, onKeys},
      {"every feature on, macOS 12",
       {12, 6, 0},
       featuresOn,
       [&] {
         // The lambda runs at once, while onKeys is still in scope. It copies the set, then drops
         // the one key that macOS 12 does not record.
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
  // Each case is stopped twice over: by the object that started, and by a fresh object that has
  // only the restore file to go by.
  for (const Case& c : cases()) {
    for (bool stopByNewObject : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stopByNewObject ? ", stopped by a new object" : ""));
      // A fresh home for every pass, so no file from an earlier pass reaches the snapshot. The log
      // path is set again so that it points into this home.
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
      // The in-memory settings and the file must agree, whichever of them the stop reads.
      EXPECT_EQ(*lockdown->restoreSystemSettings(), saved);
      EXPECT_EQ(hv::files::attributes(HVRestoreFile::path())->mode, 0600u);
      EXPECT_EQ(hv::files::attributes(hv::files::parentOf(HVRestoreFile::path()))->mode, 0700u);
      if (saved.contains("topLeftValue")) {
        EXPECT_EQ(preference("com.apple.dock", "wvous-tl-corner"), hv::Value(0));
      }
      // Every case, even the one with nothing set, ends with the Touch Bar showing function keys.
      EXPECT_EQ(preference(kTouchBar, "PresentationModeGlobal"), hv::Value("functionKeys"));

      if (stopByNewObject) lockdown = std::make_unique<HVSystemLockdown>();
      lockdown->stopLockdown();

      // Compared as parsed values of every preference file, so the stop must leave no file it did
      // not find.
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
  EXPECT_FALSE(hv::SymbolicHotKeys::shared().isEnabled(184));
  hv::Value hotKeys = preference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys");
  EXPECT_EQ(hotKeys.size(), 56u);  // 55 switched off, and one the lockdown leaves alone
  // A switched-off entry is reduced to just enabled false, while key 300 keeps its enabled true.
  EXPECT_EQ(hotKeys["32"], hv::Value(hv::Dictionary{{"enabled", false}}));
  EXPECT_EQ(hotKeys["300"]["enabled"], hv::Value(true));
  EXPECT_EQ(preference("pbs", "NSServicesStatus")["com.apple.Notes - New Note"]["presentation_modes"]["ServicesMenu"],
            hv::Value(false));

  std::vector<std::string> restarts = hv::sim::restartedProcesses();
  // The lambda captures restarts by reference, so after the reassignment below it counts the
  // stop's restarts.
  auto count = [&](const std::string& what) { return std::count(restarts.begin(), restarts.end(), what); };
  // Once before the Mission Control gesture, after each of the three auto-hide writes, and at the end.
  EXPECT_EQ(count("Dock"), 5);
  EXPECT_EQ(count("com.apple.TextInputSwitcher"), 1);
  // Five trackpad switches acted (two runs for the tap), and the hot-key mapping refresh.
  EXPECT_EQ(count("activateSettings"), 8);
  EXPECT_EQ(count("Touch Bar Agent"), 2);
  EXPECT_EQ(count("ControlStrip"), 2);

  // Cleared so that the counts below hold only what the stop restarted.
  hv::sim::clearRestartedProcesses();
  lockdown.stopLockdown();
  restarts = hv::sim::restartedProcesses();
  EXPECT_EQ(count("cfprefsd"), 1);
  EXPECT_EQ(count("Dock"), 1);
  EXPECT_EQ(count("com.apple.TextInputSwitcher"), 1);
  // The hot key switched off during the lockdown is on again after the stop.
  EXPECT_TRUE(hv::SymbolicHotKeys::shared().isEnabled(184));
}

}  // namespace
}  // namespace lockdowntest
