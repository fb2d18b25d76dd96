// Desktop states the lockdown tests start from.
#pragma once

#include <string>
#include <vector>

#include "hv/desktop_services.h"
#include "lockdown/lockdown_fixture.h"
#include "restore/HVLockdownSwitchTable.h"

namespace lockdowntest {

// Preference domains written by more than one state below.
inline constexpr const char* kTrackpad = "com.apple.AppleMultitouchTrackpad";
inline constexpr const char* kBluetoothTrackpad = "com.apple.driver.AppleBluetoothMultitouch.trackpad";
// Every write to this domain in these states passes the extra `true` argument to `setPreference`.
inline constexpr const char* kHandoff = "com.apple.coreservices.useractivityd";
inline constexpr const char* kTouchBar = "com.apple.touchbar.agent";

// The four key names, in the order top-left, top-right, bottom-right, bottom-left.
inline const std::vector<std::string> kCornerKeys = {"topLeftValue", "topRightValue", "bottomRightValue",
                                                     "bottomLeftValue"};

// Every feature the lockdown switches off is on; a few preferences are unset.
inline void featuresOn() {
  // The bottom-left corner stays unset. The top-right one is present with 0.
  setPreference("com.apple.dock", "wvous-tl-corner", hv::Value(2));
  setPreference("com.apple.dock", "wvous-tr-corner", hv::Value(0));
  setPreference("com.apple.dock", "wvous-br-corner", hv::Value(14));
  setPreference("com.apple.screencapture", "show-thumbnail", hv::Value(true));
  setPreference("com.apple.screencapture", "target", hv::Value("clipboard"));
  setPreference(kHandoff, "ActivityReceivingAllowed", hv::Value(true), true);
  setPreference(kHandoff, "ActivityAdvertisingAllowed", hv::Value(true), true);
  setPreference("NSGlobalDomain", "com.apple.trackpad.forceClick", hv::Value(true));
  // All four dock gesture flags are on.
  for (const char* gesture : {"showDesktopGestureEnabled", "showLaunchpadGestureEnabled", "showAppExposeGestureEnabled",
                              "showMissionControlGestureEnabled"})
    setPreference("com.apple.dock", gesture, hv::Value(true));
  // Replaces the whole dictionary. Entry 32 carries a full value with parameters, while 64 and 300
  // carry only their flag.
  setPreference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys",
                hv::Value(hv::Dictionary{
                    {"32", hv::Dictionary{{"enabled", true},
                                          {"value", hv::Dictionary{{"parameters", hv::Array{65535, 126, 8650752}},
                                                                   {"type", "standard"}}}}},
                    {"64", hv::Dictionary{{"enabled", true}}},
                    {"300", hv::Dictionary{{"enabled", true}}}}));
  // One service has both context-menu settings, and the other has only its services-menu flag.
  setPreference(
      "pbs", "NSServicesStatus",
      hv::Value(hv::Dictionary{
          {"com.apple.Terminal - Open man Page - openManPage",
           hv::Dictionary{{"enabled_context_menu", true},
                          {"presentation_modes", hv::Dictionary{{"ContextMenu", true}, {"ServicesMenu", true}}}}},
          {"com.apple.Notes - New Note", hv::Dictionary{{"enabled_services_menu", true}}}}));
  setPreference("com.apple.HIToolbox", "AppleFnUsageType", hv::Value(2));
  setPreference(kTrackpad, "TrackpadFourFingerHorizSwipeGesture", hv::Value(2));
  setPreference(kTrackpad, "TrackpadThreeFingerHorizSwipeGesture", hv::Value(1));
  setPreference(kTrackpad, "TrackpadFourFingerVertSwipeGesture", hv::Value(2));
  // This gesture is present but 0, unlike the other trackpad gestures. The Bluetooth domain gets
  // only the four-finger horizontal one.
  setPreference(kTrackpad, "TrackpadThreeFingerVertSwipeGesture", hv::Value(0));
  setPreference(kTrackpad, "TrackpadTwoFingerFromRightEdgeSwipeGesture", hv::Value(3));
  setPreference(kTrackpad, "TrackpadThreeFingerTapGesture", hv::Value(2));
  setPreference(kBluetoothTrackpad, "TrackpadFourFingerHorizSwipeGesture", hv::Value(2));
  setPreference("com.apple.WindowManager", "GloballyEnabled", hv::Value(true));
  setPreference("com.apple.dock", "autohide", hv::Value(false));
  // The delay is written as a double.
  setPreference("com.apple.dock", "autohide-delay", hv::Value(0.5));
  setPreference(kTouchBar, "PresentationModeGlobal", hv::Value("appWithControlStrip"));
  setPreference(
      kTouchBar, "PresentationModeFnModes",
      hv::Value(hv::Dictionary{{"appWithControlStrip", "fullControlStrip"}, {"functionKeys", "functionKeys"}}));
}

// The files the lockdown creates hold a value of the user's too, so that no put-back removes a
// file: on a full disk the space a removal gives back would let the writes after it through.
inline void noFileGoesAtTheStop() {
  // `ASSERT_TRUE` in a helper returns only from the helper, so the caller has to check for a fatal
  // failure itself.
  setPreference("com.apple.dashboard", "devmode", hv::Value(false));
  ASSERT_TRUE(hv::SymbolicHotKeys::shared().setEnabled(70, false));
}

// Every domain the lockdown writes has its file, holding no value: an empty dictionary as
// text or as binary, or no bytes at all, each with a mode of its own.
inline void emptyFilesEverywhere() {
  // The three forms are the XML text of an empty dictionary, the binary form of one, and zero
  // bytes.
  const std::string text = hv::Value(hv::Dictionary{}).toXMLPropertyList();
  const hv::Data forms[] = {hv::Data(text.begin(), text.end()), hv::Value(hv::Dictionary{}).toBinaryPropertyList(),
                            hv::Data{}};
  size_t i = 0;
  for (const HVPreferenceDomain& domain : HVLockdownDomains()) {
    // Modes alternate with period 2 and forms cycle with period 3, so six domains see each pair
    // once: XML 0600, binary 0640, empty 0600, XML 0640, binary 0600, empty 0640.
    const mode_t mode = i % 2 ? 0640 : 0600;
    // A failed write stops the loop, so later domains get no file. `createParents` makes any
    // missing directories.
    ASSERT_TRUE(hv::files::writeFile(hv::preferenceFilePath(domain.domain, domain.currentHost), forms[i++ % 3],
                                     {.mode = mode, .createParents = true})
                    .ok());
  }
}

// Every feature is off already.
inline void alreadyLocked() {
  // Keys that `featuresOn` does not set.
  setPreference("com.apple.dashboard", "mcx-disabled", hv::Value(true));
  setPreference("com.apple.dock", "mcx-expose-disabled", hv::Value(true));
  // All four corners are 0, the bottom-left one included.
  for (const char* corner : {"wvous-tl-corner", "wvous-tr-corner", "wvous-br-corner", "wvous-bl-corner"})
    setPreference("com.apple.dock", corner, hv::Value(0));
  setPreference("com.apple.screencapture", "show-thumbnail", hv::Value(false));
  setPreference("com.apple.screencapture", "target", hv::Value("file"));
  setPreference(kHandoff, "ActivityReceivingAllowed", hv::Value(false), true);
  setPreference(kHandoff, "ActivityAdvertisingAllowed", hv::Value(false), true);
  ASSERT_TRUE(hv::SymbolicHotKeys::shared().setEnabled(184, false));
  setPreference("NSGlobalDomain", "com.apple.trackpad.forceClick", hv::Value(false));
  for (const char* gesture : {"showDesktopGestureEnabled", "showLaunchpadGestureEnabled", "showAppExposeGestureEnabled",
                              "showMissionControlGestureEnabled"})
    setPreference("com.apple.dock", gesture, hv::Value(false));
  // The dictionary holds only entry 32, with its flag off and no value.
  setPreference("com.apple.symbolichotkeys", "AppleSymbolicHotKeys",
                hv::Value(hv::Dictionary{{"32", hv::Dictionary{{"enabled", false}}}}));
  setPreference("com.apple.HIToolbox", "AppleFnUsageType", hv::Value(0));
  setPreference(kTrackpad, "TrackpadThreeFingerTapGesture", hv::Value(0));
  setPreference("com.apple.WindowManager", "GloballyEnabled", hv::Value(false));
  setPreference("com.apple.dock", "autohide", hv::Value(true));
  // `no-bouncing` is another key that `featuresOn` leaves unset.
  setPreference("com.apple.dock", "autohide-delay", hv::Value(1000.0));
  setPreference("com.apple.dock", "no-bouncing", hv::Value(true));
  setPreference(kTouchBar, "PresentationModeGlobal", hv::Value("functionKeys"));
  // The Fn modes dictionary is cut to one entry.
  setPreference(kTouchBar, "PresentationModeFnModes", hv::Value(hv::Dictionary{{"functionKeys", "functionKeys"}}));
}

}  // namespace lockdowntest
