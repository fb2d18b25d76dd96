// Page calls that wait for the network (the legacy page's requests, the firewall check, the
// messages) leave the main loop running: each is called from the loop, returns before its
// peer answers, and answers the page from the loop once its request has ended, on each path
// it exists on (legacy window object, bridge, prompt). An answer that comes after the page's
// view is gone goes nowhere; the bridge answers in the order the page called.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_file_doubles.h"
#include "hv/legacy_web_view.h"
#include "hv/run_loop.h"
#include "hv/sim/web_engine_driver.h"
#include "recorded_bridge_view.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPageWebViewAttachment.h"
#include "scripting/HVPromptCommandBridge.h"
#include "services/HVPageMediaCalls.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "services_fixture.h"
#include "support/later_answer.h"
#include "support/loopback_http_server.h"
#include "support/silent_peer.h"
#include "support/wait_bounds.h"

namespace servicestest {
namespace {

constexpr const char* kFrame = "https://exam.allowed.test/page";

class PageNetworkCalls : public ServicesFixture {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  std::shared_ptr<HVSystemPageServices> system;

  void SetUp() override {
    ServicesFixture::SetUp();
    system = std::make_shared<HVSystemPageServices>(HVPageSession::current());
    HVPageServices wired = page->services();
    wired.data = std::make_shared<HVPagePrintingDataServices>(unwatchedDataFileHost(), HVPageSession::current());
    wired.system = system;
    page->setServices(wired);
    page->setDomainManager([](const std::string& url) { return url == kFrame; });
  }

  // The loop runs: a timer of it fires, and a task posted to it runs.
  static bool loopRuns() {
    bool fired = false, ran = false;
    auto timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { fired = true; });
    hv::RunLoop::main().post([&] { ran = true; });
    return hv::RunLoop::main().runUntil([&] { return fired && ran; }, hvtest::kHangGuardSeconds);
  }

  // A peer whose answers send their headers and then wait at `gate` for the body.
  static std::unique_ptr<hvtest::LoopbackHttpServer> gatedPeer(const std::shared_ptr<hvtest::HoldBack>& gate) {
    return std::make_unique<hvtest::LoopbackHttpServer>([gate](const hvtest::RecordedRequest& request) {
      hvtest::LoopbackResponse response = hvtest::LoopbackResponse::text(200, "echo:" + request.body);
      response.holdBack = gate;
      return response;
    });
  }
};

// The legacy page's requests through its window object, as the page side calls them: the
// page's call waits while the loop runs, and gets the reply once the peer sends it.
TEST_F(PageNetworkCalls, LegacyRequestsAnswerThePageOnceThePeerAnswers) {
  hv::LegacyWebView view(hv::Rect{});
  auto object = HVLegacyPageObject::attach(page, view);
  hv::sim::WebEngineDriver driver(view.engine());
  const hv::FrameInfo frame{true, kFrame, ""};
  struct Case {
    const char* method;
    hv::Array arguments;
    std::string reply;
  } cases[] = {{"requestPost", {"", "{\"a\":1}"}, R"({"value":"echo:{\"a\":1}"})"},
               {"RequestGet", {"", "q"}, R"({"value":"echo:q"})"},
               {"requestPostWithoutData", {""}, R"({"value":null})"}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto gate = std::make_shared<hvtest::HoldBack>();
    auto peer = gatedPeer(gate);
    c.arguments[0] = peer->url("/request");
    std::shared_ptr<const std::optional<std::optional<std::string>>> answer;
    hvtest::runOnTheMainLoop([&] {
      answer = driver.promptAnsweredLater(hv::LegacyWebView::scriptObjectCallPrompt("external", c.method, c.arguments),
                                          "", frame);
    });
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
    EXPECT_TRUE(loopRuns());
    EXPECT_FALSE(answer->has_value()) << "answered before the peer sent its reply";
    gate->open();
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return answer->has_value(); }, hvtest::kHangGuardSeconds));
    EXPECT_EQ(**answer, c.reply);
  }
}

// A view that goes while its page waits: the later answer goes nowhere, and the engine's
// dropped call is not answered.
TEST_F(PageNetworkCalls, LegacyRequestAnsweredAfterItsViewWentGoesNowhere) {
  auto view = std::make_unique<hv::LegacyWebView>(hv::Rect{});
  HVLegacyPageObject::attach(page, *view);
  auto gate = std::make_shared<hvtest::HoldBack>();
  auto peer = gatedPeer(gate);
  std::shared_ptr<const std::optional<std::optional<std::string>>> answer;
  {
    hv::sim::WebEngineDriver driver(view->engine());
    answer = driver.promptAnsweredLater(
        hv::LegacyWebView::scriptObjectCallPrompt("external", "requestPost", {peer->url("/x"), "x"}), "",
        hv::FrameInfo{true, kFrame, ""});
  }
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  view.reset();
  page.reset();
  const size_t before = peer->requestCount();
  gate->open();
  // The reply has come back once a second request behind it is answered on the loop.
  hvtest::LaterAnswer<int64_t> after;
  system->checkFirewallUsingURL(peer->url("/after"), after.handler());
  EXPECT_EQ(after.await(), 0);
  EXPECT_EQ(peer->requestCount(), before + 1);
  EXPECT_FALSE(answer->has_value());
}

// The firewall check and the messages on the prompt path: prompt() waits while the loop runs.
TEST_F(PageNetworkCalls, PromptCommandsAnswerOnceTheirRequestEnded) {
  auto gate = std::make_shared<hvtest::HoldBack>();
  auto peer = gatedPeer(gate);
  hvtest::LaterAnswer<std::optional<std::string>> firewall;
  hvtest::runOnTheMainLoop([&] {
    EXPECT_TRUE(HVPromptCommandBridge::answer(*page, {"external:CheckFirewall", peer->url("/firewall"), kFrame},
                                              firewall.handler()));
  });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_FALSE(firewall.given());
  gate->open();
  EXPECT_EQ(firewall.await(), "0");

  // The messages from a service that takes the request in and never answers: the loop runs
  // while it waits; its end (the peer gone) leaves the messages empty and answers null.
  auto service = std::make_unique<hvtest::SilentPeer>();
  HVServiceInterface::sharedInstance().setConfigURL(service->url() + "/Mac/GetConfiguration.aspx");
  HVServiceInterface::sharedInstance().setRequestTimeout(hvtest::kHangGuardSeconds / 4);
  useSettings({{"DisplayMessages", hv::Dictionary{{"A", "a"}}}});
  hvtest::LaterAnswer<std::optional<std::string>> messages;
  hvtest::runOnTheMainLoop([&] {
    EXPECT_TRUE(HVPromptCommandBridge::answer(*page, {"external:GetMessages", "", kFrame}, messages.handler()));
  });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return service->takeConnection() >= 0; }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_FALSE(messages.given());
  service.reset();
  EXPECT_EQ(messages.await(), std::nullopt);
  EXPECT_EQ(HVSettings::settings().displayMessages(), hv::Value(hv::Dictionary()));
}

// A PDF the page has downloaded and kept: kept once the peer sent it, while the loop ran.
TEST_F(PageNetworkCalls, DownloadAndPrintKeepsThePdfOnceThePeerSentIt) {
  HVPageServices wired = page->services();
  wired.media = std::make_shared<HVPageMediaCalls>();
  page->setServices(wired);
  auto gate = std::make_shared<hvtest::HoldBack>();
  auto peer = gatedPeer(gate);
  const std::string copy = (dir / "kept/copy.pdf").string();
  hvtest::LaterAnswer<std::optional<std::string>> answer;
  hvtest::runOnTheMainLoop([&] {
    EXPECT_TRUE(HVPromptCommandBridge::answer(
        *page, {"external:DownloadAndPrintPDF", peer->url("/exam.pdf") + "$$" + copy + "$$", kFrame},
        answer.handler()));
  });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_FALSE(answer.given());
  gate->open();
  EXPECT_EQ(answer.await(), "0");
  EXPECT_EQ(readText(copy), "echo:");
}

// On the bridge a call that answers later holds the page's calls behind it until it has
// answered: they run, and answer, in the order the page called, as calls answered in their
// turn would. Here the messages fetched behind the firewall check are asked for only once
// the check has answered, and read after them.
TEST_F(PageNetworkCalls, BridgeAnswersInThePagesOrder) {
  RecordedBridgeView view;
  page->registerWithWebView(&view);
  page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kFrame);
  auto gate = std::make_shared<hvtest::HoldBack>();
  auto peer = gatedPeer(gate);
  hv::Dictionary configuration{{"DisplayMessages", hv::Dictionary{{"Greeting", "Hello"}}}};
  fake->setConfiguration(configuration);
  HVServiceInterface::sharedInstance().setConfigURL(fake->configurationUrl());
  HVServiceInterface::sharedInstance().setSalt("salt");  // the fake's configuration hash
  auto message = [](const char* handler, const char* id, const hv::Array& params) {
    hv::Dictionary numbered;
    for (size_t i = 0; i < params.size(); ++i) numbered.set(std::to_string(i), params[i]);
    return hv::Value(hv::Dictionary{{"handlerName", handler},
                                    {"callbackId", id},
                                    {"data", hv::Dictionary{{"params", hv::Array{hv::Value(numbered)}}}}});
  };
  const hv::Value queue(hv::Array{message("CheckFirewall", "cb_1", {peer->url("/firewall")}),
                                  message("GetMessages", "cb_2", {}), message("GetLanguageCode", "cb_3", {})});
  hvtest::runOnTheMainLoop([&] { page->wkBridge()->base().flushMessageQueue(queue.toJSON(), kFrame); });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_TRUE(view.answeredIds().empty());
  EXPECT_TRUE(fake->requestsTo("/Mac/GetConfiguration.aspx").empty()) << "a call ran before the one ahead answered";

  gate->open();
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return view.answeredIds().size() == 3; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(view.answeredIds(), (std::vector<std::string>{"cb_1", "cb_2", "cb_3"}));
  EXPECT_EQ(HVSettings::settings().displayMessages().description(),
            hv::Value(configuration.get("DisplayMessages")).description());
}

// A page object that goes while a bridge call of it waits: the held calls are dropped, and
// the later answer is harmless.
TEST_F(PageNetworkCalls, BridgeCallsOfAPageObjectThatWentAreDropped) {
  RecordedBridgeView view;
  page->registerWithWebView(&view);
  page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kFrame);
  auto gate = std::make_shared<hvtest::HoldBack>();
  auto peer = gatedPeer(gate);
  const std::string queue = R"([{"handlerName":"CheckFirewall","callbackId":"cb_1","data":{"params":[{"0":")" +
                            peer->url("/firewall") +
                            R"("}]}},{"handlerName":"GetLanguageCode","callbackId":"cb_2","data":{}}])";
  page->wkBridge()->base().flushMessageQueue(queue, kFrame);
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  page.reset();
  gate->open();
  // The answer has come back once a later request to the same peer is answered on the loop.
  hvtest::LaterAnswer<int64_t> after;
  system->checkFirewallUsingURL(peer->url("/after"), after.handler());
  EXPECT_EQ(after.await(), 0);
  EXPECT_TRUE(view.answeredIds().empty());
}

// The view commits a new page while a bridge call of the old one waits: the new page's calls
// answer at once, and the old page's held calls and late answer go nowhere.
TEST_F(PageNetworkCalls, ANewPageWaitsForNoneOfTheOldPagesBridgeCalls) {
  RecordedBridgeView view;
  page->registerWithWebView(&view);
  page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kFrame);
  auto gate = std::make_shared<hvtest::HoldBack>();
  auto peer = gatedPeer(gate);
  const std::string oldPage = R"([{"handlerName":"CheckFirewall","callbackId":"cb_1","data":{"params":[{"0":")" +
                              peer->url("/firewall") +
                              R"("}]}},{"handlerName":"GetLanguageCode","callbackId":"cb_2","data":{}}])";
  page->wkBridge()->base().flushMessageQueue(oldPage, kFrame);
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));

  page->bridgePageReplaced();
  page->wkBridge()->base().flushMessageQueue(R"([{"handlerName":"GetLanguageCode","callbackId":"cb_3","data":{}}])",
                                             kFrame);
  EXPECT_EQ(view.answeredIds(), (std::vector<std::string>{"cb_3"})) << "the new page waited for the old one's call";

  gate->open();
  // The old answer has come back once a later request to the same peer is answered on the loop.
  hvtest::LaterAnswer<int64_t> after;
  system->checkFirewallUsingURL(peer->url("/after"), after.handler());
  EXPECT_EQ(after.await(), 0);
  EXPECT_EQ(view.answeredIds(), (std::vector<std::string>{"cb_3"}));
}

}  // namespace
}  // namespace servicestest
