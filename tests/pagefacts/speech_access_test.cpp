// Speech to text for the page: the system and the user's dictation switch gate it; the
// check covers the screen and switches security off while the system asks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings_fixture.h"
#include "hv/capture_devices.h"
#include "hv/clock.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "support/page_service_stand_ins.h"

namespace {

using hv::PrivacyService;

// Records the security calls in order, with the level passed to enable.
struct RecordingControls : HVStandInPageControls {
  std::vector<std::string> calls;
  void disableSecurity() override { calls.push_back("disable"); }
  void enableSecurity(int32_t level) override { calls.push_back("enable " + std::to_string(level)); }
};

// The standard devices, with a look at the screen whenever the system asks.
struct ObservedDevices : hv::CaptureDevices {
  // Runs before the base request, so the test can see the screen and the window levels at the
  // moment the system is asked.
  std::function<void()> onRequest;
  void requestAccess(PrivacyService service, std::function<void(int)> answer) override {
    if (onRequest) onRequest();
    hv::CaptureDevices::requestAccess(service, std::move(answer));
  }
};

class SpeechAccessTest : public settingstest::SettingsFixture {
 protected:
  HVSystemPageServices services{HVPageSession::current()};
  std::shared_ptr<ObservedDevices> devices = std::make_shared<ObservedDevices>();
  std::shared_ptr<RecordingControls> controls = std::make_shared<RecordingControls>();
  std::shared_ptr<hv::Clock> realClock = hv::Clock::sharedPtr();
  // The browser window whose level and covering the test checks.
  std::shared_ptr<hv::Window> browser;

  void SetUp() override {
    SettingsFixture::SetUp();
    hv::Clock::setShared(std::make_shared<hv::VirtualClock>());
    hv::CaptureDevices::install(devices);
    hv::SimDesktop::shared().reset();
    HVPageServices families = HVPageServices::installed();
    families.controls = controls;
    HVPageServices::install(families);
    HVJavaScriptAccessible::setJSAccessible(std::make_shared<HVJavaScriptAccessible>());
    // At level 91 and key: the check is expected to lower it to 71 while asking and to restore 91
    // afterwards.
    browser = hv::Window::create("Halvane", {0, 0, 800, 600});
    browser->setLevel(91);
    browser->makeKeyAndOrderFront();
  }
  void TearDown() override {
    browser->close();
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    HVInstallStandInPageServices();
    hv::CaptureDevices::install(nullptr);
    hv::SimDesktop::shared().reset();
    hv::Clock::setShared(realClock);
    SettingsFixture::TearDown();
  }
  // Writes the dictation switch into the preferences file under the temporary home, where the
  // service reads it.
  void dictation(bool on) {
    writeFile(home.path().string() + "/Library/Preferences/com.apple.assistant.support.plist",
              hv::Value(hv::Dictionary{{"Dictation Enabled", on}}).toXMLPropertyList());
  }
  // Counts only visible windows, so a cover that was closed after the check does not count.
  size_t visibleWindows() {
    size_t n = 0;
    for (const auto& w : hv::Window::windows()) n += w->isVisible();
    return n;
  }
};

TEST_F(SpeechAccessTest, OlderSystemsOrNoDictationGetTheMessageAndNo) {
  struct Case {
    hv::OSVersion os;
    bool dictationOn;
  } cases[] = {{{11, 3, 0}, true}, {{12, 0, 0}, false}};
  for (const Case& c : cases) {
    hv::SimDesktop::shared().clearShownAlerts();
    hv::SimDesktop::shared().setOSVersion(c.os);
    dictation(c.dictationOn);
    EXPECT_FALSE(services.enableSpeechRecognition());
    std::vector<hv::ShownAlert> alerts = hv::SimDesktop::shared().shownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    // rfind with a start of 0 tests whether the text begins with that prefix.
    EXPECT_EQ(alerts[0].informativeText.rfind("You must be running MacOS 11.4 or newer", 0), 0u);
  }
  // Neither case reached the system's request.
  EXPECT_TRUE(devices->requests().empty());
}

TEST_F(SpeechAccessTest, TheCheckCoversTheScreenWithSecurityOffAndReportsBothAnswers) {
  hv::SimDesktop::shared().setOSVersion({14, 0, 0});
  dictation(true);
  devices->setRequestAnswer(PrivacyService::Microphone, hv::kAuthorizationAuthorized);
  devices->setRequestAnswer(PrivacyService::SpeechRecognition, hv::kAuthorizationAuthorized);
  int levelWhileAsking = 0;
  bool coveredWhileAsking = false;
  devices->onRequest = [&] {
    levelWhileAsking = browser->level();
    std::shared_ptr<hv::Window> key = hv::Window::keyWindow();
    // The cover counts only if it is key, is not the browser, and has the 1512 × 982 frame.
    coveredWhileAsking = key && key != browser && key->frame().width == 1512 && key->frame().height == 982;
  };
  EXPECT_TRUE(services.enableSpeechRecognition());
  EXPECT_EQ(levelWhileAsking, 71);
  EXPECT_TRUE(coveredWhileAsking);
  EXPECT_EQ(browser->level(), 91);
  EXPECT_EQ(visibleWindows(), 1u);  // the cover is gone
  // Security goes off before the request and comes back at the configured security level
  // afterwards.
  EXPECT_EQ(controls->calls,
            (std::vector<std::string>{"disable", "enable " + std::to_string(HVSettings::settings().securityLevel())}));

  // The microphone granted and speech refused: speech is asked twice and the answer is NO.
  devices->reset();
  devices->setRequestAnswer(PrivacyService::Microphone, hv::kAuthorizationAuthorized);
  devices->setRequestAnswer(PrivacyService::SpeechRecognition, 1);
  EXPECT_FALSE(services.enableSpeechRecognition());
  EXPECT_EQ(devices->requests(),
            (std::vector<PrivacyService>{PrivacyService::Microphone, PrivacyService::SpeechRecognition,
                                         PrivacyService::SpeechRecognition}));
}

TEST_F(SpeechAccessTest, WithTheMicrophoneCheckOnAnAuthorisedSpeechStateShowsNoCover) {
  hv::SimDesktop::shared().setOSVersion({14, 0, 0});
  dictation(true);
  // With this setting on, an already authorised speech state returns yes without making a window
  // or changing security.
  useRemoteSettings({{"CheckMicrophonePermissions", true}});
  devices->setAuthorizationStatus(PrivacyService::SpeechRecognition, hv::kAuthorizationAuthorized);
  const size_t before = hv::Window::windows().size();
  EXPECT_TRUE(services.enableSpeechRecognition());
  EXPECT_EQ(hv::Window::windows().size(), before);
  EXPECT_TRUE(controls->calls.empty());
}

}  // namespace
