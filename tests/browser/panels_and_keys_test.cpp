// The page's panels, media permission, the admin quit keys, refresh and zoom.
#include "browser/browser_window_fixture.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

using browsertest::BrowserWindowFixture;

// Adds one helper to the browser-window fixture: posting a named notification on the default
// center, which is how the zoom, refresh and quit-key commands below are sent to the window.
class PanelsAndKeysTest : public BrowserWindowFixture {
 protected:
  void post(const char* name) { hv::NotificationCenter::defaultCenter().post(name); }
};

TEST_F(PanelsAndKeysTest, AlertAndConfirmSitAboveTheWindow) {
  showWindow();
  EXPECT_TRUE(driver().alert("Hello"));
  // The queued Cancel answers only the next panel, the first confirm. The second confirm finds no
  // queued answer, and the test expects true from it.
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Cancel"));
  EXPECT_EQ(driver().confirm("Sure?"), false);
  EXPECT_EQ(driver().confirm("Sure?"), true);
  auto shown = hv::SimDesktop::shared().shownAlerts();
  // One entry per panel: the alert and both confirms.
  ASSERT_EQ(shown.size(), 3u);
  // The program's name is the panel's headline, and the page's text is its informative line.
  EXPECT_EQ(shown[0].messageText, "Halvane");
  EXPECT_EQ(shown[0].informativeText, "Hello");
  // Twenty levels above 91, the main window's level under these default settings, so the panel is
  // never hidden behind the browser.
  EXPECT_EQ(shown[0].windowLevel, 91 + 20);
  // The second entry, the cancelled confirm, offers OK first and Cancel second.
  EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"OK", "Cancel"}));
}

TEST_F(PanelsAndKeysTest, PromptsGoToThePageCommandsFromAllowedFramesOnly) {
  showWindow();
  const std::string osVersion = controller->jsController()->getOSVersion();
  hv::FrameInfo allowed{true, "https://exam.example.com/start", ""};
  hv::FrameInfo foreign{false, "https://ads.other.net/frame", ""};
  // The outer optional says the prompt got an answer, and the inner one holds the text. An allowed
  // frame's command is answered with the page command's value.
  EXPECT_EQ(driver().prompt("external:GetOSVersion", "", allowed),
            std::optional<std::optional<std::string>>(osVersion));
  // A command answered this way shows no panel at all.
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
  // A refused frame and a prompt that is no command get the text-input panel.
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer{"OK", std::nullopt, "typed"});
  // The foreign frame's command is not run: it gets the panel, and the typed text comes back
  // instead of the OS version.
  EXPECT_EQ(driver().prompt("external:GetOSVersion", "", foreign), std::optional<std::optional<std::string>>("typed"));
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer{"OK", std::nullopt, "Ann"});
  EXPECT_EQ(driver().prompt("Your name?", "", allowed), std::optional<std::optional<std::string>>("Ann"));
  auto shown = hv::SimDesktop::shared().shownAlerts();
  // Two panels: one for the refused frame and one for the plain question.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].informativeText, "Your name?");
  EXPECT_EQ(shown[1].windowLevel, 91 + 20);
}

// Capture is decided by the requesting origin alone: the exam host is granted, and an unrelated
// host is denied whatever the device.
TEST_F(PanelsAndKeysTest, CameraAndMicrophoneOnlyForAllowedOrigins) {
  showWindow();
  EXPECT_EQ(driver().requestMediaCapture("https://exam.example.com", hv::MediaCaptureType::Microphone),
            hv::PermissionDecision::Grant);
  EXPECT_EQ(driver().requestMediaCapture("https://spy.other.net", hv::MediaCaptureType::Camera),
            hv::PermissionDecision::Deny);
}

TEST_F(PanelsAndKeysTest, ZoomStepsLimitsAndFocus) {
  showWindow();
  auto view = controller->webView();
  // Zoom in from 3.0 reaches 3.75, and a second step leaves it there, so 3.75 is the ceiling. In
  // the same way 0.5 falls to 0.4 and stays, the floor.
  view->setPageZoom(3.0);
  post("HVZoomIn");
  EXPECT_DOUBLE_EQ(view->pageZoom(), 3.75);
  post("HVZoomIn");
  EXPECT_DOUBLE_EQ(view->pageZoom(), 3.75);
  view->setPageZoom(0.5);
  post("HVZoomOut");
  EXPECT_DOUBLE_EQ(view->pageZoom(), 0.4);
  post("HVZoomOut");
  EXPECT_DOUBLE_EQ(view->pageZoom(), 0.4);
  // Reset goes back to 1.0 from any level.
  post("HVResetZoomLevel");
  EXPECT_DOUBLE_EQ(view->pageZoom(), 1.0);
  // Each level is reported to the page's zoom callbacks and the system log.
  for (const char* level : {"\"zoomLevel\":3.75", "\"zoomLevel\":0.4", "\"zoomLevel\":1.0"})
    EXPECT_TRUE(hv::SystemLog::capturedContains(level)) << level;

  // Another window holding the keyboard: the commands are ignored.
  auto other = hv::Window::create("other", hv::Rect{0, 0, 100, 100});
  // Giving the key role to another window makes the next zoom command a no-op, so the level stays
  // at the reset value.
  other->makeKeyAndOrderFront();
  post("HVZoomIn");
  EXPECT_DOUBLE_EQ(view->pageZoom(), 1.0);
  other->close();
}

TEST_F(PanelsAndKeysTest, RefreshOnlyWhenTheSettingsAllowIt) {
  // The first pass, with the setting off, must not reload. The second, with it on, reloads exactly
  // once.
  for (bool allowed : {false, true}) {
    setSettings({{"AllowRefreshKeyboardShortcuts", allowed}});
    showWindow();
    post("HVRefreshWebViewNotification");
    EXPECT_EQ(driver().reloadCount(), allowed ? 1 : 0);
    // Dropping the controller lets the next pass's showWindow build a fresh window that reads the
    // new settings.
    controller.reset();
  }
}

// With no message configured, the quit keys act at once: the page is asked for its exit
// description and told to close with code 10, and the window is hidden.
TEST_F(PanelsAndKeysTest, QuitKeysWithoutAMessageTellThePageThenCloseWithTen) {
  showWindow();
  post("HVApplicationAdminQuitKeysPressedNotification");
  // The page object's close ends the run through the exit path.
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"wait 3", "terminate"}));
  EXPECT_EQ(controller->jsController()->exitDescriptionRequests(), (std::vector<int32_t>{10}));
  EXPECT_EQ(controller->jsController()->closeBrowserCodes(), (std::vector<int32_t>{10}));
  EXPECT_FALSE(controller->window()->isVisible());
}

TEST_F(PanelsAndKeysTest, QuitKeysWithAMessageAskFirst) {
  // The message setting turns the quit keys into a question shown as a sheet, titled from the
  // settings.
  setSettings({{"DisplayMessageWhenAdminQuitKeyPressed", true},
               {"AdminQuitKeyMessageAlertTitle", "Quit?"},
               {"AdminQuitKeyMessageAlertBody", "The proctor ends the test."}});
  showWindow();
  hv::SimDesktop::shared().enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Cancel"));
  post("HVApplicationAdminQuitKeysPressedNotification");
  // The run loop gets 0.1 s so the sheet's answer is handled before the checks.
  hv::RunLoop::current().runFor(0.1);
  // Cancel leaves the page untold and the window up.
  EXPECT_TRUE(controller->jsController()->closeBrowserCodes().empty());
  EXPECT_TRUE(controller->window()->isVisible());

  // No answer is queued for this second press, and the test expects the quit to go ahead with code
  // 10.
  post("HVApplicationAdminQuitKeysPressedNotification");
  hv::RunLoop::current().runFor(0.1);
  EXPECT_EQ(controller->jsController()->closeBrowserCodes(), (std::vector<int32_t>{10}));
  auto shown = hv::SimDesktop::shared().shownAlerts();
  // One sheet per key press.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].messageText, "Quit?");
  EXPECT_TRUE(shown[0].sheet);
}

}  // namespace
