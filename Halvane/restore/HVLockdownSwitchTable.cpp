/*
 * Holds the fixed table of preference switches the lockdown flips and later restores. Each row
 * pairs a disable step with a restore step and names a domain, key, currentHost flag, restore key
 * and the rule used to put the value back. Lookup helpers find rows by restore key or step name,
 * and HVLockdownWritesPreference and HVLockdownDomains report everything the lockdown touches,
 * drawn from the rows plus kOtherWrites. HVDefaultsCommand builds `defaults` command lines;
 * through holds and restore it decides whether a recorded value still stands and which command
 * puts it back. HVRestartCommand builds the process restarts that make a written preference take
 * effect.
 */
#include "restore/HVLockdownSwitchTable.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "hv/openstep_plist.h"

namespace {

// Start-line levels are the program's log levels: 7 info, 31 verbose.
// clang-format off
const std::vector<HVPreferenceSwitch> kSwitches = {
    {{"_disableDashboardIfNeeded", "_disableDashboardIfNeeded exception", "Disabling", 7, "_disableDashboardIfNeeded"},
     {"_enableDashboardIfNeeded", "_enableDashboardIfNeeded", "Enabling", 31},
     {10, 0, 0}, "com.apple.dashboard", "com.apple.dashboard", "mcx-disabled", false, "com.apple.dashboard mcx-disabled", HVRestoreValueType::String,
     HVSwitchActsWhen::NotOne, HVSwitchRecord::RemoveMarker, "-boolean", "YES", HVSwitchRestore::DeleteWhenMarked, kFollowDockRestart, kFollowDockRestart,
     "failed to disable dashboard: '{}'", nullptr,
     "failed to enable dashboard: '{}'", nullptr},
    {{"_disableMissionControlIfNeeded", "_disableMissionControlIfNeeded", "Disabling", 7},
     {"_enableMissionControlIfNeeded", "_enableMissionControlIfNeeded", "Enabling", 31},
     {10, 0, 0}, "com.apple.dock", "com.apple.dock", "mcx-expose-disabled", false, "com.apple.dock mcx-expose-disabled", HVRestoreValueType::String,
     HVSwitchActsWhen::NotOne, HVSwitchRecord::RemoveMarker, "-boolean", "YES", HVSwitchRestore::DeleteWhenMarked, kFollowDockRestart, kFollowDockRestart,
     "failed to disable missionControl: '{}'", nullptr,
     "failed to enable missionControl: '{}'", nullptr},
    {{"_disableScreenCastPreviewIfNeeded", "_disableScreenCastPreviewIfNeeded", "Disabling", 7},
     {"_restoreScreenCastPreview", "_restoreScreenCastPreview", "Restoring", 31},
     {10, 0, 0}, "com.apple.screencapture", "com.apple.screencapture", "show-thumbnail", false, "com.apple.screencapture show-thumbnail", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::One, HVSwitchRecord::Yes, "-boolean", "NO", HVSwitchRestore::WriteBoolean, kFollowDockRestart, kFollowDockRestart,
     "failed to disable screencapture preview: '{}'", nullptr,
     "failed to enable ScreenCastPreview: '{}'", nullptr},
    {{"_resetScreenCastTargetIfNeeded", "_resetScreenCastTargetIfNeeded", "Restoring", 7},
     {"_restoreScreenCastTarget", "_restoreScreenCastTarget", "Restoring", 31},
     {10, 14, 0}, "com.apple.screencapture", "com.apple.screencapture", "target", false, "com.apple.screencapture target", HVRestoreValueType::String,
     HVSwitchActsWhen::TextNotFile, HVSwitchRecord::TextRead, "-string", "file", HVSwitchRestore::WriteTextUnlessFile, kFollowDockRestart, kFollowDockRestart,
     "failed to reset screencapture target: '{}'", nullptr,
     "failed to restore screencapture target: '{}'", nullptr},
    {{"_disableHandoffIfNeeded", "_disableHandoffIfNeeded", "Disabling", 7},
     {"_restoreHandoff", "_restoreHandoff", "Restoring", 31},
     {10, 14, 0}, "com.apple.coreservices.useractivityd", "com.apple.coreservices.useractivityd", "ActivityReceivingAllowed", true, "handoffEnabled1", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::Custom, HVSwitchRecord::Custom, "-boolean", "NO", HVSwitchRestore::WriteBoolean, kFollowNothing, kFollowNothing,
     "Failed to disable ActivityReceivingAllowed: '{}'", nullptr,
     "failed to enable handoff: '{}'", nullptr},
    {{"_disableHandoffIfNeeded", "_disableHandoffIfNeeded", "Disabling", 7},
     {"_restoreHandoff", "_restoreHandoff", "Restoring", 31},
     {10, 14, 0}, "com.apple.coreservices.useractivityd", "com.apple.coreservices.useractivityd", "ActivityAdvertisingAllowed", true, "handoffEnabled2", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::Custom, HVSwitchRecord::Custom, "-boolean", "NO", HVSwitchRestore::WriteBoolean, kFollowNothing, kFollowNothing,
     "Failed to disable ActivityAdvertisingAllowed: '{}'", nullptr,
     "failed to enable handoff: '{}'", nullptr},
    {{"_disableLookUpAndDataDetectors", "_disableLookUpAndDataDetectors", "Disabling", 7},
     {"_enableLookUpAndDataDetectors", "_enableLookUpAndDataDetectors", "Enabling", 31},
     {10, 0, 0}, "NSGlobalDomain", "NSGlobalDomain", "com.apple.trackpad.forceClick", false, "com.apple.trackpad.forceClick", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::Yes, "-bool", "false", HVSwitchRestore::WriteBoolean, kFollowNothing, kFollowNothing,
     "failed to disable Lookup & Data Detectors: '{}'", nullptr,
     "failed to enable Lookup & Data Detectors: '{}'", nullptr},
    {{"_disableShowDesktopGestureIfNeeded", "_disableShowDesktopGestureIfNeeded", "Disabling", 7},
     {"_restoreShowDesktopGestureIfNeeded", "_restoreShowDesktopGestureIfNeeded", "Restoring", 31},
     {10, 14, 0}, "com.apple.dock", "com.apple.dock", "showDesktopGestureEnabled", false, "com.apple.dock showDesktopGestureEnabled", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::FailedOrOne, HVSwitchRecord::Yes, "-bool", "false", HVSwitchRestore::WriteBoolean, kFollowDockRestart, kFollowDockRestart,
     "failed to disable showDesktopGestureEnabled: '{}'", "showDesktopGestureEnabled has been disabled",
     "failed to enable : showDesktopGestureEnabled'{}'", "showDesktopGestureEnabled has been restored"},
    {{"_disableShowLaunchpadGestureIfNeeded", "_disableShowLaunchpadGestureIfNeeded", "Disabling", 7},
     {"_restoreShowLaunchpadGestureIfNeeded", "_restoreShowLaunchpadGestureIfNeeded", "Restoring", 31},
     {10, 14, 0}, "com.apple.dock", "com.apple.dock", "showLaunchpadGestureEnabled", false, "com.apple.dock showLaunchpadGestureEnabled", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::FailedOrOne, HVSwitchRecord::Yes, "-bool", "false", HVSwitchRestore::WriteBoolean, kFollowDockRestart, kFollowDockRestart,
     "failed to disable showLaunchPadGestureEnabled: '{}'", "showLaunchpadGestureEnabled has been disabled",
     "failed to enable : showLaunchpadGestureEnabled'{}'", "showLaunchpadGestureEnabled has been restored"},
    {{"_disableShowAppExposeGestureIfNeeded", "_disableShowAppExposeGestureIfNeeded", "Disabling", 7},
     {"_restoreShowAppExposeGestureIfNeeded", "_restoreShowAppExposeGestureIfNeeded", "Restoring", 31},
     {10, 14, 0}, "com.apple.dock", "com.apple.dock", "showAppExposeGestureEnabled", false, "com.apple.dock showAppExposeGestureEnabled", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::One, HVSwitchRecord::Yes, "-bool", "false", HVSwitchRestore::WriteBoolean, kFollowDockRestart, kFollowDockRestart,
     "failed to disable showAppExposeGestureEnabled: '{}'", "showAppExposeGestureEnabled has been disabled",
     "failed to enable : showAppExposeGestureEnabled'{}'", "showAppExposeGestureEnabled has been restored"},
    {{"_disableShowMissionControlGestureIfNeeded", "_disableShowMissionControlGestureIfNeeded", "Disabling", 7},
     {"_restoreShowMissionControlGestureIfNeeded", "_restoreShowMissionControlGestureIfNeeded", "Restoring", 31},
     {10, 14, 0}, "com.apple.dock", "com.apple.dock", "showMissionControlGestureEnabled", false, "com.apple.dock showMissionControlGestureEnabled", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::One, HVSwitchRecord::Yes, "-bool", "false", HVSwitchRestore::WriteBoolean, kFollowDockRestart | kFollowKillDockFirst, kFollowDockRestart,
     "failed to disable showMissionControlGestureEnabled: '{}'", "showMissionControlGestureEnabled has been disabled",
     "failed to enable : showMissionControlGestureEnabled'{}'", "showMissionControlGestureEnabled has been restored"},
    {{"_disableAppleFnUsageTypeIfNeeded", "_disableAppleFnUsageTypeIfNeeded", "Disabling", 7},
     {"_restoreAppleFnUsageTypeIfNeeded", "_restoreAppleFnUsageTypeIfNeeded", "Restoring", 31},
     {10, 14, 0}, "com.apple.HIToolbox", "com.apple.HIToolbox", "AppleFnUsageType", false, "com.apple.dock HIToolbox", HVRestoreValueType::Integer,
     HVSwitchActsWhen::FailedOrNotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartTextInputSwitcher, kFollowRestartTextInputSwitcher,
     "failed to disable AppleFnUsageType: '{}'", "AppleFnUsageType has been disabled",
     "failed to enable : AppleFnUsageType'{}'", "AppleFnUsageType has been restored"},
    {{"_disableTrackpadFourFingerVerticalSwipeGesture", "_disableTrackpadFourFingerVerticalSwipeGesture", "Disabling", 7},
     {"_restoreTrackpadFourFingerVerticalSwipeGesture", "_restoreTrackpadFourFingerVerticalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.AppleMultitouchTrackpad", "com.apple.AppleMultitouchTrackpad", "TrackpadFourFingerVertSwipeGesture", false, "com.apple.AppleMultitouchTrackpad TrackpadFourFingerVertSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable trackpad Gesture: '{}'", "trackpad gesture has been disabled",
     "failed to restore : TrackpadFourFingerVertSwipeGesture'{}'", "TrackpadFourFingerVertSwipeGesture has been restored"},
    {{"_disableBluetoothTrackpadFourFingerVerticalSwipeGesture", "_disableBluetoothTrackpadFourFingerVerticalSwipeGesture", "Disabling", 7},
     {"_restoreBluetoothTrackpadFourFingerVerticalSwipeGesture", "_restoreBluetoothTrackpadFourFingerVerticalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.driver.AppleBluetoothMultitouch.trackpad", "com.apple.driver.AppleBluetoothMultitouch.trackpad", "TrackpadFourFingerVertSwipeGesture", false, "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadFourFingerVertSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable Bluetooth trackpad Gesture: '{}'", "Bluetooth trackpad gesture has been disabled",
     "failed to restore : BluetoothTrackpadFourFingerVertSwipeGesture'{}'", "BluetoothTrackpadFourFingerVertSwipeGesture has been restored"},
    {{"_disableTrackpadThreeFingerVerticalSwipeGesture", "_disableTrackpadThreeFingerVerticalSwipeGesture", "Disabling", 7},
     {"_restoreTrackpadThreeFingerVerticalSwipeGesture", "_restoreTrackpadThreeFingerVerticalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.AppleMultitouchTrackpad", "com.apple.AppleMultitouchTrackpad", "TrackpadThreeFingerVertSwipeGesture", false, "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerVertSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable trackpad Gesture: '{}'", "trackpad gesture has been disabled",
     "failed to restore : TrackpadThreeFingerVertSwipeGesture'{}'", "TrackpadThreeFingerVertSwipeGesture has been restored"},
    {{"_disableBluetoothTrackpadThreeFingerVerticalSwipeGesture", "_disableBluetoothTrackpadThreeFingerVerticalSwipeGesture", "Disabling", 7},
     {"_restoreBluetoothTrackpadThreeFingerVerticalSwipeGesture", "_restoreBluetoothTrackpadThreeFingerVerticalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.driver.AppleBluetoothMultitouch.trackpad", "com.apple.driver.AppleBluetoothMultitouch.trackpad", "TrackpadThreeFingerVertSwipeGesture", false, "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadThreeFingerVertSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable Bluetooth trackpad Gesture: '{}'", "Bluetooth trackpad Gesture has been disabled",
     "failed to restore : BluetoothTrackpadThreeFingerVerticalSwipeGesture'{}'", "BluetoothTrackpadThreeFingerVerticalSwipeGesture has been restored"},
    {{"_disableTrackpadFourFingerHorizontalSwipeGesture", "_disableTrackpadFourFingerHorizontalSwipeGesture", "Disabling", 7},
     {"_restoreTrackpadFourFingerHorizontalSwipeGesture", "_restoreTrackpadFourFingerHorizontalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.AppleMultitouchTrackpad", "com.apple.AppleMultitouchTrackpad", "TrackpadFourFingerHorizSwipeGesture", false, "com.apple.AppleMultitouchTrackpad TrackpadFourFingerHorizSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable trackpad Gesture: '{}'", "trackpad gesture has been disabled",
     "failed to restore : TrackpadFourFingerHorizSwipeGesture'{}'", "TrackpadFourFingerHorizSwipeGesture has been restored"},
    {{"_disableBluetoothTrackpadFourFingerHorizontalSwipeGesture", "_disableBluetoothTrackpadFourFingerHorizontalSwipeGesture", "Disabling", 7},
     {"_restoreBluetoothTrackpadFourFingerHorizontalSwipeGesture", "_restoreBluetoothTrackpadFourFingerHorizontalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.driver.AppleBluetoothMultitouch.trackpad", "com.apple.driver.AppleBluetoothMultitouch.trackpad", "TrackpadFourFingerHorizSwipeGesture", false, "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadFourFingerHorizSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable Bluetooth trackpad Gesture: '{}'", "Bluetooth trackpad gesture has been disabled",
     "failed to restore : BluetoothTrackpadFourFingerHorizontalSwipeGesture'{}'", "BluetoothTrackpadFourFingerHorizontalSwipeGesture has been restored"},
    {{"_disableTrackpadThreeFingerHorizontalSwipeGesture", "_disableTrackpadThreeFingerHorizontalSwipeGesture", "Disabling", 7},
     {"_restoreTrackpadThreeFingerHorizontalSwipeGesture", "_restoreTrackpadThreeFingerHorizontalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.AppleMultitouchTrackpad", "com.apple.AppleMultitouchTrackpad", "TrackpadThreeFingerHorizSwipeGesture", false, "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerHorizSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable trackpad Gesture: '{}'", "trackpad gesture has been disabled",
     "failed to restore : TrackpadThreeFingerHorizSwipeGesture'{}'", "TrackpadThreeFingerHorizSwipeGesture has been restored"},
    {{"_disableBluetoothTrackpadThreeFingerHorizontalSwipeGesture", "_disableBluetoothTrackpadThreeFingerHorizontalSwipeGesture", "Disabling", 7},
     {"_restoreBluetoothTrackpadThreeFingerHorizontalSwipeGesture", "_restoreBluetoothTrackpadThreeFingerHorizontalSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.driver.AppleBluetoothMultitouch.trackpad", "com.apple.driver.AppleBluetoothMultitouch.trackpad", "TrackpadThreeFingerHorizSwipeGesture", false, "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadThreeFingerHorizSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable Bluetooth trackpad Gesture: '{}'", "Bluetooth trackpad Gesture has been disabled",
     "failed to restore : BluetoothTrackpadThreeFingerHorizontalSwipeGesture'{}'", "BluetoothTrackpadThreeFingerHorizontalSwipeGesture has been restored"},
    {{"_disableTrackpadTwoFingerFromRightEdgeSwipeGesture", "_disableTrackpadTwoFingerFromRightEdgeSwipeGesture", "Disabling", 7},
     {"_restoreTrackpadTwoFingerFromRightEdgeSwipeGesture", "_restoreTrackpadTwoFingerFromRightEdgeSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.AppleMultitouchTrackpad", "com.apple.AppleMultitouchTrackpad", "TrackpadTwoFingerFromRightEdgeSwipeGesture", false, "com.apple.AppleMultitouchTrackpad TrackpadTwoFingerFromRightEdgeSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable trackpad Gesture: '{}'", "trackpad gesture has been disabled",
     "failed to restore : TrackpadTwoFingerFromRightEdgeSwipeGesture'{}'", "TrackpadTwoFingerFromRightEdgeSwipeGesture has been restored"},
    {{"_disableBluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture", "_disableBluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture", "Disabling", 7},
     {"_restoreBluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture", "_restoreBluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.driver.AppleBluetoothMultitouch.trackpad", "com.apple.driver.AppleBluetoothMultitouch.trackpad", "TrackpadTwoFingerFromRightEdgeSwipeGesture", false, "com.apple.driver.AppleBluetoothMultitouch.trackpad TrackpadTwoFingerFromRightEdgeSwipeGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowRestartSystemAdministration, kFollowRestartSystemAdministration,
     "failed to disable Bluetooth trackpad Gesture: '{}'", "Bluetooth trackpad Gesture has been disabled",
     "failed to restore : BluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture'{}'", "BluetoothTrackpadTwoFingerFromRightEdgeSwipeGesture has been restored"},
    {{"_disableTrackpadthreeFingerTapIfNeeded", "_disableAppleTrackpadThreeFingerTapGesture", "Disabling", 7, "_disableAppleTrackpadThreeFingerTapGesture"},
     {"_restoreTrackpadThreeFingerTapGesture", "_restoreTrackpadThreeFingerTapGesture", "Restoring", 7},
     {11, 0, 0}, "com.apple.AppleMultitouchTrackpad", "com.apple.AppleMultitouchTrackpad.plist", "TrackpadThreeFingerTapGesture", false, "com.apple.AppleMultitouchTrackpad TrackpadThreeFingerTapGesture", HVRestoreValueType::Integer,
     HVSwitchActsWhen::NotZero, HVSwitchRecord::ValueRead, "-int", "0", HVSwitchRestore::WriteInteger, kFollowActivateSettings | kFollowRestartSystemAdministration, kFollowActivateSettings | kFollowRestartSystemAdministration,
     "failed to disable trackpad ThreeFingerTap Gesture: '{}'", "trackpad ThreeFingerTap gesture has been disabled",
     "failed to restore : TrackpadThreeFingerTapGesture'{}'", "TrackpadThreeFingerTapGesture has been restored"},
    {{"_disableStageManager", "_disableStageManager", "Disabling", 7},
     {"_restoreStageManagerIfNeeded", "_restoreStageManagerIfNeeded", "Restoring", 7},
     {13, 0, 0}, "com.apple.WindowManager", "com.apple.WindowManager", "GloballyEnabled", false, "com.apple.WindowManager GloballyEnabled", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::One, HVSwitchRecord::Yes, "-boolean", "NO", HVSwitchRestore::WriteBoolean, kFollowNothing, kFollowNothing,
     "failed to disable stageManager: '{}'", "stageManager has been disabled",
     "failed to enable : stageManager'{}'", "stageManager has been restored"},
    {{"_disableDockAutohide", "_disableDockAutohide", "Disabling", 7},
     {"restoreAutoHideIfNeeded", "autoHide", "Restoring", 31, "autohide"},
     {10, 0, 0}, "com.apple.dock", "com.apple.dock", "autohide", false, "autohide", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::Custom, HVSwitchRecord::Custom, "-bool", "true", HVSwitchRestore::WriteBoolean, kFollowNothing, kFollowNothing,
     "failed to disable autohide: '{}'", nullptr,
     "failed to enable : autoHide '{}'", nullptr},
    {{"_disableDockAutohide", "_disableDockAutohide", "Disabling", 7},
     {"restoreAutoHideIfNeeded", "autoHide", "Restoring", 31, "autohide"},
     {10, 0, 0}, "com.apple.dock", "com.apple.dock", "autohide-delay", false, "autohide-delay", HVRestoreValueType::Real,
     HVSwitchActsWhen::Custom, HVSwitchRecord::Custom, "-float", "1000", HVSwitchRestore::WriteReal, kFollowNothing, kFollowNothing,
     "failed to disable autohide_delay: '{}'", nullptr,
     "failed to enable autohide-delay: '{}'", nullptr},
    {{"_disableDockAutohide", "_disableDockAutohide", "Disabling", 7},
     {"restoreAutoHideIfNeeded", "autoHide", "Restoring", 31, "autohide"},
     {10, 0, 0}, "com.apple.dock", "com.apple.dock", "no-bouncing", false, "no-bouncing", HVRestoreValueType::Boolean,
     HVSwitchActsWhen::Custom, HVSwitchRecord::Custom, "-bool", "TRUE", HVSwitchRestore::WriteBoolean, kFollowNothing, kFollowNothing,
     "failed to disable no_bounching: '{}'", nullptr,
     "failed to enable : autoHide '{}'", nullptr},};
// clang-format on

// Preferences written by the lockdown's own code rather than by a row.
const HVAbsentPreference kOtherWrites[] = {
    {"com.apple.dock", "wvous-tl-corner", false},
    {"com.apple.dock", "wvous-tr-corner", false},
    {"com.apple.dock", "wvous-br-corner", false},
    {"com.apple.dock", "wvous-bl-corner", false},
    {"com.apple.symbolichotkeys", "AppleSymbolicHotKeys", false},
    {"com.apple.touchbar.agent", "PresentationModeGlobal", false},
    {"com.apple.touchbar.agent", "PresentationModeFnModes", false},
};

// -currentHost must come before the verb, as in "defaults -currentHost read domain key". arguments
// is taken by value, so the insert leaves the caller's vector alone.
hv::Command defaults(bool currentHost, std::vector<std::string> arguments) {
  if (currentHost) arguments.insert(arguments.begin(), "-currentHost");
  return hv::Command("defaults", std::move(arguments));
}

}  // namespace

// The table is a namespace-scope static, so the reference and any row pointers taken from it stay
// valid for the whole program.
const std::vector<HVPreferenceSwitch>& HVPreferenceSwitches() { return kSwitches; }

// Linear scan that returns the first row whose restoreKey matches. Returns nullptr when no row
// matches, for example a restore entry no row knows.
const HVPreferenceSwitch* HVPreferenceSwitchForRestoreKey(std::string_view restoreKey) {
  for (const HVPreferenceSwitch& row : kSwitches)
    if (restoreKey == row.restoreKey) return &row;
  return nullptr;
}

// Matches either the disable or the restore step, first match wins. Several rows share step names:
// the two handoff rows and the three dock autohide rows. A lookup by one of those names therefore
// always lands on the earliest of them.
const HVPreferenceSwitch* HVPreferenceSwitchForStep(std::string_view step) {
  for (const HVPreferenceSwitch& row : kSwitches)
    if (step == row.disable.step || step == row.restore.step) return &row;
  return nullptr;
}

// Each row is turned into an HVAbsentPreference from its domain, key and currentHost and compared
// with the preference. kOtherWrites covers keys written outside the table, such as the hot
// corners.
bool HVLockdownWritesPreference(const HVAbsentPreference& preference) {
  for (const HVPreferenceSwitch& row : kSwitches)
    if (preference == HVAbsentPreference{row.domain, row.key, row.currentHost}) return true;
  for (const HVAbsentPreference& other : kOtherWrites)
    if (preference == other) return true;
  return false;
}

// Builds a deduplicated list in first-seen order: rows first, then kOtherWrites. A domain used by
// many rows with the same currentHost flag appears once. The scan is quadratic, which the table's
// size allows.
std::vector<HVPreferenceDomain> HVLockdownDomains() {
  std::vector<HVPreferenceDomain> domains;
  auto add = [&](std::string_view domain, bool currentHost) {
    for (const HVPreferenceDomain& known : domains)
      if (known.domain == domain && known.currentHost == currentHost) return;
    domains.push_back({std::string(domain), currentHost});
  };
  for (const HVPreferenceSwitch& row : kSwitches) add(row.domain, row.currentHost);
  for (const HVAbsentPreference& other : kOtherWrites) add(other.domain, other.currentHost);
  return domains;
}

// The domain list is rebuilt on every call.
bool HVLockdownWritesDomain(std::string_view domain, bool currentHost) {
  for (const HVPreferenceDomain& known : HVLockdownDomains())
    if (known.domain == domain && known.currentHost == currentHost) return true;
  return false;
}

// A bool becomes "YES" or "NO", anything else its string form. A value with no string form becomes
// "".
std::string HVRestoreArgument(const hv::Value& value) {
  if (const bool* b = value.asBool()) return *b ? "YES" : "NO";
  return value.stringValue().value_or("");
}

namespace HVDefaultsCommand {

// This builds the command without running it; hasValue and readText are what run it.
hv::Command read(std::string_view domain, std::string_view key, bool currentHost) {
  return defaults(currentHost, {"read", std::string(domain), std::string(key)});
}

// type is the defaults type flag. For example, ("com.apple.dock", "autohide", "-bool", "true",
// false) builds "defaults write com.apple.dock autohide -bool true".
hv::Command write(std::string_view domain, std::string_view key, std::string_view type, std::string_view value,
                  bool currentHost) {
  return defaults(currentHost, {"write", std::string(domain), std::string(key), std::string(type), std::string(value)});
}

// Uses the defaults verb "delete"; only the command is built.
hv::Command remove(std::string_view domain, std::string_view key, bool currentHost) {
  return defaults(currentHost, {"delete", std::string(domain), std::string(key)});
}

// Runs the read synchronously with a 30-second timeout. When the tool cannot be run at all, the
// result is true, so the value counts as present; false comes only from a read that ran and
// failed.
bool hasValue(std::string_view domain, std::string_view key, bool currentHost) {
  hv::Command command = read(domain, key, currentHost);
  command.timeout = 30;
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
  return !result.ok() || result->succeeded();
}

namespace {

// The value as the defaults tool reads it (without its line end); nullopt when it has none
// or the tool cannot tell.
std::optional<std::string> readText(std::string_view domain, std::string_view key, bool currentHost) {
  hv::Command command = read(domain, key, currentHost);
  command.timeout = 30;
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
  // A missing key and a tool that could not run both give nullopt, so callers cannot tell them
  // apart.
  if (!result.ok() || !result->succeeded()) return std::nullopt;
  // Trailing CR and LF characters are stripped, so "1\n" becomes "1"; other whitespace is kept.
  std::string text = result->standardOutput;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Tries an exact match first, then OpenStep parsing, so a quoted read-back such as "a b" in quotes
// matches expected a b. Returns false if parsing fails or the parsed value is not a string.
bool sameText(const std::string& read, std::string_view expected) {
  if (read == expected) return true;
  // A text with special characters reads back quoted.
  hv::Result<hv::Value> parsed = hv::openstep::parse(read);
  return parsed.ok() && parsed->asString() && *parsed->asString() == expected;
}

}  // namespace

// A key that is absent or unreadable never holds any text.
bool holdsText(std::string_view domain, std::string_view key, std::string_view text, bool currentHost) {
  std::optional<std::string> current = readText(domain, key, currentHost);
  return current && sameText(*current, text);
}

// Reports whether the preference's current value already equals the recorded entry, using the
// row's restore rule to compare.
bool holds(const HVPreferenceSwitch& row, const hv::Value& entry) {
  std::optional<std::string> current = readText(row.domain, row.key, row.currentHost);
  if (!current) return false;
  switch (row.restoreRule) {
    // A marker row never counts as holding, so its restore is always considered.
    case HVSwitchRestore::DeleteWhenMarked: return false;
    case HVSwitchRestore::WriteBoolean: {
      // Printed as 1 or 0.
      return *current == (entry.boolValue() ? "1" : "0");
    }
    // This is an exact text comparison, so a read of "07" does not match 7.
    case HVSwitchRestore::WriteInteger: return *current == std::to_string(entry.intValue());
    case HVSwitchRestore::WriteReal: {
      char* end = nullptr;
      const double value = std::strtod(current->c_str(), &end);
      // The whole text must parse as a number: "1000" matches 1000.0, but "1000 " does not. The
      // empty check matters because strtod on "" leaves end at the start, which equals the end of
      // an empty string, so "" would otherwise pass as 0.0.
      return !current->empty() && end == current->c_str() + current->size() && value == entry.doubleValue();
    }
    // A non-string entry never holds.
    case HVSwitchRestore::WriteTextUnlessFile: return entry.asString() && sameText(*current, *entry.asString());
  }
  // This line is reached only for a rule value outside the cases above.
  return false;
}

// Returns the command that puts the recorded entry back, or nullopt when nothing should be done.
// The command is only built here, not run.
std::optional<hv::Command> restore(const HVPreferenceSwitch& row, const hv::Value& entry) {
  switch (row.restoreRule) {
    // A delete is produced only when the entry is the remove marker and hasValue still finds the
    // key. hasValue also answers true when the tool cannot run.
    case HVSwitchRestore::DeleteWhenMarked:
      // A run that ended between its record and its change left nothing to delete.
      if (entry.asString() && *entry.asString() == HVRestoreFile::kRemoveMarker &&
          hasValue(row.domain, row.key, row.currentHost))
        return remove(row.domain, row.key, row.currentHost);
      // Any other entry for a marker row restores nothing.
      return std::nullopt;
    case HVSwitchRestore::WriteBoolean:
      // The entry is re-encoded as YES or NO, so true becomes "defaults write domain key -boolean
      // YES".
      return write(row.domain, row.key, "-boolean", HVRestoreArgument(hv::Value(entry.boolValue())), row.currentHost);
    case HVSwitchRestore::WriteInteger:
      // A recorded 3 becomes "-int 3".
      return write(row.domain, row.key, "-int", std::to_string(entry.intValue()), row.currentHost);
    case HVSwitchRestore::WriteReal:
      // The entry's text form is written; an entry holding a bool would be passed as YES or NO.
      return write(row.domain, row.key, "-float", HVRestoreArgument(entry), row.currentHost);
    case HVSwitchRestore::WriteTextUnlessFile:
      // A recorded "file" is not written back, and neither is a non-string entry.
      if (!entry.asString() || *entry.asString() == "file") return std::nullopt;
      return write(row.domain, row.key, "-string", *entry.asString(), row.currentHost);
  }
  // This line is reached only for a rule value outside the cases above.
  return std::nullopt;
}

}  // namespace HVDefaultsCommand

namespace HVRestartCommand {
// Dock is the only restart here named by an absolute path; the others rely on PATH lookup.
hv::Command dock() { return hv::Command("/usr/bin/killall", {"Dock"}); }
// -HUP makes killall send SIGHUP to cfprefsd instead of the default SIGTERM.
hv::Command preferencesDaemon() { return hv::Command("killall", {"-HUP", "cfprefsd"}); }
// Runs the program at kActivateSettingsPath with -u.
hv::Command activateSettings() { return hv::Command(kActivateSettingsPath, {"-u"}); }
// With uid 501 the target is "gui/501/com.apple.TextInputSwitcher". -k makes kickstart kill a
// running instance before restarting it.
hv::Command textInputSwitcher() {
  // The user's own GUI domain: the uid of this process.
  return hv::Command("launchctl", {"kickstart", "-k", fmt::format("gui/{}/com.apple.TextInputSwitcher", ::getuid())});
}
// pkill matches the pattern "Touch Bar Agent" against process names.
hv::Command touchBarAgent() { return hv::Command("pkill", {"Touch Bar Agent"}); }
// Ends every process named ControlStrip.
hv::Command controlStrip() { return hv::Command("killall", {"ControlStrip"}); }
}  // namespace HVRestartCommand
