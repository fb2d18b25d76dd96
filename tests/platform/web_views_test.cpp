// Both web views on the simulated engine: delegates in engine order, decisions, page
// dialogs, script messages, scripts, user agent, zoom, and the legacy view's window-script
// objects over the prompt channel.
#include <gtest/gtest.h>

#include "hv/clock.h"
#include "hv/legacy_web_view.h"
#include "hv/run_loop.h"
#include "hv/sim/web_engine_driver.h"
#include "hv/wk_web_view.h"

namespace {

using hv::sim::WebEngineDriver;

// A prompt answered with null.
const std::optional<std::optional<std::string>> kAnsweredNull(std::in_place, std::nullopt);

// Plays all three delegate roles on one object and logs each call as a short string, so a test can
// check the whole sequence the engine drove with one assertion.
struct Delegate : hv::WKNavigationDelegate, hv::WKUIDelegate, hv::WKScriptMessageHandler {
  std::vector<std::string> events;
  std::optional<hv::NavigationActionPolicy> policy = hv::NavigationActionPolicy::Allow;  // nullopt: held
  // Filled only while policy is nullopt: the callback stays unanswered, which leaves the
  // navigation pending.
  std::function<void(hv::NavigationActionPolicy)> held;
  std::shared_ptr<hv::WKWebView> opened;

  void decidePolicyForNavigationAction(hv::WKWebView&, const hv::NavigationAction& a,
                                       std::function<void(hv::NavigationActionPolicy)> decide) override {
    events.push_back("policy " + a.request.url);
    if (policy)
      decide(*policy);
    else
      held = std::move(decide);
  }
  void didStartProvisionalNavigation(hv::WKWebView&, const hv::Navigation& n) override {
    events.push_back("start " + n.url);
  }
  void didCommitNavigation(hv::WKWebView&, const hv::Navigation& n) override { events.push_back("commit " + n.url); }
  void didFinishNavigation(hv::WKWebView&, const hv::Navigation& n) override { events.push_back("finish " + n.url); }
  void didFailProvisionalNavigation(hv::WKWebView&, const hv::Navigation&, const hv::WebError& e) override {
    events.push_back("fail provisional " + e.error.domain + " " + std::to_string(e.error.code));
  }
  void didFailNavigation(hv::WKWebView&, const hv::Navigation&, const hv::WebError& e) override {
    events.push_back("fail " + e.error.domain + " " + std::to_string(e.error.code));
  }
  void didReceiveAuthenticationChallenge(hv::WKWebView&, const hv::AuthenticationChallenge& c,
                                         std::function<void(hv::AuthChallengeDisposition)> answer) override {
    events.push_back("challenge " + c.serverTrust.host);
    // Always cancels, so while this delegate is set a challenge never falls back to default
    // handling.
    answer(hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  }
  void runJavaScriptConfirmPanel(hv::WKWebView&, const std::string& m, const hv::FrameInfo&,
                                 std::function<void(bool)> done) override {
    // Only the exact text "yes?" confirms; every other message is declined.
    done(m == "yes?");
  }
  void runJavaScriptTextInputPanel(hv::WKWebView&, const std::string& prompt, const std::string& text,
                                   const hv::FrameInfo& frame,
                                   std::function<void(std::optional<std::string>)> done) override {
    // Later answers from a posted task after this call has returned, so the engine has no answer
    // yet. Echo answers at once with the text and the asking frame's URL. Any other prompt is
    // answered with null, which is not the same as having no answer.
    if (prompt == "external:Later") {
      hv::RunLoop::main().post([done, text] { done("later " + text); });
      return;
    }
    done(prompt == "external:Echo" ? std::optional<std::string>(text + "@" + frame.url) : std::nullopt);
  }
  std::shared_ptr<hv::WKWebView> createWebView(hv::WKWebView&, const hv::WKWebViewConfiguration& configuration,
                                               const hv::NavigationAction&) override {
    // Kept so the test can compare engines. The configuration passed in is used as given, and the
    // test expects it to tie the new view to its opener's engine.
    opened = std::make_shared<hv::WKWebView>(hv::Rect{}, configuration);
    return opened;
  }
  void requestMediaCapturePermission(hv::WKWebView&, const std::string& origin, const hv::FrameInfo&,
                                     hv::MediaCaptureType,
                                     std::function<void(hv::PermissionDecision)> decide) override {
    // Only the exact origin string is granted; any other origin is denied.
    decide(origin == "https://exam.test" ? hv::PermissionDecision::Grant : hv::PermissionDecision::Deny);
  }
  void didReceiveScriptMessage(hv::WKWebView&, const hv::ScriptMessage& m) override {
    // Bodies are logged as JSON, so tests can match structured messages as plain text.
    events.push_back("message " + m.name + " " + m.body.toJSON());
  }
};

class WKWebViewTest : public ::testing::Test {
 protected:
  // Member order matters: clock is built before scoped, which takes it.
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped{clock};
  // Held by a shared pointer because the views' delegate setters take the delegate that way.
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();

  // Every view made here shares the one delegate for both navigation and UI; script message
  // handlers are added by each test.
  std::shared_ptr<hv::WKWebView> makeView(hv::WKWebViewConfiguration configuration = {}) {
    auto view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, 100, 100}, configuration);
    view->setNavigationDelegate(delegate);
    view->setUIDelegate(delegate);
    return view;
  }
};

TEST_F(WKWebViewTest, NavigationsReachTheDelegateInEngineOrderAndRefusedOnesStop) {
  auto view = makeView();
  // The driver plays the page side of the engine: it sees the requests that were loaded and raises
  // the events a page would.
  WebEngineDriver page(view->engine());
  view->loadRequest(hv::URLRequest("https://exam.test/a"));
  // loadRequest only hands the request to the engine; the delegate hears nothing until the driver
  // navigates.
  ASSERT_EQ(page.loadedRequests().size(), 1u);
  EXPECT_TRUE(page.navigate({.url = "https://exam.test/a", .title = "A"}));
  EXPECT_EQ(view->url(), "https://exam.test/a");
  EXPECT_EQ(view->title(), "A");

  delegate->policy = hv::NavigationActionPolicy::Cancel;
  // A refused navigation returns false and stops after its policy entry, with no start event.
  EXPECT_FALSE(page.navigate({.url = "https://elsewhere.test/"}));
  // The true flag makes this a provisional failure, logged with its domain and the numeric code
  // the test expects for TimedOut, -1001.
  page.fail(hv::Error{hv::kURLErrorDomain, hv::URLErrorCode::TimedOut, "timed out"}, true);
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"policy https://exam.test/a", "start https://exam.test/a",
                                      "commit https://exam.test/a", "finish https://exam.test/a",
                                      "policy https://elsewhere.test/", "fail provisional NSURLErrorDomain -1001"}));
  // Neither the refusal nor the failure changes the committed URL.
  EXPECT_EQ(view->url(), "https://exam.test/a");
}

TEST_F(WKWebViewTest, ADecisionMayComeLaterAndAViewWithoutDelegatesAllows) {
  auto view = makeView();
  WebEngineDriver page(view->engine());
  // With policy cleared, the delegate holds the decision callback instead of answering.
  delegate->policy.reset();
  hv::NavigationAction action;
  action.request = hv::URLRequest("https://exam.test/later");
  // askPolicy gives an empty result while the decision is pending.
  EXPECT_FALSE(page.askPolicy(action));
  ASSERT_TRUE(delegate->held);

  // A view with no delegates falls back to defaults: it allows navigation, uses default challenge
  // handling and answers prompts with null.
  hv::WKWebView bare(hv::Rect{}, {});
  WebEngineDriver barePage(bare.engine());
  EXPECT_EQ(barePage.askPolicy(action), hv::NavigationActionPolicy::Allow);
  EXPECT_EQ(barePage.challenge({}), hv::AuthChallengeDisposition::PerformDefaultHandling);
  EXPECT_EQ(barePage.prompt("external:Echo"), kAnsweredNull);
}

TEST_F(WKWebViewTest, PageDialogsChallengesAndNewWindowsGoToTheDelegates) {
  auto view = makeView();
  WebEngineDriver page(view->engine());
  EXPECT_EQ(page.confirm("yes?"), true);
  EXPECT_EQ(page.confirm("no?"), false);
  hv::FrameInfo frame{true, "https://exam.test/p", ""};
  // Text and frame pass through unchanged, dollar signs included.
  EXPECT_EQ(page.prompt("external:Echo", "a$$b", frame), std::optional<std::string>("a$$b@https://exam.test/p"));
  EXPECT_EQ(page.prompt("not a command"), kAnsweredNull);
  // An answer given later on the loop.
  EXPECT_FALSE(page.prompt("external:Later", "x").has_value());
  // The alert reports true even though Delegate defines no alert handler.
  EXPECT_TRUE(page.alert("hello"));
  EXPECT_EQ(page.challenge({hv::kAuthenticationMethodServerTrust, {"exam.test"}}),
            hv::AuthChallengeDisposition::CancelAuthenticationChallenge);
  EXPECT_EQ(page.requestMediaCapture("https://exam.test", hv::MediaCaptureType::Camera), hv::PermissionDecision::Grant);
  EXPECT_EQ(page.requestMediaCapture("https://other.test", hv::MediaCaptureType::Microphone),
            hv::PermissionDecision::Deny);

  // openWindow goes through createWebView and returns the engine of the view the delegate made.
  hv::WebEngine* opened = page.openWindow(hv::NavigationAction{});
  ASSERT_TRUE(delegate->opened);
  EXPECT_EQ(opened, &delegate->opened->engine());
  // The new view runs in its opener's engine.
  EXPECT_EQ(WebEngineDriver(*opened).settings().relatedEngine, &view->engine());
}

TEST_F(WKWebViewTest, ScriptMessagesUserScriptsAndEvaluatedScripts) {
  hv::WKWebViewConfiguration configuration;
  auto view = makeView(configuration);
  WebEngineDriver page(view->engine());
  // No handler named bridge is registered yet, so the message is reported as not delivered.
  EXPECT_FALSE(page.postMessage("bridge", hv::Value(1)));
  // Handlers and scripts added after the view was made reach its engine.
  view->configuration().userContentController->addScriptMessageHandler(delegate, "bridge");
  view->configuration().userContentController->addUserScript(
      {"start()", hv::UserScriptInjectionTime::AtDocumentStart, true});
  EXPECT_EQ(page.messageHandlerNames(), std::vector<std::string>{"bridge"});
  ASSERT_EQ(page.userScripts().size(), 1u);
  // The body arrives parsed and is logged back as JSON.
  EXPECT_TRUE(page.postMessage("bridge", hv::Value::fromJSON(R"({"cmd":"x"})").value()));
  EXPECT_EQ(delegate->events.back(), R"(message bridge {"cmd":"x"})");
  view->configuration().userContentController->removeScriptMessageHandler("bridge");
  // After removal the same name is refused again.
  EXPECT_FALSE(page.postMessage("bridge", hv::Value(1)));

  // Scripted answers: a value and an error. unknown() has no scripted answer, and the view turns
  // that into a null value.
  page.respond("1+1", hv::Value(2));
  page.respond("boom()", hv::Error{"WKErrorDomain", 4, "boom"});
  std::vector<hv::Result<hv::Value>> answers;
  for (const char* script : {"1+1", "boom()", "unknown()"})
    view->evaluateJavaScript(script, [&](hv::Result<hv::Value> r) { answers.push_back(std::move(r)); });
  EXPECT_TRUE(answers.empty()) << "answers come later, on the loop";
  // Runs the main loop until all three callbacks have run or the bound of 1 runs out; the answers
  // must come back in the order the scripts were sent.
  hv::RunLoop::main().runUntil([&] { return answers.size() == 3; }, 1);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].value(), hv::Value(2));
  EXPECT_EQ(answers[1].error().description, "boom");
  EXPECT_TRUE(answers[2].value().isNull());
}

TEST_F(WKWebViewTest, UserAgentAndZoom) {
  hv::WKWebViewConfiguration configuration;
  configuration.applicationNameForUserAgent = "Version/17.1 Safari/605.1.15 Halvane/1.0.0/WKWebView";
  auto view = makeView(configuration);
  WebEngineDriver page(view->engine());
  EXPECT_EQ(page.userAgent(),
            hv::WKWebView::standardUserAgent() + " Version/17.1 Safari/605.1.15 Halvane/1.0.0/WKWebView");
  view->setCustomUserAgent("Custom/1");
  EXPECT_EQ(page.userAgent(), "Custom/1");
  // An empty custom agent means none, so the engine goes back to the view's own agent.
  view->setCustomUserAgent("");
  EXPECT_EQ(page.userAgent(), view->userAgent());
  view->setPageZoom(1.5);
  view->setMagnification(2);
  // The engine sees page zoom times magnification: 1.5 × 2 = 3.
  EXPECT_DOUBLE_EQ(page.zoom(), 3);
  view->setPageZoom(0);  // refused
  // A zero zoom is refused and the earlier 1.5 stays.
  EXPECT_DOUBLE_EQ(view->pageZoom(), 1.5);
}

// ---- the legacy view

struct Calculator : hv::WindowScriptObject {
  // URL of the frame behind each call that reached invokeMethod; the test uses it to count which
  // calls got through.
  std::vector<std::string> callers;
  // add and fail are exposed as methods and ready as a property; reading the property also arrives
  // through invokeMethod.
  std::vector<std::string> exposedMethods() const override { return {"add", "fail"}; }
  std::vector<std::string> exposedProperties() const override { return {"ready"}; }
  hv::Value invokeMethod(const std::string& method, const hv::Array& args, const hv::FrameInfo& frame) override {
    callers.push_back(frame.url);
    if (method == "ready") return hv::Value(true);
    // The test expects a thrown exception to reach the page as an error reply carrying its
    // message.
    if (method == "fail") throw std::runtime_error("refused");
    // Reads the first two arguments as integers; args.at throws out_of_range if fewer are passed.
    return hv::Value(args.at(0).intValue() + args.at(1).intValue());
  }
};

struct LegacyDelegate : hv::WebFrameLoadDelegate, hv::WebUIDelegate, hv::WebPolicyDelegate {
  std::shared_ptr<Calculator> calculator = std::make_shared<Calculator>();
  std::vector<std::string> events;
  // Registers calc each time a frame's window object is cleared, so each new document gets it
  // again.
  void didClearWindowObject(hv::LegacyWebView& view, hv::WebFrame& frame) override {
    events.push_back("cleared " + frame.url());
    view.setWindowScriptObject("calc", calculator);
  }
  void didFinishLoadForFrame(hv::LegacyWebView&, hv::WebFrame& frame) override {
    events.push_back("finish " + frame.url());
  }
  std::optional<std::string> runJavaScriptTextInputPanelWithPrompt(hv::LegacyWebView&, const std::string& prompt,
                                                                   const std::string&, hv::WebFrame&) override {
    events.push_back("prompt " + prompt);
    // Every page prompt that is not a script-object call gets the same answer.
    return "typed";
  }
  void decidePolicyForNewWindowAction(hv::LegacyWebView&, const hv::NavigationAction& a,
                                      hv::PolicyListener l) override {
    events.push_back("new window " + a.targetFrameName);
    // New windows are always refused.
    l(hv::NavigationActionPolicy::Cancel);
  }
};

class LegacyWebViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped{clock};
  std::shared_ptr<LegacyDelegate> delegate = std::make_shared<LegacyDelegate>();
  // page is declared after view because it wraps view's engine; swapping the two would touch the
  // engine before the view exists.
  hv::LegacyWebView view{hv::Rect{0, 0, 100, 100}};
  WebEngineDriver page{view.engine()};

  void SetUp() override {
    view.setFrameLoadDelegate(delegate);
    view.setUIDelegate(delegate);
    view.setPolicyDelegate(delegate);
  }
  // What the page's prompt() returns for a text.
  std::optional<std::string> promptAnswer(const std::string& text, const hv::FrameInfo& frame = {}) {
    // No answer yet and an answer of null both become nullopt, so callers check only the text.
    auto answer = page.prompt(text, "", frame);
    return answer ? *answer : std::nullopt;
  }
};

TEST_F(LegacyWebViewTest, WindowScriptObjectsAreMadeAtDocumentStartAndCalledSynchronously) {
  // Every frame asks at document start, before any script of the page.
  ASSERT_EQ(page.userScripts().size(), 1u);
  // It runs at document start and in every frame, so window objects exist before any of the page's
  // own scripts.
  EXPECT_EQ(page.userScripts()[0].injectionTime, hv::UserScriptInjectionTime::AtDocumentStart);
  EXPECT_FALSE(page.userScripts()[0].forMainFrameOnly);

  hv::FrameInfo frame{true, "https://exam.test/", ""};
  // The cleared prompt runs didClearWindowObject and answers with each object's methods and
  // properties as JSON.
  auto objects = promptAnswer(hv::LegacyWebView::windowObjectClearedPrompt(), frame);
  ASSERT_TRUE(objects);
  EXPECT_EQ(*objects, R"({"objects":{"calc":["add","fail"]},"properties":{"calc":["ready"]}})");
  EXPECT_EQ(delegate->events, std::vector<std::string>{"cleared https://exam.test/"});

  struct Case {
    std::string method;
    hv::Array arguments;
    std::string reply;
  } cases[] = {
      {"add", {hv::Value(2), hv::Value(3)}, R"({"value":5})"},
      {"fail", {}, R"({"error":"refused"})"},
      {"ready", {}, R"({"value":true})"},
      {"missing", {}, R"({"error":"no such method"})"},
  };
  // Each call is answered synchronously, with a value or an error in JSON; an unknown method is
  // refused without reaching invokeMethod.
  for (const auto& c : cases)
    EXPECT_EQ(promptAnswer(hv::LegacyWebView::scriptObjectCallPrompt("calc", c.method, c.arguments), frame), c.reply)
        << c.method;
  // An unknown object name is refused the same way.
  EXPECT_EQ(promptAnswer(hv::LegacyWebView::scriptObjectCallPrompt("nobody", "add", {})),
            R"({"error":"no such object"})");
  // Malformed payloads after the marker are answered, not thrown.
  std::string marker = hv::LegacyWebView::windowObjectClearedPrompt();
  // Keeps the prompt's prefix up to the first brace, so the text that follows is a call whose
  // payload is not JSON.
  marker = marker.substr(0, marker.find('{'));
  EXPECT_EQ(promptAnswer(marker + "\xff\xfe not json"), R"({"error":"malformed call"})");
  // Three calls reached the calculator (add, fail and ready); missing, nobody and the malformed
  // payload never did.
  EXPECT_EQ(delegate->calculator->callers,
            (std::vector<std::string>{"https://exam.test/", "https://exam.test/", "https://exam.test/"}));
  // The page's own prompts reach the UI delegate.
  EXPECT_EQ(promptAnswer("Your name?"), "typed");
  EXPECT_EQ(delegate->events.back(), "prompt Your name?");
}

TEST_F(LegacyWebViewTest, FramesNewWindowsScriptsAndElements) {
  // The frame's URL and the finish event come only once the driver completes the navigation.
  view.mainFrame().loadRequest(hv::URLRequest("https://exam.test/"));
  page.navigate({.url = "https://exam.test/"});
  EXPECT_EQ(view.mainFrame().url(), "https://exam.test/");
  EXPECT_EQ(delegate->events.back(), "finish https://exam.test/");
  hv::NavigationAction popup;
  popup.targetFrameName = "_blank";
  // A target of _blank goes to the new-window policy, which this delegate cancels.
  EXPECT_EQ(page.askPolicy(popup), hv::NavigationActionPolicy::Cancel);
  EXPECT_EQ(delegate->events.back(), "new window _blank");

  page.respond("document.title", hv::Value("Exam"));
  EXPECT_EQ(view.stringByEvaluatingJavaScript("document.title"), "Exam");
  page.respond("throws()", hv::Error{"WKErrorDomain", 4, "x"});
  // A script error becomes an empty string, not an exception.
  EXPECT_EQ(view.stringByEvaluatingJavaScript("throws()"), "");

  page.setElement("answer", {{"value", "42"}});
  auto element = view.elementById("answer");
  ASSERT_TRUE(element);
  EXPECT_EQ(element->value(), "42");
  // setValue writes through to the page's element.
  EXPECT_TRUE(element->setValue("43"));
  EXPECT_EQ(page.element("answer")->at("value"), "43");
  EXPECT_FALSE(view.elementById("missing"));
}

// What JSON cannot carry: a promise the page makes from the answer, a page function kept
// by handle and called later.
struct Deferrer : hv::WindowScriptObject {
  // The last argument passed to listen, kept so the test can call it back later.
  hv::Value kept;
  std::vector<std::string> exposedMethods() const override { return {"later", "listen"}; }
  hv::Value invokeMethod(const std::string& method, const hv::Array& args, const hv::FrameInfo&) override {
    // The answer goes back as a script for the page to run, so the page gets whatever that script
    // yields.
    if (method == "later") return hv::LegacyWebView::scriptResult("Promise.resolve(1)");
    kept = args.at(0);
    return {};
  }
};

TEST_F(LegacyWebViewTest, ScriptAnswersAndPageFunctionsCrossTheChannel) {
  auto deferrer = std::make_shared<Deferrer>();
  // Objects can be registered directly, without a load delegate.
  view.setWindowScriptObject("tabs", deferrer);
  EXPECT_EQ(promptAnswer(hv::LegacyWebView::scriptObjectCallPrompt("tabs", "later", {})),
            R"x({"script":"Promise.resolve(1)"})x");

  // The page side sends a function as a handle.
  const hv::Value handle = hv::Value::fromJSON(R"({"\u0001hv-function": 3})").value();
  // Only a dictionary holding the function marker key counts as a handle; a plain number does not.
  EXPECT_TRUE(hv::LegacyWebView::isFunctionHandle(handle));
  EXPECT_FALSE(hv::LegacyWebView::isFunctionHandle(hv::Value(3)));
  EXPECT_EQ(promptAnswer(hv::LegacyWebView::scriptObjectCallPrompt("tabs", "listen", {handle})), R"({"value":null})");
  // The call becomes a script that invokes the page's handle 3 with the arguments as a JSON array;
  // the string argument keeps its escaped quotes.
  view.callFunction(deferrer->kept, {hv::Value("{\"a\": 1}")});
  // A value that is not a handle adds no script, so the last evaluated script is still the first
  // call's.
  view.callFunction(hv::Value("not a handle"), {});
  ASSERT_FALSE(page.evaluatedScripts().empty());
  EXPECT_EQ(page.evaluatedScripts().back(), R"x(window["\u0001hv-call"](3,["{\"a\": 1}"]);)x");
}

// A policy question that spins the loop (an alert, a key probe) while the page calls in:
// the call waits for the question's end, so the page's calls never run inside one another
// or inside a decision; the calls that waited run in their order.
struct SpinningPolicy : hv::WebPolicyDelegate {
  // Posted when the question is asked and run by the loop that the question spins, so it plays the
  // page calling in.
  std::function<void()> duringQuestion;
  // Not owned: it points at the fixture delegate's log so both write into one sequence.
  std::vector<std::string>* events = nullptr;
  void decidePolicyForNavigationAction(hv::LegacyWebView&, const hv::NavigationAction& action, hv::WebFrame&,
                                       hv::PolicyListener listener) override {
    events->push_back("asked " + action.request.url);
    // Posting and then running the loop lets page calls arrive while the decision is still open.
    hv::RunLoop::main().post(duringQuestion);
    hv::RunLoop::main().runFor(1);
    events->push_back("decided " + action.request.url);
    listener(hv::NavigationActionPolicy::Cancel);
  }
};

TEST_F(LegacyWebViewTest, PageCallsThatComeWhileAPolicyQuestionSpinsTheLoopWaitForItsEnd) {
  auto policy = std::make_shared<SpinningPolicy>();
  policy->events = &delegate->events;
  view.setPolicyDelegate(policy);
  // Clearing drops earlier entries so the log starts with this test's events.
  delegate->events.clear();
  const hv::FrameInfo frame{true, "https://exam.test/", ""};
  std::vector<std::optional<std::optional<std::string>>> answers;
  policy->duringQuestion = [&] {
    answers.push_back(page.prompt(hv::LegacyWebView::scriptObjectCallPrompt("calc", "add", {1, 2}), "", frame));
    answers.push_back(page.prompt("Your name?", "", frame));
    delegate->events.push_back("page called");
  };
  // Called by hand to register calc; the main frame has not loaded, so the logged URL is empty.
  delegate->didClearWindowObject(view, view.mainFrame());
  hv::NavigationAction leave;
  leave.request = hv::URLRequest("https://elsewhere.test/");
  leave.targetFrame = frame;
  EXPECT_EQ(page.askPolicy(leave), hv::NavigationActionPolicy::Cancel);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0].has_value()) << "answered inside the question";
  EXPECT_FALSE(answers[1].has_value()) << "answered inside the question";
  // The queued add has not reached the calculator yet.
  EXPECT_TRUE(delegate->calculator->callers.empty());

  // runFor(0) lets the waiting calls run in arrival order, first add and then the prompt, which is
  // why its log entry comes after "decided".
  hv::RunLoop::main().runFor(0);
  EXPECT_EQ(delegate->calculator->callers, std::vector<std::string>{"https://exam.test/"});
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"cleared ", "asked https://elsewhere.test/", "page called",
                                                        "decided https://elsewhere.test/", "prompt Your name?"}));
  // With no question open, a call is answered at once.
  EXPECT_EQ(promptAnswer(hv::LegacyWebView::scriptObjectCallPrompt("calc", "add", {2, 2}), frame), R"({"value":4})");
}

}  // namespace
