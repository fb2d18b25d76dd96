// The input-device and the keyboard-and-mouse switch watchers on the simulated HID devices.
#include <regex>

#include "lockdown/HVErrorWatchers.h"
#include "watchers/watcher_fixture.h"

namespace watcherstest {
namespace {

using hv::sim::SimDevices;

// The error expected when an input device arrives or leaves: errorType 4, the device's input-type
// (1 for the keyboards and 2 for the mice in these tests), the state, and the product name.
hv::Value devicePayload(int inputType, const char* state, const std::string& device) {
  return hv::Value(hv::Dictionary{{"errorType", 4}, {"input-type", inputType}, {"state", state}, {"device", device}});
}

// The error expected when use switches between two keyboards or two mice: errorType 1, with the
// device now in use and the one before. The tests expect detected-on-startup to be true when use
// returns to the first device.
hv::Value switchPayload(int inputType, bool onStartup, const std::string& now, const std::string& before) {
  return hv::Value(hv::Dictionary{{"errorType", 1},
                                  {"input-type", inputType},
                                  {"detected-on-startup", onStartup},
                                  {"description", now},
                                  {"previous-device", before}});
}

class InputDeviceWatcherTest : public WatcherFixture {
 protected:
  // One keyboard and one trackpad are present before detection starts, so they form the initial
  // set that is never reported.
  void SetUp() override {
    WatcherFixture::SetUp();
    devices.setDevices({SimDevices::keyboard(1, "Internal Keyboard"), SimDevices::mouse(2, "Internal Trackpad")});
  }
};

TEST_F(InputDeviceWatcherTest, PresentDevicesAreSilentArrivalsAndDeparturesReportedOnce) {
  DeviceDetection& watcher = DeviceDetection::sharedInstance();
  watcher.startDeviceDetection();
  settle();
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(watcher.keyboardCount(), 1);
  EXPECT_EQ(watcher.mouseCount(), 1);

  // Markup and quotes in a product name reach the page as they are.
  const std::string odd = "Mouse \"Pro\" <b>&</b>";
  devices.connect(SimDevices::mouse(3, odd));
  settle();
  ASSERT_EQ(errors().size(), 1u);
  // The datetime is checked on its own below, against year-month-day, a quote, then
  // hours:minutes:seconds.
  EXPECT_EQ(withoutTime(errors()[0]), devicePayload(2, "added", odd));
  EXPECT_TRUE(std::regex_match(errors()[0]["datetime"].stringValue().value_or(""),
                               std::regex(R"(\d{4}-\d\d-\d\d'\d\d:\d\d:\d\d)")));
  EXPECT_EQ(watcher.mouseCount(), 2);

  ASSERT_TRUE(devices.disconnect(1));
  settle();
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(withoutTime(errors()[1]), devicePayload(1, "removed", "Internal Keyboard"));
  // The product left the set present at start: it is reported when it comes back.
  EXPECT_FALSE(watcher.initialDevices().count("Internal Keyboard"));
  devices.connect(SimDevices::keyboard(1, "Internal Keyboard"));
  settle();
  ASSERT_EQ(errors().size(), 3u);
  EXPECT_EQ(withoutTime(errors()[2]), devicePayload(1, "added", "Internal Keyboard"));
}

TEST_F(InputDeviceWatcherTest, DevicesThatAreNotReportedAndRepeatedStarts) {
  DeviceDetection& watcher = DeviceDetection::sharedInstance();
  watcher.startDeviceDetection();
  watcher.startDeviceDetection();  // no second manager: nothing twice
  // A second keyboard of a product present at start, a nameless mouse, and a device that
  // matches through a secondary usage but whose primary one is neither keyboard nor mouse.
  devices.connect(SimDevices::keyboard(5, "Internal Keyboard"));
  devices.connect(hv::HIDDevice{6, std::nullopt, 1, 2, {{1, 2}}});
  devices.connect(hv::HIDDevice{7, "Game Pad", 1, 5, {{1, 5}, {1, 6}}});
  settle();
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(watcher.mouseCount(), 1);  // a nameless arrival stops before it is counted

  devices.connect(SimDevices::mouse(8, "USB Mouse"));
  settle();
  // Only the new named mouse is reported, so the three earlier arrivals were dropped and not just
  // delayed.
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(InputDeviceWatcherTest, NoDeviceSetAtStartStillReportsLaterChanges) {
  // No device set exists when detection starts, so there is no initial set. The keyboard that
  // connects later is still reported as an arrival and counted.
  devices.setDeviceSetAvailable(false);
  DeviceDetection::sharedInstance().startDeviceDetection();
  devices.setDeviceSetAvailable(true);
  devices.connect(SimDevices::keyboard(9, "USB Keyboard"));
  settle();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(withoutTime(errors()[0]), devicePayload(1, "added", "USB Keyboard"));
  EXPECT_EQ(DeviceDetection::sharedInstance().keyboardCount(), 1);
}

class SwitchWatcherTest : public WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    // Two keyboards and two mice, so each kind has a second product to switch to.
    devices.setDevices({SimDevices::keyboard(1, "Keyboard A"), SimDevices::keyboard(2, "Keyboard B"),
                        SimDevices::mouse(3, "Mouse A"), SimDevices::mouse(4, "Mouse B")});
  }
  void type(uint64_t id) { devices.input(id, {7, 4}); }
  void moveAcross(uint64_t id) { devices.input(id, {1, 48}); }
};

TEST_F(SwitchWatcherTest, FirstKeyboardIsSilentEachSwitchReportedOnce) {
  KeyBoardMouseDetector::sharedInstance().startDetection();
  // The first keyboard used becomes the current one without a report, and further input on it
  // changes nothing.
  type(1);
  type(1);
  settle();
  EXPECT_TRUE(errors().empty());

  // Two inputs on Keyboard B give a single report, because only a change of device is reported.
  type(2);
  type(2);
  settle();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(withoutTime(errors()[0]), switchPayload(1, false, "Keyboard B", "Keyboard A"));

  type(1);
  settle();
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(withoutTime(errors()[1]), switchPayload(1, true, "Keyboard A", "Keyboard B"));
}

TEST_F(SwitchWatcherTest, OnlyHorizontalMovementCountsAsUseOfAMouse) {
  KeyBoardMouseDetector::sharedInstance().startDetection();
  KeyBoardMouseDetector::sharedInstance().startDetection();  // one manager: one report per change
  moveAcross(3);
  devices.input(4, {1, 49});  // vertical
  devices.input(4, {9, 1});   // a button
  devices.input(4, {1, 56});  // the wheel
  settle();
  EXPECT_TRUE(errors().empty());

  // Two moves on Mouse B give one switch, and the move back to Mouse A gives a second one.
  moveAcross(4);
  moveAcross(4);
  moveAcross(3);
  settle();
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(withoutTime(errors()[0]), switchPayload(2, false, "Mouse B", "Mouse A"));
  EXPECT_EQ(withoutTime(errors()[1]), switchPayload(2, true, "Mouse A", "Mouse B"));
}

TEST_F(SwitchWatcherTest, SameProductIsOneDeviceAndNamelessInputChangesNothing) {
  // Device 5 carries the same product name as Keyboard A, so typing on it is no switch. Device 6
  // has no name, so its input leaves the current keyboard as it is.
  devices.connect(SimDevices::keyboard(5, "Keyboard A"));
  devices.connect(hv::HIDDevice{6, std::nullopt, 1, 6, {{1, 6}}});
  settle();
  KeyBoardMouseDetector::sharedInstance().startDetection();
  type(1);
  type(5);
  type(6);
  settle();
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(KeyBoardMouseDetector::sharedInstance().keyboard().current, "Keyboard A");
}

TEST_F(SwitchWatcherTest, ErrorRegistrationsStartEachWatcherOnce) {
  // Started twice: if any watcher ran twice, some event below would give two errors and the count
  // would not be three.
  HVErrorWatchers::startAll();
  HVErrorWatchers::startAll();
  EXPECT_TRUE(DeviceDetection::sharedInstance().isStarted());
  EXPECT_TRUE(KeyBoardMouseDetector::sharedInstance().isStarted());
  EXPECT_TRUE(MicrophoneVolumeDetector::sharedInstance().isPolling());
  type(1);
  type(2);
  devices.connect(SimDevices::mouse(7, "USB Mouse"));
  // Command-Q as a key-down event is the hot key, which the test expects as errorType 3.
  hv::Application::postEvent(hv::Event::keyDown(12, "q", hv::ModifierFlag::Command));
  settle();
  // One switch, one arrival, one hot key: nothing twice.
  ASSERT_EQ(errors().size(), 3u);
  // The errors keep the order of the events: switch (1), arrival (4), hot key (3).
  EXPECT_EQ(errors()[0]["errorType"].intValue(), 1);
  EXPECT_EQ(errors()[1]["errorType"].intValue(), 4);
  EXPECT_EQ(errors()[2]["errorType"].intValue(), 3);
}

}  // namespace
}  // namespace watcherstest
