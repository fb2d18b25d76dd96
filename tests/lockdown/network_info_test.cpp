#include <gtest/gtest.h>

#include <atomic>

#include "app/HVServiceWiring.h"
#include "core/HVPage.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/host_info.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "lockdown/DockManager.h"
#include "lockdown/LidCloseDetection.h"
#include "lockdown/NetworkInfo.h"
#include "lockdown/process_manager_fixture.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageServices.h"
#include "support/later_answer.h"
#include "support/lockdown_stand_ins.h"
#include "support/page_service_stand_ins.h"
#include "support/wait_bounds.h"

namespace lockdowntest {
namespace {

TEST(NetworkInfoTest, SignalLevelsBecomePercentages) {
  struct Case {
    int dbm;
    int percent;
  };
  // The ends clamp: -90 and below give 0, -30 and above give 100. Values between fit (dbm + 90) *
  // 100 / 60 cut to an integer, for example -89 gives 1.67, so 1, and -31 gives 98.3, so 98.
  for (const Case& c : {Case{-90, 0}, Case{-89, 1}, Case{-60, 50}, Case{-31, 98}, Case{-30, 100}, Case{-29, 100},
                        Case{0, 100}, Case{-120, 0}})
    EXPECT_EQ(NetworkInfo::signalStrengthForDbm(c.dbm), c.percent) << c.dbm;
}

TEST(NetworkInfoTest, WirelessLevelsAreReadFromTheKernelsTable) {
  const char* table =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
      "wlp2s0: 0000   54.  -56.  -256        0      0      0      0     12        0\n";
  // The level column reads "-56." with a trailing dot, and that parses as -56.
  EXPECT_EQ(hv::HostInfo::parseWirelessSignalDbm(table, "wlp2s0"), -56);
  // A prefix of an interface name does not match it.
  EXPECT_EQ(hv::HostInfo::parseWirelessSignalDbm(table, "wlp2"), std::nullopt);
  EXPECT_EQ(hv::HostInfo::parseWirelessSignalDbm("garbage", "wlp2s0"), std::nullopt);
}

// A page that keeps what its network callbacks were handed.
struct RecordingPage : HVPage {
  std::vector<hv::Value> networks;
  std::string getResultID() const override { return "0"; }
  std::string exitDescriptionForCode(int32_t) override { return {}; }
  void makeRegisterExitCallbacks(const hv::Value&) override {}
  // Only the network callback is kept; the other overrides answer nothing.
  void makeRegisterNetworkCallback(const hv::Value& network) override { networks.push_back(network); }
  void setSessionProperties(const std::string&) override {}
};

using NetworkInfoServiceTest = ProcessManagerFixture;

TEST_F(NetworkInfoServiceTest, TheServiceCheckAndTheChangeNotices) {
  NetworkInfo info;
  EXPECT_FALSE(info.isInternetAvailable());
  // Nothing listens on port 1, so the check fails and the flag stays false.
  info.checkInternetAvailability("127.0.0.1:1");  // nothing listens there
  EXPECT_FALSE(info.isInternetAvailable());
  info.checkInternetAvailability(fakeHost());
  EXPECT_TRUE(info.isInternetAvailable());

  auto page = std::make_shared<RecordingPage>();
  HVPage::setCurrent(page);
  std::vector<std::string> notices;
  // An observer with an empty name and a null object receives every notice, so it filters to the
  // three network ones.
  auto id = hv::NotificationCenter::defaultCenter().addObserver("", nullptr, [&](const hv::Notification& n) {
    if (n.name == "NetworkTypeChanged" || n.name == "NetworkNameChanged" || n.name == "InternetAvailabilityChanged")
      notices.push_back(n.name);
  });
  // The first registration hands back the facts directly and does not call the page, as the check
  // below it shows.
  hv::Dictionary first = info.startRegisterNetworkCallBack();
  EXPECT_TRUE(first.contains("name"));
  EXPECT_EQ(first.get("internet-available"), hv::Value(true));
  // A wired connection reports full signal.
  if (first.get("is-wifi") == hv::Value(false)) {
    EXPECT_EQ(first.get("signal-strength"), hv::Value(100));
  }
  EXPECT_TRUE(page->networks.empty());

  // The first change notice tells of the internet flag; a second without change is quiet.
  info.handleNetworkChange();
  EXPECT_EQ(notices,
            (std::vector<std::string>{"NetworkTypeChanged", "NetworkNameChanged", "InternetAvailabilityChanged"}));
  EXPECT_EQ(page->networks.size(), 1u);
  // The second call finds nothing changed, so it sends no notice and makes no page callback.
  info.handleNetworkChange();
  EXPECT_EQ(notices.size(), 3u);
  EXPECT_EQ(page->networks.size(), 1u);

  // The observer and the current page are global, so they are removed before the next test.
  hv::NotificationCenter::defaultCenter().removeObserver(id);
  HVPage::setCurrent(nullptr);
}

// The Wi-Fi name is asked off the main loop: the call answers "Wi-Fi" at once and the loop
// goes on while the tool runs; its answer is the name from then on, asked once.
TEST_F(NetworkInfoServiceTest, TheWifiNameIsAskedOffTheMainLoop) {
  // The tool runs on a thread of its own, in real time.
  hv::ScopedClock realTime(std::make_shared<hv::RealClock>());
  // Atomics, because the simulated tool runs on a thread of its own.
  std::atomic<bool> released{false};
  std::atomic<int> asked{0};
  hv::CommandRunner::shared().registerSimulated("iwgetid", [&](const hv::SimulatedInvocation&) {
    ++asked;
    // Blocks the tool until released, keeping its answer pending while the loop is checked.
    hvtest::pollUntil([&] { return released.load(); });
    hv::CommandResult result;
    result.standardOutput = "ExamNet\n";
    return result;
  });
  NetworkInfo info;
  std::string first;
  hvtest::runOnTheMainLoop([&] { first = info.getWifiSssid(); });
  EXPECT_EQ(first, "Wi-Fi");
  // Waits until the tool has actually been started before checking that the loop is free.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return asked.load() == 1; }, hvtest::kHangGuardSeconds));
  bool fired = false;
  // A timer with no delay fires only if the main loop keeps turning while the tool is blocked.
  auto timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { fired = true; });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return fired; }, hvtest::kHangGuardSeconds));
  // While the tool is pending, the placeholder stays, and no second request is made.
  EXPECT_EQ(info.getWifiSssid(), "Wi-Fi");
  released = true;
  EXPECT_TRUE(
      hv::RunLoop::main().runUntil([&] { return info.getWifiSssid() == "ExamNet"; }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(asked.load(), 1);
  // Unregistered so that later tests get the default tool.
  hv::CommandRunner::shared().unregisterSimulated("iwgetid");
}

// The page's registration as the program wires it answers from the network facts at once.
TEST_F(NetworkInfoServiceTest, ThePageRegistrationAnswersTheNetworkFacts) {
  // Reset so that no facts from an earlier test stay in the shared instance.
  NetworkInfo::resetSharedInstance();
  NetworkInfo::sharedInstance().checkInternetAvailability(fakeHost());
  HVInstallLockdownWatchers();
  auto js = std::make_shared<HVJavaScriptAccessible>();
  std::vector<hv::Value> answers;
  // The callback runs once, during registration itself, so the answer is already there on return.
  js->registerNetworkCallBack([&](const hv::Value& answer) { answers.push_back(answer); });
  ASSERT_EQ(answers.size(), 1u);
  const hv::Value& network = answers[0];
  EXPECT_EQ(network["internet-available"], hv::Value(true));
  EXPECT_TRUE(network["name"].stringValue().has_value());
  EXPECT_TRUE(network["is-wifi"].isBool());
  EXPECT_TRUE(network["signal-strength"].isInt());
  HVPageEventSources::setShared(std::make_shared<HVStandInEventSources>());
  HVInstallLockdownStandIns();
  NetworkInfo::resetSharedInstance();
}

}  // namespace
}  // namespace lockdowntest
