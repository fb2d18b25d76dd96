// The bridge: the page's queue in, answers and native calls out, and what bad input gets.
#include <gtest/gtest.h>

#include "page_fixture.h"
#include "scripting/WebViewJavascriptBridgeBase.h"
#include "support/page_service_stand_ins.h"
#include "support/wait_bounds.h"

namespace {

using pagetest::dispatchedText;
using pagetest::kAllowedFrame;

// Each test starts from the PageFixture state: the page is registered with a recorded web view and
// has seen the bridge-loaded URL from an allowed frame, and both the script list and the service
// recorder are empty, so `callBridge` returns only the answers to its own message.
class BridgeTest : public pagetest::PageFixture {};

// `readParams` looks only at the first element of "params", and only when it is an object. It
// collects members "0", "1", and so on, up to the first missing key. Any other shape yields an
// empty array. For example, {"0":"a","2":"c"} reads "0" as a, finds no "1" and stops with [a].
TEST_F(BridgeTest, ReadsArgumentsByNumberedMembers) {
  struct Case {
    hv::Value request;
    hv::Array expected;
  };
  const Case cases[] = {
      {hv::Value::fromJSON(R"({"params":[{"0":"a","1":"b"}]})").value(), {"a", "b"}},
      {hv::Value::fromJSON(R"({"params":[{}]})").value(), {}},
      // A gap stops the reading at the missing member.
      {hv::Value::fromJSON(R"({"params":[{"0":"a","2":"c"}]})").value(), {"a"}},
      {hv::Value::fromJSON(R"({"params":[{"0":1,"1":true,"2":null,"3":[1],"4":{"k":"v"}}]})").value(),
       {1, true, hv::Value(), hv::Array{1}, hv::Dictionary{{"k", "v"}}}},
      {hv::Value::fromJSON(R"({"params":"text"})").value(), {}},
      {hv::Value::fromJSON(R"({"params":[1]})").value(), {}},
      {hv::Value::fromJSON(R"({"other":1})").value(), {}},
      {hv::Value("not an object"), {}},
      {hv::Value(), {}},
  };
  // Both sides are wrapped in `hv::Value` so that a failing case prints the request that produced
  // it.
  for (const Case& c : cases)
    EXPECT_EQ(hv::Value(HVJavaScriptAccessible::readParams(c.request)), hv::Value(c.expected)) << c.request;
}

// `createJson` returns a copy of the request. A result, when one is given, sets the "result"
// member. Without a result the copy equals the request, whether the second argument is absent,
// empty or set.
TEST_F(BridgeTest, AnswersRepeatTheRequestWithTheLastResultGiven) {
  const hv::Value request = hv::Value::fromJSON(R"({"params":[{}],"x":1})").value();
  EXPECT_EQ(HVJavaScriptAccessible::createJson(request, std::nullopt, hv::Value(7))["result"], hv::Value(7));
  EXPECT_EQ(HVJavaScriptAccessible::createJson(request, std::nullopt, std::nullopt), request);
  EXPECT_EQ(HVJavaScriptAccessible::createJson(request, "", std::nullopt), request);
  EXPECT_EQ(HVJavaScriptAccessible::createJson(request, "s", hv::Value(7))["result"], hv::Value(7));
  // Members other than "result", such as "x", are carried over into the answer.
  EXPECT_EQ(HVJavaScriptAccessible::createJson(request, "s", std::nullopt)["x"], hv::Value(1));
  // Requests that are not objects come back as they are.
  EXPECT_EQ(HVJavaScriptAccessible::createJson(hv::Value(), "s", std::nullopt), hv::Value());
  // An array is not an object, so no "result" is added and it comes back whole.
  EXPECT_EQ(HVJavaScriptAccessible::createJson(hv::Value(hv::Array{1}), "s", std::nullopt), hv::Value(hv::Array{1}));
}

// These handlers are answered by the bridge itself or by page state, not by passing a value
// through from a service.
TEST_F(BridgeTest, NamesWithTheirOwnBridgeAnswers) {
  // One answer arrives because `callBridge` attaches the callback id cb_1_1 by default.
  std::vector<hv::Value> answers = callBridge("GetSupportedMethods", request({}));
  ASSERT_EQ(answers.size(), 1u);
  const hv::Value& list = answers[0]["responseData"]["result"];
  ASSERT_TRUE(list.isArray());
  // The count pins the full method list, so adding or removing a page method means changing 181
  // here. The list starts with GetBrowserType.
  EXPECT_EQ(list.size(), 181u);
  EXPECT_EQ(list[0]["name"], hv::Value("GetBrowserType"));

  EXPECT_EQ(callBridge("IsHalvane", request({}))[0]["responseData"]["result"], hv::Value(true));
  EXPECT_EQ(callBridge("IsSecure", request({}))[0]["responseData"]["result"], hv::Value(true));
  // A page object that was never registered with a web view reports false, unlike the registered
  // fixture page.
  EXPECT_FALSE(HVJavaScriptAccessible().isHalvane());

  // WaitAudio echoes the request data unchanged as its responseData, with no "result" added.
  const hv::Value waitRequest = request({"x"}, "WaitAudio");
  answers = callBridge("WaitAudio", waitRequest);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["responseData"], waitRequest);
  EXPECT_EQ(answers[0]["responseId"], hv::Value("cb_1_1"));

  // PlayAudio answers 0 without reaching the service's playAudio.
  EXPECT_EQ(callBridge("PlayAudio", request({5}))[0]["responseData"]["result"], hv::Value(0));
  EXPECT_TRUE(calls("playAudio").empty());

  // The first argument is stored as text (42 becomes "42"). With no argument the stored value is
  // "(null)".
  callBridge("SetResultID", request({42}));
  EXPECT_EQ(page->getResultID(), "42");
  callBridge("SetResultID", request({}));
  EXPECT_EQ(page->getResultID(), "(null)");

  // Fewer arguments than a handler reads by position: zeros and empty texts, no failure.
  callBridge("StartRecording", request({1}));
  // Only the type is given, so the three remaining positional arguments read as 0.
  EXPECT_EQ(hv::Value(calls("startRecordingUsingType").at(0)), hv::Value(hv::Array{1, 0, 0, 0}));
  callBridge("ConfigureSecurity", request({}));
  // With no arguments, the two text positions read as "" and the two numbers as 0.
  EXPECT_EQ(hv::Value(calls("configureSecurityWhitelist").at(0)), hv::Value(hv::Array{"", "", 0, 0}));
  // "last" is the page's last argument.
  callBridge("SetValue", request({"k", "x", "v"}));
  // With three arguments, the value comes from the last one, so the middle "x" is skipped.
  EXPECT_EQ(hv::Value(calls("setKeyValue").at(0)), hv::Value(hv::Array{"k", "v"}));
}

// Registrations answer nothing at the time they are made. Answers come later, when the page object
// reports an event.
TEST_F(BridgeTest, CallbackKindsAnswerOncePerEventNotAtRegistration) {
  const hv::Value registration = request({});
  // Each registration starts the error watchers again, so two registrations give two calls.
  EXPECT_TRUE(callBridge("RegisterErrorCallbacks", registration).empty());
  callBridge("RegisterErrorCallbacks", registration);
  EXPECT_EQ(calls("startErrorWatchers").size(), 2u);

  const hv::Value payload = hv::Dictionary{{"errorType", 3}, {"hotkey", "cmd-tab"}};
  // Delivery is asynchronous, so the main run loop is spun until both registrations have been
  // told. The hang guard bounds the wait, and ASSERT makes a timeout fail instead of hanging.
  page->makeRegisterErrorCallBack(payload);
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return webView.messages().size() >= 2; }, hvtest::kHangGuardSeconds));
  // Both messages go to the same callback id and carry the payload unchanged.
  for (const hv::Value& message : webView.messages()) {
    EXPECT_EQ(message["responseId"], hv::Value("cb_1_1"));
    EXPECT_EQ(message["responseData"], payload);
  }

  // The network registration answers at once with the current state, then per change.
  webView.scripts.clear();
  const hv::Value current = hv::Dictionary{{"name", "lab"}, {"is-wifi", true}};
  // The recorder's answer to startRegisterNetworkCallBack becomes the immediate answer to the
  // registration.
  HVPageServiceRecorder::shared().setAnswer("startRegisterNetworkCallBack", current);
  ASSERT_EQ(callBridge("RegisterNetworkCallback", registration).size(), 1u);
  EXPECT_EQ(webView.messages()[0]["responseData"], current);
  // A change produces a second, asynchronous message after the immediate one.
  page->makeRegisterNetworkCallback(hv::Dictionary{{"name", "other"}});
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return webView.messages().size() >= 2; }, hvtest::kHangGuardSeconds));

  // The listener and process monitoring keep their blocks with their services.
  EXPECT_TRUE(callBridge("StartAcrobatListener", request({8080})).empty());
  EXPECT_EQ(hv::Value(calls("startAcrobatListener").at(0)), hv::Value(hv::Array{8080}));
  ASSERT_TRUE(page->acrobatCallBackMethod());
  // Process monitoring likewise answers nothing and makes exactly one service call.
  EXPECT_TRUE(callBridge("MonitorProcess", request({"proc"})).empty());
  EXPECT_EQ(calls("monitorProcessWK").size(), 1u);
}

// Malformed queues, unknown handler names and stray responses.
TEST_F(BridgeTest, BadQueuesAndUnknownNamesGetTheirAnswers) {
  // Not JSON, not an array, elements that are not objects: nothing is dispatched.
  for (const char* text : {"", "{not json", "{\"handlerName\":\"GetGUID\"}", "[1,\"x\",[]]"})
    EXPECT_TRUE(flush(text).empty()) << text;
  // A queue fetch that returns no text must dispatch nothing and must not fail.
  page->wkBridge()->base().flushMessageQueue(std::nullopt, kAllowedFrame);

  // A bad element does not keep the good one behind it from its answer.
  EXPECT_EQ(flush(R"([7,{"handlerName":"GetGUID","callbackId":"cb_9"}])").size(), 1u);

  // An unknown handler: a copy of the data with the error, or nothing without a callback.
  std::vector<hv::Value> answers = callBridge("NoSuchName", hv::Dictionary{{"a", 1}});
  // For object data, the answer is a copy with "errorDetails":"jsHandlerNotFound" added.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["responseData"], (hv::Value(hv::Dictionary{{"a", 1}, {"errorDetails", "jsHandlerNotFound"}})));
  // The final `false` leaves out the callbackId, so the unknown name gets no answer at all.
  EXPECT_TRUE(callBridge("NoSuchName", hv::Dictionary{{"a", 1}}, kAllowedFrame, false).empty());
  // Non-object data comes back as it is, with no error member added.
  answers = callBridge("NoSuchName", hv::Value("plain"));
  EXPECT_EQ(answers.at(0)["responseData"], hv::Value("plain"));

  // An answer for a callback that does not exist is dropped.
  EXPECT_TRUE(flush(R"([{"responseId":"objc_cb_99","responseData":1}])").empty());
}

TEST_F(BridgeTest, TextsReachThePageUnchanged) {
  // Each of these characters (quote, backslash, single quote, CR, LF, form feed, the two Unicode
  // line separators, and a closing script tag) can break a single-quoted script literal or the
  // page if it is inserted unescaped.
  const std::string tricky = "quote \" back \\ single ' line\nreturn\rfeed\f sep\u2028para\u2029 end </script>";
  HVPageServiceRecorder::shared().setAnswer("getGUID", tricky);
  std::vector<hv::Value> answers = callBridge("GetGUID", request({}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["responseData"]["result"], hv::Value(tricky));
  // The last evaluated script is the dispatch. None of the raw line breaks may appear in it, but
  // `dispatchedText` undoes the escapes, so the result still compares equal to the original.
  const std::string& script = webView.scripts.back();
  for (const char* raw : {"\n", "\r", "\f", "\u2028", "\u2029"}) EXPECT_EQ(script.find(raw), std::string::npos);

  // A huge argument passes whole; an answer that is not UTF-8 still reaches the page as JSON.
  const std::string huge(1 << 20, 'x');
  callBridge("SetGUID", request({huge}));
  EXPECT_EQ(calls("setGUID").at(0).at(0), hv::Value(huge));
  // Only the form of the answer is checked here: it must parse as JSON with a string result. The
  // content of the converted text is not checked.
  HVPageServiceRecorder::shared().setAnswer("getGUID", std::string("bad \xff byte"));
  answers = callBridge("GetGUID", request({}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0]["responseData"]["result"].isString());
}

// The bridge is created directly on a web view that has not loaded the page script, so calls made
// before loading must wait.
TEST_F(BridgeTest, NativeCallsWaitForThePageScriptAndTakeOneAnswer) {
  pagetest::RecordedWebView fresh;
  auto bridge = WKWebViewJavascriptBridge::bridgeForWebView(&fresh);
  std::vector<hv::Value> answers;
  // Calls made before the page script loads are queued, and nothing is evaluated yet.
  bridge->callHandler("first", hv::Value(1), [&](const hv::Value& answer) { answers.push_back(answer); });
  bridge->callHandler("second");
  EXPECT_TRUE(fresh.scripts.empty());

  // Loading sends the queued calls in order. Only "first" has a response block, so only it gets a
  // callbackId, numbered objc_cb_1.
  EXPECT_TRUE(bridge->decidePolicyForNavigationAction("https://__BRIDGE_LOADED__", kAllowedFrame));
  const std::vector<hv::Value> sent = fresh.messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["handlerName"], hv::Value("first"));
  EXPECT_EQ(sent[0]["callbackId"], hv::Value("objc_cb_1"));
  EXPECT_EQ(sent[1]["handlerName"], hv::Value("second"));
  EXPECT_FALSE(sent[1].asDictionary()->contains("callbackId"));

  // The web view returns this text as the result of the queue fetch. Two answers share one id: the
  // callback is removed after the first, so "again" is dropped.
  fresh.queue = R"([{"responseId":"objc_cb_1","responseData":"ok"},{"responseId":"objc_cb_1","responseData":"again"}])";
  // The queue URL is recognised by its host prefix, here under a custom scheme.
  EXPECT_TRUE(bridge->decidePolicyForNavigationAction("wvjbscheme://__wvjb_queue_message__.exam.test", kAllowedFrame));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], hv::Value("ok"));
  // No response callback stays pending after its answer.
  EXPECT_EQ(bridge->base().pendingResponseCallbacks(), 0u);
}

// Registering under an existing name replaces the service-backed GetGUID handler, so the service
// is never reached.
TEST_F(BridgeTest, AHandlerRegisteredAgainReplacesTheEarlierOne) {
  page->wkBridge()->registerHandler("GetGUID", [](const hv::Value&, HVBridgeResponse respond) { respond("second"); });
  const std::vector<hv::Value> answers = callBridge("GetGUID", request({}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["responseData"], hv::Value("second"));
  EXPECT_TRUE(calls("getGUID").empty());
}

// The queue URL matches whatever the scheme and letter case. The loaded URL matches only over
// https with that exact host; over http, or as a path, it does not match. The navigation decision
// is taken by the bridge when either one matches.
TEST_F(BridgeTest, OnlyReservedUrlsAreTakenByTheBridge) {
  struct Case {
    const char* url;
    bool queue, loaded;
  };
  const Case cases[] = {
      {"https://__wvjb_queue_message__.exam.test", true, false},
      {"WVJBSCHEME://__WVJB_QUEUE_MESSAGE__/", true, false},
      {"https://__bridge_loaded__", false, true},
      {"http://__bridge_loaded__", false, false},
      {"https://exam.test/__bridge_loaded__", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebViewJavascriptBridgeBase::isQueueMessageURL(c.url), c.queue) << c.url;
    EXPECT_EQ(WebViewJavascriptBridgeBase::isBridgeLoadedURL(c.url), c.loaded) << c.url;
    EXPECT_EQ(page->wkBridge()->decidePolicyForNavigationAction(c.url, kAllowedFrame), c.queue || c.loaded) << c.url;
  }
}

}  // namespace

namespace {

// The view is declared outside the inner scope, so it outlives the page. A kept answer block must
// become a no-op once the page object is destroyed.
TEST(BridgeLifetimeTest, KeptAnswerBlocksOutliveThePageObjectSafely) {
  pagetest::RecordedWebView view;
  HVBridgeResponse kept;
  {
    auto page = std::make_shared<HVJavaScriptAccessible>();
    // The domain check accepts every frame, so the message below is dispatched.
    page->setDomainManager([](const std::string&) { return true; });
    page->registerWithWebView(&view);
    page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", pagetest::kAllowedFrame);
    const hv::Dictionary message{{"handlerName", "StartAcrobatListener"},
                                 {"data", hv::Value::fromJSON(R"({"params":[{"0":8080}]})").value()},
                                 {"callbackId", "cb_3"}};
    // The message is built by hand in the page's numbered-params form, because this test has no
    // fixture helpers.
    page->wkBridge()->base().flushMessageQueue(hv::Value(hv::Array{hv::Value(message)}).toJSON(),
                                               pagetest::kAllowedFrame);
    kept = page->acrobatCallBackMethod();
    ASSERT_TRUE(kept);
    // While the page object exists, the kept block dispatches one message.
    kept(hv::Value("while alive"));
    ASSERT_EQ(view.messages().size(), 1u);
  }
  // The list is cleared so the next check sees only scripts evaluated after destruction.
  view.scripts.clear();
  kept(hv::Value("after the page object is gone"));
  EXPECT_TRUE(view.scripts.empty());
  // There is no fixture TearDown here, so the shared recorder is cleared by hand.
  HVPageServiceRecorder::shared().clear();
}

}  // namespace
