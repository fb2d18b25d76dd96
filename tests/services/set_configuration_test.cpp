// The page's SetConfiguration rebuilds the settings with the configuration fetched off the
// main loop: the loop runs while the service holds its answer, the old settings stay in
// force until the new ones are in place, the page's call answers then (so the page's later
// calls run on the new settings), and of two overlapping calls the last one's settings win.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data_file_doubles.h"
#include "hv/run_loop.h"
#include "recorded_bridge_view.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPromptCommandBridge.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services_fixture.h"
#include "support/later_answer.h"
#include "support/loopback_http_server.h"
#include "support/wait_bounds.h"

namespace servicestest {
namespace {

constexpr const char* kFrame = "https://exam.allowed.test/page";

// The service client, counting the configuration answers it has handed on to the settings.
class CountingService : public HVServiceInterface {
 public:
  std::shared_ptr<int> handedOn = std::make_shared<int>(0);
  void getConfigurationInBackground(ConfigurationAnswer done) override {
    HVServiceInterface::getConfigurationInBackground(
        [count = handedOn, done = std::move(done)](std::optional<hv::Dictionary> configuration) {
          done(std::move(configuration));
          ++*count;
        });
  }
};

class SetConfiguration : public ServicesFixture {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  std::shared_ptr<int> handedOn;

  // A launch identity and a configuration service (the fake) in the bundle's settings; the
  // store in force is built from them, with the configuration `first`.
  void SetUp() override {
    ServicesFixture::SetUp();
    auto service = std::make_unique<CountingService>();
    handedOn = service->handedOn;
    HVServiceInterface::setSharedInstance(std::move(service));
    HVPageServices wired = page->services();
    wired.data = std::make_shared<HVPagePrintingDataServices>(unwatchedDataFileHost(), HVPageSession::current());
    page->setServices(wired);
    page->setDomainManager([](const std::string& url) { return url == kFrame; });
    // The service counts as reachable at once: the network check has a bound of its own,
    // which a busy machine overruns, and these cases are about the configuration's fetch.
    HVSettingsHost reachable;
    reachable.isInternetActive = [] { return true; };
    reachable.checkInternetAvailability = [](const std::string&) {};
    HVSettings::setHost(reachable);
    ASSERT_TRUE(
        hv::files::setXattr(bundle, "com.apple.application-instance", hv::Data{'P', '-', 'E', '-', 'I', '-', 'C'})
            .ok());
    fake->setConfiguration(configuration("https://exam.test/first"));
    useSettings({{"RemoteConfigURL", fake->configurationUrl()}, {"hashSalt", "salt"}});
    ASSERT_EQ(HVSettings::settings().homePage(), "https://exam.test/first");
  }

  void TearDown() override {
    HVSettings::setHost({});
    ServicesFixture::TearDown();
  }

  static hv::Dictionary configuration(const std::string& homePage) { return hv::Dictionary{{"HomePage", homePage}}; }

  // The loop runs: a timer of it fires, and a task posted to it runs.
  static bool loopRuns() {
    bool fired = false, ran = false;
    auto timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { fired = true; });
    hv::RunLoop::main().post([&] { ran = true; });
    return hv::RunLoop::main().runUntil([&] { return fired && ran; }, hvtest::kHangGuardSeconds);
  }

  // The page's SetConfiguration by prompt, from the loop, as the page calls it.
  void setConfigurationByPrompt(const std::string& program,
                                const hvtest::LaterAnswer<std::optional<std::string>>& answer) {
    hvtest::runOnTheMainLoop([&] {
      EXPECT_TRUE(HVPromptCommandBridge::answer(*page, {"external:SetConfiguration", program + "$$", kFrame},
                                                answer.handler()));
    });
  }

  // Runs the loop until the settings have been handed `count` configuration answers.
  void answersHandedOn(int count) {
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return *handedOn >= count; }, hvtest::kHangGuardSeconds));
  }
};

// While the service holds the configuration back, the loop runs and the old settings stay in
// force; the page's call answers once the new settings, with the page's program, are in place.
TEST_F(SetConfiguration, TheLoopRunsWhileTheServiceHoldsItsAnswer) {
  auto gate = std::make_shared<hvtest::HoldBack>();
  fake->holdConfigurations({gate});
  fake->setConfiguration(configuration("https://exam.test/second"));
  hvtest::LaterAnswer<std::optional<std::string>> answer;
  setConfigurationByPrompt("PRG9", answer);
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_FALSE(answer.given());
  EXPECT_EQ(HVSettings::settings().homePage(), "https://exam.test/first") << "the old settings stay in force";

  gate->open();
  EXPECT_EQ(answer.await(), "");
  EXPECT_EQ(HVSettings::settings().homePage(), "https://exam.test/second");
  EXPECT_EQ(HVSettings::settings().programID().description(), "PRG9");
  EXPECT_EQ(fake->requestsTo(hvtest::FakeProviderService::kConfigurationPath).size(), 2u);
}

// On the bridge the page's calls after SetConfiguration wait for its settings: the institution
// the page sets next lands in the new settings, not in the old ones they replace.
TEST_F(SetConfiguration, ThePagesLaterCallsRunOnTheNewSettings) {
  RecordedBridgeView view;
  page->registerWithWebView(&view);
  page->wkBridge()->decidePolicyForNavigationAction("https://__bridge_loaded__", kFrame);
  auto gate = std::make_shared<hvtest::HoldBack>();
  fake->holdConfigurations({gate});
  fake->setConfiguration(configuration("https://exam.test/second"));
  auto message = [](const char* handler, const char* id, const hv::Array& params) {
    hv::Dictionary numbered;
    for (size_t i = 0; i < params.size(); ++i) numbered.set(std::to_string(i), params[i]);
    hv::Dictionary m{{"handlerName", handler}, {"data", hv::Dictionary{{"params", hv::Array{hv::Value(numbered)}}}}};
    if (id) m.set("callbackId", id);
    return hv::Value(m);
  };
  const hv::Value queue(hv::Array{message("SetConfiguration", nullptr, {"PRG9", ""}),
                                  message("SetInstitution", "cb_2", {"INST42"}), message("GetProgramID", "cb_3", {})});
  hvtest::runOnTheMainLoop([&] { page->wkBridge()->base().flushMessageQueue(queue.toJSON(), kFrame); });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_TRUE(view.answeredIds().empty());
  EXPECT_EQ(HVSettings::settings().institution().description(), "I") << "a call behind SetConfiguration ran";

  gate->open();
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return view.answeredIds().size() == 2; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(view.answeredIds(), (std::vector<std::string>{"cb_2", "cb_3"}));
  EXPECT_NE(view.scripts.back().find("PRG9"), std::string::npos) << view.scripts.back();
  EXPECT_EQ(HVSettings::settings().homePage(), "https://exam.test/second");
  EXPECT_EQ(HVSettings::settings().institution().description(), "INST42");
}

// Two calls whose fetches overlap: whichever answer comes first, the later call's settings go
// in, and both calls answer only once they are in place.
TEST_F(SetConfiguration, OfTwoOverlappingCallsTheLastOneWins) {
  for (const bool laterAnswersFirst : {true, false}) {
    SCOPED_TRACE(laterAnswersFirst ? "the later call's answer comes first" : "the earlier call's answer comes first");
    useSettings({{"RemoteConfigURL", fake->configurationUrl()}, {"hashSalt", "salt"}});
    *handedOn = 0;
    auto earlierGate = std::make_shared<hvtest::HoldBack>();
    auto laterGate = std::make_shared<hvtest::HoldBack>();
    fake->holdConfigurations({earlierGate, laterGate});
    fake->setConfiguration(configuration("https://exam.test/earlier"));
    hvtest::LaterAnswer<std::optional<std::string>> earlier, later;
    setConfigurationByPrompt("PRG7", earlier);
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return earlierGate->reached(); }, hvtest::kHangGuardSeconds));
    fake->setConfiguration(configuration("https://exam.test/later"));
    setConfigurationByPrompt("PRG8", later);
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return laterGate->reached(); }, hvtest::kHangGuardSeconds));

    (laterAnswersFirst ? laterGate : earlierGate)->open();
    answersHandedOn(1);
    EXPECT_EQ(earlier.given(), laterAnswersFirst) << "the earlier call answers with the later one's settings";
    EXPECT_EQ(later.given(), laterAnswersFirst);
    EXPECT_EQ(HVSettings::settings().homePage(),
              laterAnswersFirst ? "https://exam.test/later" : "https://exam.test/first");
    (laterAnswersFirst ? earlierGate : laterGate)->open();
    answersHandedOn(2);
    EXPECT_EQ(earlier.await(), "");
    EXPECT_EQ(later.await(), "");
    EXPECT_EQ(HVSettings::settings().homePage(), "https://exam.test/later");
    EXPECT_EQ(HVSettings::settings().programID().description(), "PRG8");
    fake->setConfiguration(configuration("https://exam.test/first"));
  }
}

}  // namespace
}  // namespace servicestest
