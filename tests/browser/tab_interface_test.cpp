// The page's tab calls before any window: the checks of the tab configuration in their
// order, the answers before the layout is up, and both engines' forms of an answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/sim/desktop.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/prompt_commands.h"

namespace {

// The URL that every command claims to come from. It passes the prefix check the domain manager is
// given in SetUp.
constexpr const char* kPage = "https://exam.allowed.test/start";

// The page object runs with no browser window controller. The simulated desktop is reset before
// and after each test, so an OS version set in one test does not carry over.
class TabInterfaceTest : public ::testing::Test {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();

  void SetUp() override {
    hv::SimDesktop::shared().reset();
    HVJavaScriptAccessible::setBrowserWindowController(nullptr);
    page->setDomainManager([](const std::string& url) { return url.rfind("https://exam.allowed.test/", 0) == 0; });
  }
  void TearDown() override { hv::SimDesktop::shared().reset(); }

  // A prompt command of the main page, as its prompt() returns it.
  std::optional<std::string> command(const std::string& name, const std::string& argument = "") {
    hvtest::PromptAnswer answer = hvtest::answerPrompt(*page, {"external:" + name, argument, kPage});
    // Every "external:" prompt is expected to be taken as a command; the answer text may still be
    // empty.
    EXPECT_TRUE(answer.isCommand) << name;
    return answer.text;
  }
};

TEST_F(TabInterfaceTest, ConfigurationsAreCheckedInOrder) {
  struct Case {
    const char* configuration;
    const char* answer;
  };
  // 60+40 starts, but 60+50 exceeds 100 and is refused. Fractional, negative, huge and string
  // sizes are refused, while nulls are accepted. Missing keys, unterminated JSON, non-JSON and an
  // array all count as a missing param. "TOP" passes, but tabLimitBehavior is case-sensitive and
  // must be exactly "replace".
  const std::vector<Case> cases = {
      {R"({"sizePercentage": 60, "minDriverSizePercentage": 40})", "Success$$Tab UI started successfully"},
      {R"({"sizePercentage": 60, "minDriverSizePercentage": 50})", "Exception$$Supplied param not valid"},
      {R"({"sizePercentage": 50.5, "minDriverSizePercentage": 10})", "Exception$$Supplied param not valid"},
      {R"({"sizePercentage": -1, "minDriverSizePercentage": 0})", "Exception$$Supplied param not valid"},
      {R"({"sizePercentage": 1e300, "minDriverSizePercentage": 0})", "Exception$$Supplied param not valid"},
      {R"({"sizePercentage": "50", "minDriverSizePercentage": 0})", "Exception$$Supplied param not valid"},
      {R"({"sizePercentage": null, "minDriverSizePercentage": null})", "Success$$Tab UI started successfully"},
      {R"({"sizePercentage": 50})", "Exception$$Missing required param"},
      {R"({"sizePercentage": 50, "minDriverSizePercentage": 10)", "Exception$$Missing required param"},
      {"not json at all", "Exception$$Missing required param"},
      {R"([50, 10])", "Exception$$Missing required param"},
      {R"({"sizePercentage": 50, "minDriverSizePercentage": 0, "tabPanePosition": "TOP"})",
       "Success$$Tab UI started successfully"},
      // The position is checked before the sizes, the orientation before the sizes too.
      {R"({"sizePercentage": 90, "minDriverSizePercentage": 90, "tabPanePosition": "middle"})",
       "Exception$$tabPanePosition is not valid"},
      {R"({"sizePercentage": 90, "minDriverSizePercentage": 90, "orientation": 5})",
       "Exception$$Orientation is not valid"},
      {R"({"sizePercentage": 10, "minDriverSizePercentage": 0, "orientation": "RTL"})",
       "Success$$Tab UI started successfully"},
      {R"({"sizePercentage": 10, "minDriverSizePercentage": 0, "tabLimitBehavior": "Replace"})",
       "Exception$$tabLimitBehavior is not valid"},
      {R"({"sizePercentage": 10, "minDriverSizePercentage": 0, "tabLimitBehavior": ""})",
       "Exception$$tabLimitBehavior is not valid"},
      {R"({"sizePercentage": 10, "minDriverSizePercentage": 0, "tabLimitBehavior": "replace"})",
       "Success$$Tab UI started successfully"},
  };
  // endTabUI after every case, failed ones included, so the next start is not refused as already
  // called.
  for (const Case& c : cases) {
    EXPECT_EQ(command("startTabUI", c.configuration), c.answer) << c.configuration;
    (void)command("endTabUI");
  }
}

TEST_F(TabInterfaceTest, TheLayoutStartsOnceAndOnlyOnRecentSystems) {
  const std::string configuration = R"({"sizePercentage": 30, "minDriverSizePercentage": 20})";
  EXPECT_EQ(command("startTabUI", configuration), "Success$$Tab UI started successfully");
  EXPECT_EQ(command("startTabUI", configuration), "Exception$$StartTabUi already called");
  EXPECT_EQ(command("endTabUI"), "PromiseResolve$$Tab Ended");
  // Ending the layout resets the stored size to 0.
  EXPECT_EQ(page->tabs().sizePercentage(), 0);

  hv::SimDesktop::shared().setOSVersion({10, 14, 6});
  // On 10.14.6 the start is refused and the started flag stays false.
  EXPECT_EQ(command("startTabUI", configuration), "Exception$$Feature is not supported in this Mac OS version");
  EXPECT_FALSE(page->tabs().startTabUICalled());
}

TEST_F(TabInterfaceTest, CallsBeforeTheStartAndRequestsWithoutAStartURL) {
  // addTab before the start answers with the "ExceptionReject" prefix, while getTabs answers with
  // plain "Exception".
  EXPECT_EQ(command("addTab", R"({"startUrl": "https://exam.allowed.test/a"})"),
            "ExceptionReject$$startTabUI needs to be called first");
  EXPECT_EQ(command("getTabs"), "Exception$$startTabUI needs to be called first");
  // Closing does not ask whether the layout is up.
  EXPECT_EQ(command("closeTab", "ABC"), "PromiseResolve$$Tab Closed");

  ASSERT_EQ(command("startTabUI", R"({"sizePercentage": 30, "minDriverSizePercentage": 20})"),
            "Success$$Tab UI started successfully");
  // An empty or non-string startUrl, a missing one and malformed JSON all give the same error.
  for (const char* request : {R"({"startUrl": ""})", R"({"startUrl": 7})", R"({"name": "a"})", "{oops"})
    EXPECT_EQ(command("addTab", request), "Exception$$Supplied param not valid") << request;
  // Without a window the list is empty.
  EXPECT_EQ(command("getTabs"), "PromiseResolve$$[]");
}

TEST_F(TabInterfaceTest, EventCallbacksGetTheirPayloadAsJSONText) {
  std::vector<hv::Value> created;
  page->tabs().addTabEventListener("TabCreated", [&](const hv::Value& v) { created.push_back(v); });
  // A listener under an unknown event name is never called.
  page->tabs().addTabEventListener("NoSuchEvent", [&](const hv::Value&) { ADD_FAILURE(); });
  page->tabs().makeTabEvent(HVTabEvent::Created, {{"ident", "X"}, {"startUrl", "https://a.test/p?q=1"}});
  // Closed has no listener, so only the Created payload arrives.
  page->tabs().makeTabEvent(HVTabEvent::Closed, {{"ident", "X"}});  // nobody listens
  ASSERT_EQ(created.size(), 1u);
  ASSERT_TRUE(created[0].isString());
  // Pretty-printed, slashes unescaped, parsable back into the payload.
  EXPECT_NE(created[0].asString()->find('\n'), std::string::npos);
  EXPECT_EQ(created[0].asString()->find("\\/"), std::string::npos);
  EXPECT_EQ(hv::Value::fromJSON(*created[0].asString()).value(),
            hv::Value(hv::Dictionary{{"ident", "X"}, {"startUrl", "https://a.test/p?q=1"}}));
}

TEST_F(TabInterfaceTest, TheLegacyEngineThrowsReasonsAndMakesPromisesFromLiterals) {
  std::vector<std::string> scripts;
  // The legacy engine's evaluator records each script it is given and returns "promise" as the
  // script's result.
  page->tabs().setLegacyScripting({[&](const std::string& script) {
                                     scripts.push_back(script);
                                     return hv::Value("promise");
                                   },
                                   {}});
  HVWebScriptResult started =
      page->callFromWebScript("startTabUI", {hv::Value(hv::Dictionary{{"sizePercentage", 10}})}, kPage);
  // The dictionary lacks minDriverSizePercentage, so the reason is thrown as an exception.
  EXPECT_EQ(started.exception, "Missing required param");

  HVWebScriptResult added = page->callFromWebScript("addTab", {hv::Value("{}")}, kPage);
  EXPECT_EQ(added.exception, "startTabUI needs to be called first");
  // addTab both throws the reason and returns the promise built from a reject script.
  EXPECT_EQ(added.value, hv::Value("promise"));
  ASSERT_EQ(scripts.size(), 1u);
  // The reason appears inside the script as a quoted string literal.
  EXPECT_EQ(scripts[0],
            R"(new Promise(function(resolve, reject) { reject("startTabUI needs to be called first"); });)");

  // A tab identifier from the page reaches the script only as a literal.
  HVWebScriptResult closed = page->callFromWebScript("closeTab", {hv::Value("x'); alert(1); ('")}, kPage);
  EXPECT_FALSE(closed.exception);
  // The identifier is not placed in the script; closeTab always resolves with the fixed "Tab
  // Closed" literal.
  EXPECT_EQ(scripts.back(), R"(new Promise(function(resolve, reject) { resolve("Tab Closed"); });)");

  // The prompt path's end keeps the event callbacks; the legacy engine's drops them.
  page->tabs().addTabEventListener("TabFocus", [](const hv::Value&) {});
  (void)command("endTabUI");
  // A prompt-path endTabUI leaves the registered callbacks in place; a legacy endTabUI clears
  // them.
  EXPECT_TRUE(page->tabs().hasCallback(HVTabEvent::Focus));
  EXPECT_FALSE(page->callFromWebScript("endTabUI", {}, kPage).exception);
  EXPECT_FALSE(page->tabs().hasCallback(HVTabEvent::Focus));
}

}  // namespace
