// The exit description, the exit callbacks and the closing sequence.
#include <gtest/gtest.h>

#include "core/ExitCode.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/settings_fixture.h"
#include "hv/application.h"
#include "hv/clock.h"
#include "hv/sim/desktop.h"
#include "page_fixture.h"
#include "support/call_recorder.h"
#include "support/lockdown_doubles.h"
#include "support/lockdown_stand_ins.h"
#include "support/page_service_stand_ins.h"

namespace {

using pagetest::kAllowedFrame;

// The virtual clock fixes the time written into exit descriptions. SetUp resets the shared
// desktop, the recorders and the shared ExitCode so that nothing leaks between tests, and it
// creates a fresh Application that the closing sequence can terminate.
class ExitTest : public settingstest::SettingsFixture {
 protected:
  // 2024-01-01 01:01:01 UTC.
  hv::ScopedClock clock{std::make_shared<hv::VirtualClock>(1704070861)};
  pagetest::RecordedWebView webView;
  std::shared_ptr<HVJavaScriptAccessible> page;
  std::string exitCodeFile;
  std::unique_ptr<hv::Application> app;

  void SetUp() override {
    SettingsFixture::SetUp();
    hv::SimDesktop::shared().reset();
    HVCallRecorder::shared().clear();
    HVPageServiceRecorder::shared().clear();
    ExitCode::setShared(nullptr);
    useSettings({}, {});
    app = std::make_unique<hv::Application>();
  }

  void TearDown() override {
    // The application is released before the shared objects it may refer to are cleared.
    app.reset();
    ExitCode::setShared(nullptr);
    HVDisplayableTextMessages::setSharedTextMessages(nullptr);
    HVPageServiceRecorder::shared().clear();
    SettingsFixture::TearDown();
  }

  // Every call rebuilds the settings and a new page object. A test that calls it again therefore
  // gets a page reading the new remote config, with the bridge loaded and the script list empty.
  void useSettings(hv::Dictionary top, hv::Dictionary config) {
    top.set("RemoteConfigURL", "https://config.example.test/cfg");
    writeSettings(top);
    setIdentity("PRG-ENV-INST-CAND");
    // This config is what the settings service returns as the remote configuration.
    service->config = std::move(config);
    HVSettings::resetSettings();
    exitCodeFile = (home.path() / "exit-code.txt").string();
    HVSettings::settings().setExitCodeFilePath(exitCodeFile);
    page = std::make_shared<HVJavaScriptAccessible>();
    page->setDomainManager([](const std::string&) { return true; });
    page->registerWithWebView(&webView);
    page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kAllowedFrame);
    webView.scripts.clear();
  }

  void registerExitCallback() {
    hv::Dictionary message{
        {"handlerName", "RegisterExitCallbacks"}, {"data", hv::Dictionary{}}, {"callbackId", "cb_7"}};
    page->wkBridge()->base().flushMessageQueue(hv::Value(hv::Array{hv::Value(message)}).toJSON(), kAllowedFrame);
  }

  // Returns nullopt when the file does not exist, which tells "no code recorded" apart from any
  // recorded text.
  std::optional<std::string> recordedExitCode() const {
    auto text = hv::files::readText(exitCodeFile);
    return text.ok() ? std::optional<std::string>(*text) : std::nullopt;
  }

  // Runs the closing sequence; true when it ended in termination.
  bool close(int32_t code) {
    try {
      page->closeBrowserWithExitCode(code);
    } catch (const hv::ApplicationTerminated&) {
      return true;
    }
    return app->isTerminated();
  }
};

TEST_F(ExitTest, DescriptionComesFromTheConfiguredListInEitherForm) {
  const std::string entries = R"([{"code":"72","description":"Application lost"},{"code":5,"description":"Five"}])";
  // The list is accepted as a bare array or wrapped under "ExitCodes". A code matches whether it
  // is written as "72" or as 5. The time is written without leading zeros in month, day and hour.
  for (const std::string& list : {entries, R"({"ExitCodes":)" + entries + "}"}) {
    SCOPED_TRACE(list);
    useSettings({}, {{"Properties", hv::Dictionary{{"ExitCodes", list}}}});
    EXPECT_EQ(page->exitDescriptionForCode(72),
              R"([{"description":"Application lost","exitCode":72,"timeUTC":"2024-1-1 1:01:01"}])");
    // A code missing from the list still yields one entry, with an empty description.
    EXPECT_EQ(hv::Value::fromJSON(page->exitDescriptionForCode(6)).value()[0]["description"], hv::Value(""));
  }
  // Text that does not parse, or that parses to something other than a list, gives an empty
  // description.
  for (const char* unreadable : {"{broken", "42"}) {
    useSettings({}, {{"Properties", hv::Dictionary{{"ExitCodes", unreadable}}}});
    EXPECT_EQ(hv::Value::fromJSON(page->exitDescriptionForCode(5)).value()[0]["description"], hv::Value(""));
  }
}

TEST_F(ExitTest, MakeCallbackRecordsTheCodeAndTellsTheExitCallbacks) {
  // Without registered exit callbacks, the code is still written to the file as decimal text.
  page->makeCallback(9);
  EXPECT_EQ(recordedExitCode(), "9");
  EXPECT_TRUE(page->exitCallbackDescriptions().empty());

  // Registration itself sends nothing. The next makeCallback answers cb_7 once, with the
  // description array for code 11.
  ExitCode::setShared(nullptr);
  registerExitCallback();
  EXPECT_TRUE(webView.messages().empty());
  page->makeCallback(11);
  const std::vector<hv::Value> told = webView.messages();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["responseId"], hv::Value("cb_7"));
  EXPECT_EQ(told[0]["responseData"][0]["exitCode"], hv::Value(11));
}

TEST_F(ExitTest, CloseBrowserEndsWithoutRecordingACode) {
  // Code 0 terminates without writing the exit-code file or telling the page.
  EXPECT_TRUE(close(0));
  EXPECT_EQ(recordedExitCode(), std::nullopt);
  EXPECT_TRUE(webView.messages().empty());
}

TEST_F(ExitTest, ClosingRunsOncePerObjectButReleasesDisplaysEveryTime) {
  // The second close neither throws nor repeats the sequence (launchState is asked once), but the
  // displays are released again, giving 2.
  useSettings({}, {{"EnableNativeShields", true}});
  EXPECT_TRUE(close(10));
  EXPECT_EQ(recordedExitCode(), "10");
  EXPECT_NO_THROW(page->closeBrowserWithExitCode(10));
  EXPECT_EQ(hv::SimDesktop::shared().displayReleases(), 2u);
  EXPECT_EQ(HVPageServiceRecorder::shared().callsOf("launchState").size(), 1u);
}

// Here launchState reports a post-launch script, and the script answers "5". That value replaces
// every %errorcode% in the message. Code 72 is still recorded and the page still told, the alert
// is shown, and the launched application is killed.
TEST_F(ExitTest, FailedExitScriptRecordsTellsAndShowsTheErrorBeforeEnding) {
  HVDisplayableTextMessages::sharedTextMessages().setMessage("Reverting failed [%errorcode%] (%errorcode%)",
                                                             "RevertingEnvironmentFailedWithErrorCode");
  HVPageServiceRecorder::shared().setAnswer("launchState", hv::Dictionary{{"processName", "Viewer"},
                                                                          {"postLaunchScriptPath", "/scripts/post.sh"},
                                                                          {"preLaunchScriptSucceeded", true}});
  HVPageServiceRecorder::shared().setAnswer("launchScript", "5");
  page->setProcessManager(std::make_shared<HVStandInProcessManager>());
  registerExitCallback();

  EXPECT_TRUE(close(72));
  EXPECT_EQ(recordedExitCode(), "72");
  ASSERT_EQ(webView.messages().size(), 1u);
  EXPECT_EQ(webView.messages()[0]["responseData"][0]["exitCode"], hv::Value(72));
  const auto alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, "Halvane");
  EXPECT_EQ(alerts[0].informativeText, "Reverting failed [5] (5)");
  EXPECT_TRUE(HVCallRecorder::shared().contains("HVProcessManager.killApplication"));
  // The post-launch script is run with its path and false.
  EXPECT_EQ(hv::Value(HVPageServiceRecorder::shared().callsOf("launchScript").at(0)),
            hv::Value(hv::Array{"/scripts/post.sh", false}));
}

TEST_F(ExitTest, ExitScriptRunsOnlyAfterALaunchThatAsksForIt) {
  // Without a script path and a successful pre-launch in the launch state, no script runs and no
  // alert is shown.
  HVPageServiceRecorder::shared().setAnswer("launchState", hv::Dictionary{{"restoreOnError", true}});
  EXPECT_TRUE(close(0));
  EXPECT_TRUE(HVPageServiceRecorder::shared().callsOf("launchScript").empty());
  EXPECT_TRUE(hv::SimDesktop::shared().shownAlerts().empty());
}

}  // namespace
