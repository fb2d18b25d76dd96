// One page command reaches the same service method with the same converted arguments on
// the bridge, the prompt and the legacy path, and each path writes the answer its own way.
#include <gtest/gtest.h>

#include "hv/bundle.h"
#include "hv/sim/desktop.h"
#include "hv/url.h"
#include "page_fixture.h"
#include "services/HVPageWindow.h"
#include "support/page_service_stand_ins.h"
#include "support/prompt_commands.h"

namespace {

using pagetest::kAllowedFrame;

// `prompt` sends "external:" plus the command name, with a default text, from the allowed frame.
class PagePathsTest : public pagetest::PageFixture {
 protected:
  hvtest::PromptAnswer prompt(const std::string& name, const std::string& defaultText) {
    return hvtest::answerPrompt(*page, {"external:" + name, defaultText, kAllowedFrame});
  }
};

// One command described once for all three paths: the bridge and legacy paths take the argument
// array, while the prompt path splits its default text on "$$".
struct SameCall {
  const char* name;
  hv::Array pageArguments;  // bridge and legacy
  const char* defaultText;  // prompt
  const char* method;
  hv::Array methodArguments;
};

// ExitHalvane's extra "more" piece is ignored, and GetGUID ignores its default text. An object or
// a truth value given for a text argument is written as JSON, so true becomes "true".
TEST_F(PagePathsTest, EveryPathReachesTheSameMethodWithTheSameArguments) {
  const SameCall cases[] = {
      {"SetValue", {"key", "value"}, "key$$value", "setKeyValue", {"key", "value"}},
      {"EnableSecurity", {3}, "3", "enableSecurity", {3}},
      {"ConfigureLogging", {true}, "YES", "configureLogging", {true}},
      {"StartRecording", {1, 2, 3, 4}, "1$$2$$3$$4", "startRecordingUsingType", {1, 2, 3, 4}},
      {"ConfigureSecurity", {"w", "b", 1, 0}, "w$$b$$1$$0", "configureSecurityWhitelist", {"w", "b", 1, 0}},
      {"ConfigureViolationURL",
       {"https://v.test", 7},
       "https://v.test$$7",
       "configureViolationURL",
       {"https://v.test", 7}},
      {"DownloadAndPrintPDF",
       {"f.pdf", "/p", "printer"},
       "f.pdf$$/p$$printer",
       "downloadPrintPDF",
       {"f.pdf", "/p", "printer"}},
      {"SetDataFileBasePath", {"https://files.test/"}, "https://files.test/", "setBaseUrl", {"https://files.test/"}},
      {"ExitHalvane", {5}, "5$$more", "exitHalvane", {5}},
      {"GetGUID", {}, "ignored", "getGUID", {}},
      // Objects and truth values given for a text read as the page writes them.
      {"LogMessage", {hv::Dictionary{{"a", 1}}}, R"({"a":1})", "logMessage", {R"({"a":1})"}},
      {"SetGUID", {true}, "true", "setGUID", {"true"}},
  };
  // The recorder is cleared for each case, so exactly three calls must appear, one per path, each
  // with identical arguments.
  for (const SameCall& c : cases) {
    SCOPED_TRACE(c.name);
    HVPageServiceRecorder::shared().clear();
    callBridge(c.name, request(c.pageArguments));
    EXPECT_TRUE(prompt(c.name, c.defaultText).isCommand);
    EXPECT_FALSE(page->callFromWebScript(c.name, c.pageArguments, kAllowedFrame).exception);
    const std::vector<hv::Array> seen = calls(c.method);
    ASSERT_EQ(seen.size(), 3u);
    for (const hv::Array& arguments : seen) EXPECT_EQ(hv::Value(arguments), hv::Value(c.methodArguments));
  }
}

// One scripted service answer and the form each path is expected to give it.
struct Answers {
  const char* name;
  const char* method;
  hv::Value scripted;
  hv::Value bridgeResult;  // null: no "result" member
  std::optional<std::string> promptText;
  hv::Value legacyValue;
};

// The prompt text format depends on the command: 12 becomes "12.00" for QueryAudioLength but 40
// stays "40" for QueryVolume, and true becomes "1". A null answer gives nullopt for GetGUID but ""
// for SetProgram.
TEST_F(PagePathsTest, EachPathWritesTheAnswerInItsOwnForm) {
  const Answers cases[] = {
      {"GetGUID", "getGUID", "G-1", "G-1", "G-1", "G-1"},
      {"GetGUID", "getGUID", hv::Value(), hv::Value(), std::nullopt, hv::Value()},
      {"IsWireless", "isWireless", true, true, "1", true},
      {"QueryAudioLength", "queryAudioLength", 12, 12, "12.00", 12},
      {"QueryVolume", "queryVolume", 40, 40, "40", 40},
      {"GetRecordingDuration", "getRecordingDuration", 2.5, 2.5, "2.50", 2.5},
      {"SetProgram", "setProgram", hv::Value(), hv::Value(), "", hv::Value()},
      {"SetLanguage", "setLanguage", hv::Value(), hv::Value(), std::nullopt, hv::Value()},
  };
  // The "%@" answers of the prompt path: a number in decimal, a missing value "(null)".
  HVPageServiceRecorder::shared().setAnswer("getTickCount", 123456);
  // The number is written in plain decimal, and an unscripted answer becomes "(null)".
  EXPECT_EQ(prompt("GetTickCount", "").text, "123456");
  EXPECT_EQ(prompt("GetLastHeartbeat", "").text, "(null)");
  for (const Answers& c : cases) {
    SCOPED_TRACE(c.name);
    HVPageServiceRecorder::shared().clear();
    HVPageServiceRecorder::shared().setAnswer(c.method, c.scripted);
    const std::vector<hv::Value> answers = callBridge(c.name, request({}));
    ASSERT_EQ(answers.size(), 1u);
    const hv::Value& data = answers[0]["responseData"];
    EXPECT_EQ(data["result"], c.bridgeResult);
    // The "result" member is present exactly when the answer is not null.
    EXPECT_EQ(data.asDictionary()->contains("result"), !c.bridgeResult.isNull());
    EXPECT_EQ(prompt(c.name, "").text, c.promptText);
    EXPECT_EQ(page->callFromWebScript(c.name, {}, kAllowedFrame).value, c.legacyValue);
  }
}

// The truth reading accepts "t", and " +0009" (leading space and sign, nonzero), as true. "no" and
// "" read as false. A non-number reads as 0, and a value past the 32-bit range is clamped to
// 2147483647.
TEST_F(PagePathsTest, PromptDefaultTextConversions) {
  struct Case {
    const char* name;
    const char* defaultText;
    const char* method;
    hv::Array arguments;
  };
  const Case cases[] = {
      {"ConfigureLogging", "t", "configureLogging", {true}},
      {"ConfigureLogging", " +0009", "configureLogging", {true}},
      {"ConfigureLogging", "no", "configureLogging", {false}},
      {"ConfigureLogging", "", "configureLogging", {false}},
      {"EnableSecurity", "no number", "enableSecurity", {0}},
      {"EnableSecurity", "99999999999", "enableSecurity", {2147483647}},
      // A single-argument command takes the whole default text, "$$" included.
      {"LogMessage", "a$$b", "logMessage", {"a$$b"}},
      // Missing pieces are empty texts; empty pieces are kept.
      {"SetValue", "key", "setKeyValue", {"key", ""}},
      {"SetValue", "$$", "setKeyValue", {"", ""}},
      {"ReplayRecording", "a$$b$$c", "replayRecording", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " '" + c.defaultText + "'");
    HVPageServiceRecorder::shared().clear();
    EXPECT_TRUE(prompt(c.name, c.defaultText).isCommand);
    const std::vector<hv::Array> seen = calls(c.method);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(hv::Value(seen[0]), hv::Value(c.arguments));
  }
}

// A name matches only when it is exact: letter case, a trailing space, a missing "external:"
// prefix and an empty name each fail. StopHttpListener is not answered on this path either.
TEST_F(PagePathsTest, PromptMatchesTheWholeMessageOnly) {
  for (const char* message : {"external:getosversion", "external:GetOSVersion ", "GetOSVersion",
                              "external:", "external:StopHttpListener", "Please type your name"}) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(hvtest::answerPrompt(*page, {message, "", kAllowedFrame}).isCommand);
  }
  // Both names of one method answer alike.
  hvtest::PromptAnswer browserType = prompt("GetBrowserType", "");
  EXPECT_TRUE(browserType.isCommand);
  EXPECT_EQ(browserType.text, prompt("GetHalvaneType", "x").text);
}

// A prompt that is not a command shows an alert with a text field and returns what was typed.
// Given level 91, the alert's window level is 111.
TEST_F(PagePathsTest, PromptThatIsNoCommandAsksTheUser) {
  hv::SimDesktop::shared().reset();
  hv::AlertAnswer typed = hv::AlertAnswer::buttonAt(0);
  typed.text = "Ada";
  hv::SimDesktop::shared().enqueueAlertAnswer(typed);
  EXPECT_EQ(HVPromptCommandBridge::runTextInputPanel("Your name?", 91), "Ada");
  const auto alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].informativeText, "Your name?");
  EXPECT_TRUE(alerts[0].hasTextField);
  EXPECT_EQ(alerts[0].windowLevel, 111);
  hv::SimDesktop::shared().reset();
}

// From a tab, StorageSet and CloseBrowser are not commands, while SetValue is. From a pop-up,
// CloseBrowser runs the pop-up's own close block, returns no text and records no close code on the
// page.
TEST_F(PagePathsTest, TabAndPopUpPromptsReachLessOrOnlyTheirWindow) {
  HVPromptRequest fromTab{"external:StorageSet", "k$$v", kAllowedFrame, HVPromptOrigin::TabView};
  EXPECT_FALSE(hvtest::answerPrompt(*page, fromTab).isCommand);
  fromTab.message = "external:CloseBrowser";
  EXPECT_FALSE(hvtest::answerPrompt(*page, fromTab).isCommand);
  fromTab.message = "external:SetValue";
  EXPECT_TRUE(hvtest::answerPrompt(*page, fromTab).isCommand);
  EXPECT_TRUE(calls("storageSet").empty());

  bool popUpClosed = false;
  HVPromptRequest fromPopUp{"external:CloseBrowser", "", kAllowedFrame, HVPromptOrigin::PopupView,
                            [&] { popUpClosed = true; }};
  const hvtest::PromptAnswer answer = hvtest::answerPrompt(*page, fromPopUp);
  EXPECT_TRUE(answer.isCommand);
  EXPECT_EQ(answer.text, std::nullopt);
  EXPECT_TRUE(popUpClosed);
  EXPECT_TRUE(page->closeBrowserCodes().empty());
}

// The window controller is static. It is set back to nullptr before the checks so that later tests
// see no window.
TEST_F(PagePathsTest, HomePagesAreLoadedByTheCurrentWindow) {
  struct Window : HVPageWindow {
    std::vector<std::string> loads;
    void loadDefaultURL() override { loads.push_back("default"); }
    void loadAlternateURL() override { loads.push_back("alternate"); }
    void hideBrowserWindow() override {}
    void showBrowserWindow() override {}
  };
  auto window = std::make_shared<Window>();
  HVJavaScriptAccessible::setBrowserWindowController(window);
  callBridge("GoToAlternateURL", request({}));
  prompt("GoToDefaultURL", "");
  HVJavaScriptAccessible::setBrowserWindowController(nullptr);
  EXPECT_EQ(window->loads, (std::vector<std::string>{"alternate", "default"}));
  // Without a window the calls do nothing.
  EXPECT_TRUE(prompt("GoToDefaultURL", "").isCommand);
}

// The lockdown flag is process-wide. The first call runs disableAccessibility and sets the flag,
// and the second sees the flag and skips the call. It is reset before and after because it
// outlives the test.
TEST_F(PagePathsTest, DisableAccessibilityRunsOncePerProcess) {
  HVJavaScriptAccessible::setAccessibilityLockdownOn(false);
  EXPECT_TRUE(prompt("DisableAccessibility", "").isCommand);
  EXPECT_TRUE(prompt("DisableAccessibility", "").isCommand);
  EXPECT_EQ(calls("disableAccessibility").size(), 1u);
  EXPECT_TRUE(HVJavaScriptAccessible::accessibilityLockdownOn());
  HVJavaScriptAccessible::setAccessibilityLockdownOn(false);
}

// A frame rejected by the domain check gets the "not a command" outcome on each path: the prompt
// is not a command, the bridge answers jsHandlerNotFound, and the legacy path raises an
// undefined-function exception.
TEST_F(PagePathsTest, FramesOutsideTheUrlFilterGetTheNoCommandPath) {
  const std::string foreign = pagetest::kForeignFrame;
  EXPECT_FALSE(hvtest::answerPrompt(*page, {"external:SetGUID", "x", foreign}).isCommand);

  const std::vector<hv::Value> answers = callBridge("SetGUID", request({"x"}), foreign);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["responseData"]["errorDetails"], hv::Value("jsHandlerNotFound"));

  const HVWebScriptResult legacy = page->callFromWebScript("SetGUID", {"x"}, foreign);
  EXPECT_EQ(legacy.exception, "Undefined function 'SetGUID' called.");
  EXPECT_TRUE(calls("setGUID").empty());

  // The program's own pages may call it without a filter entry.
  auto plain = std::make_shared<HVJavaScriptAccessible>();
  // A page with no domain manager rejects the allowed test frame but accepts the bundle's own
  // resource files. A path that climbs out with ".." is rejected.
  EXPECT_FALSE(plain->isFrameAllowed(kAllowedFrame));
  EXPECT_TRUE(
      plain->isFrameAllowed(hv::Url::fileUrl(hv::Bundle::main().resourcePath() + "/loading.html").absoluteString()));
  EXPECT_FALSE(
      plain->isFrameAllowed(hv::Url::fileUrl(hv::Bundle::main().resourcePath() + "/../x.html").absoluteString()));
  // The scheme in any case; an own page's path under another scheme is not an own page.
  const std::string ownPage = hv::Url::fileUrl(hv::Bundle::main().resourcePath() + "/loading.html").absoluteString();
  ASSERT_EQ(ownPage.rfind("file:", 0), 0u);
  EXPECT_TRUE(plain->isFrameAllowed("FiLe:" + ownPage.substr(5)));
  EXPECT_FALSE(plain->isFrameAllowed("https:" + ownPage.substr(5)));
}

// CallTopFunction names a window function by its first argument, passes the rest of the arguments,
// and returns that function's value. With no arguments it raises an exception.
TEST_F(PagePathsTest, LegacyUndefinedNamesAndCallTopFunction) {
  std::vector<std::pair<std::string, hv::Array>> windowCalls;
  page->setWindowScriptObject([&](const std::string& function, const hv::Array& arguments) {
    windowCalls.emplace_back(function, arguments);
    return hv::Value(7);
  });
  EXPECT_EQ(page->callFromWebScript("CallTopFunction", {"f", 1, 2}, kAllowedFrame).value, hv::Value(7));
  page->callFromWebScript("CallTopFunction", {"g"}, kAllowedFrame);
  ASSERT_EQ(windowCalls.size(), 2u);
  EXPECT_EQ(windowCalls[0].first, "f");
  EXPECT_EQ(hv::Value(windowCalls[0].second), hv::Value(hv::Array{1, 2}));
  EXPECT_TRUE(windowCalls[1].second.empty());
  EXPECT_TRUE(page->callFromWebScript("CallTopFunction", {}, kAllowedFrame).exception);

  // Bridge-only names such as WaitAudio and IsHalvane are undefined on the legacy path.
  for (const char* name : {"Nope", "WaitAudio", "GetCandidateID", "IsHalvane", "CloseWindow"})
    EXPECT_EQ(page->callFromWebScript(name, {}, kAllowedFrame).exception,
              "Undefined function '" + std::string(name) + "' called.");
  // The property is true for a registered page. A plain object reports false until
  // initWithWebView, the lower-case name is not a property, and the default method returns null.
  EXPECT_EQ(page->webScriptProperty("IsHalvane"), hv::Value(true));
  HVJavaScriptAccessible legacy;
  EXPECT_EQ(legacy.webScriptProperty("IsHalvane"), hv::Value(false));
  legacy.initWithWebView();
  EXPECT_EQ(legacy.webScriptProperty("IsHalvane"), hv::Value(true));
  EXPECT_EQ(page->webScriptProperty("isHalvane"), std::nullopt);
  EXPECT_EQ(page->invokeDefaultMethodWithArguments({1}), hv::Value());
}

}  // namespace
