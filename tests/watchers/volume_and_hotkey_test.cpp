// The microphone volume watcher on the simulated volume settings, and the hot-key watcher
// on key events delivered to the program.
#include "core/HVSettings.h"
#include "watchers/watcher_fixture.h"

namespace watcherstest {
namespace {

using hv::sim::VolumeSetting;

// Expected payload for a volume change: errorType 2, the scope as "type" and the level as text.
// The watcher reports the scopes as "input" and "Output".
hv::Value volumePayload(const char* type, const char* level) {
  return hv::Value(hv::Dictionary{{"errorType", 2}, {"type", type}, {"level", level}});
}

class VolumeWatcherTest : public WatcherFixture {
 protected:
  // One poll runs the main run loop for exactly the detector's poll interval.
  void poll() { settle(MicrophoneVolumeDetector::kPollInterval); }
};

// Values present at start are only a baseline. A change is reported once, even across two polls.
TEST_F(VolumeWatcherTest, ChangesAreReportedOnceAndStartValuesNever) {
  MicrophoneVolumeDetector::sharedInstance().startMonitoring();
  poll();
  EXPECT_TRUE(errors().empty());

  devices.setVolumeSetting(VolumeSetting::InputVolume, "75");
  poll();
  poll();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(withoutTime(errors()[0]), volumePayload("input", "75"));

  // Mute flips with the volume unchanged: one report each, 0 while muted.
  devices.setVolumeSetting(VolumeSetting::OutputMuted, "true");
  poll();
  devices.setVolumeSetting(VolumeSetting::OutputMuted, "false");
  poll();
  ASSERT_EQ(errors().size(), 3u);
  EXPECT_EQ(withoutTime(errors()[1]), volumePayload("Output", "0"));
  // Unmuting reports the unchanged volume again, here 50.
  EXPECT_EQ(withoutTime(errors()[2]), volumePayload("Output", "50"));

  // A listener firing reports at once, without waiting for the poll.
  devices.setVolumeSetting(VolumeSetting::OutputVolume, "31.9");
  // The listener path reports without a poll. "31.9" comes out as "31", so the fraction is
  // dropped, not rounded.
  devices.fireVolumeListeners(hv::AudioScope::Output);
  settle();
  ASSERT_EQ(errors().size(), 4u);
  EXPECT_EQ(withoutTime(errors()[3]), volumePayload("Output", "31"));
}

// Each case is compared with the level before it. The error text gives -1, and the same text again
// is no change. "loud" gives 0. "nan" and "" then report nothing, and "  42abc" gives 42 from its
// leading digits.
TEST_F(VolumeWatcherTest, TextsThatAreNotNumbers) {
  MicrophoneVolumeDetector::sharedInstance().startMonitoring();
  struct Case {
    const char* text;
    const char* level;  // nullptr: no report
  };
  const Case cases[] = {
      {"0:11: execution error: no input device (-1)", "-1"},
      {"0:11: execution error: no input device (-1)", nullptr},
      {"loud", "0"},
      {"nan", nullptr},
      {"", nullptr},
      {"  42abc", "42"},
  };
  // Reports pile up across the cases, so the expected count carries over from one case to the
  // next.
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    devices.setVolumeSetting(VolumeSetting::InputVolume, c.text);
    poll();
    if (c.level) ++expected;
    ASSERT_EQ(errors().size(), expected);
    if (c.level) {
      EXPECT_EQ(withoutTime(errors().back()), volumePayload("input", c.level));
    }
  }
}

// A failed listener set-up (status -50 on input mute) stops all monitoring. Neither listener
// firings nor polls report anything.
TEST_F(VolumeWatcherTest, AFailedListenerSetUpMeansNoWatching) {
  devices.setListenerStatus(hv::AudioProperty::Mute, hv::AudioScope::Input, -50);
  MicrophoneVolumeDetector::sharedInstance().startMonitoring();
  EXPECT_FALSE(MicrophoneVolumeDetector::sharedInstance().isPolling());
  devices.setVolumeSetting(VolumeSetting::OutputVolume, "10");
  devices.fireVolumeListeners(hv::AudioScope::Output);
  poll();
  EXPECT_TRUE(errors().empty());
}

class HotkeyWatcherTest : public WatcherFixture {
 protected:
  // Posts the key through the application, so the watcher sees it the way the program would.
  void press(uint16_t keyCode, std::string chars, uint64_t flags) {
    hv::Application::postEvent(hv::Event::keyDown(keyCode, std::move(chars), flags));
    clock->advance(0.01);  // each key press its own time
    settle();
  }
};

// Whitelist entries use the same "Modifier + key" text as the reports. Allowed combinations,
// unmodified keys and Shift-only typing report nothing. A press without characters still reports
// its modifiers, followed by an empty key.
TEST_F(HotkeyWatcherTest, CombinationsAndWhatTheyReport) {
  namespace F = hv::ModifierFlag;
  HVSettings::settings().mutableDictionary().set("ApplicationHotKeyWhitelist",
                                                 hv::Value(hv::Array{"Command + c", "Function + Right Arrow"}));
  Hotkey::sharedInstance().startMonitoringHotkeys();
  struct Case {
    uint16_t keyCode;
    const char* chars;
    uint64_t flags;
    const char* reported;  // nullptr: nothing
  };
  const Case cases[] = {
      {12, "q", F::Command, "Command + q"},
      {8, "c", F::Command, nullptr},  // allowed
      {0, "A", F::Shift, nullptr},    // shifted typing
      {96, "\xEF\x9C\x88", F::Shift | F::Function, "Shift + Function + F5"},
      {123, "\xEF\x9C\x82", F::Function, "Function + Left Arrow"},
      {124, "\xEF\x9C\x83", F::Function, nullptr},  // allowed
      {36, "\r", 0, nullptr},
      {53, "\x1B", 0, nullptr},
      {0, "a", 0, nullptr},
      {0, "", F::Option, "Option + "},  // no characters
      {7, "x", F::Command | F::Option | F::Control, "Command + Option + Control + x"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported ? c.reported : c.chars);
    press(c.keyCode, c.chars, c.flags);
    if (c.reported) ++expected;
    ASSERT_EQ(errors().size(), expected);
    if (c.reported) {
      EXPECT_EQ(withoutTime(errors().back()), hv::Value(hv::Dictionary{{"errorType", 3}, {"hotkey", c.reported}}));
    }
  }
  // The keys still reach the program.
  EXPECT_EQ(application->eventsPassedToResponders().size(), std::size(cases));
  // Keeps the whitelist from leaking into later tests.
  HVSettings::resetSettings();
}

// Without a whitelist, Command + c is reported. Starting twice still yields a single report for
// one press.
TEST_F(HotkeyWatcherTest, NoListInTheSettingsAllowsNothingAndStartingTwiceHandlesOnce) {
  HVSettings::resetSettings();
  Hotkey::sharedInstance().startMonitoringHotkeys();
  Hotkey::sharedInstance().startMonitoringHotkeys();
  press(8, "c", hv::ModifierFlag::Command);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0]["hotkey"].stringValue(), "Command + c");
}

}  // namespace
}  // namespace watcherstest
