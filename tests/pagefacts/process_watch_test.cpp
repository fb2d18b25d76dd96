/*
 * Tests HVProcessWatchServices, which checks a process by identifier and name on a repeating timer
 * and acts on a code once the process is gone. With code "3" it calls the page back with the code
 * as the result. Codes "1" and "2" end the run through the page, and other codes just drop the
 * watch. The fixture sets the check interval to 2 seconds, installs a RecordingPage so that ending
 * steps are recorded rather than carried out, and uses a VirtualClock so runFor advances time
 * without waiting. TearDown destroys the watches before it restores the clock, the page and the
 * settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_fixture.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "lockdown/NBProcessInfo.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageWindow.h"
#include "services/HVProcessWatchServices.h"
#include "support/application_family_under_test.h"
#include "support/child_process.h"
#include "support/wait_bounds.h"

namespace {

// Records the steps of ending the test instead of ending it.
struct RecordingPage : HVJavaScriptAccessible {
  // The ending steps, in the order the service called them.
  std::vector<std::string> steps;
  // Puts the code into the description, so the exit-callbacks step shows which code reached it.
  std::string exitDescriptionForCode(int32_t code) override { return "{\"code\":" + std::to_string(code) + "}"; }
  void makeRegisterExitCallbacks(const hv::Value& description) override {
    steps.push_back("exit callbacks " + description.toJSON());
  }
  void closeBrowserWithExitCode(int32_t code) override { steps.push_back("close " + std::to_string(code)); }
};

// Builds the bridge argument: a "params" array holding one dictionary whose keys "0", "1" and "2"
// carry the identifier, the name and the code.
hv::Value bridgeRequest(const std::string& pid, const std::string& name, const std::string& code) {
  return hv::Value(hv::Dictionary{{"params", hv::Array{hv::Dictionary{{"0", pid}, {"1", name}, {"2", code}}}}});
}

class ProcessWatchTest : public settingstest::SettingsFixture {
 protected:
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<hv::Clock> realClock = hv::Clock::sharedPtr();
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::unique_ptr<HVProcessWatchServices> watches = std::make_unique<HVProcessWatchUnderTest>();

  void SetUp() override {
    SettingsFixture::SetUp();
    // Two-second ticks: runFor(2.5) stays before the tick that acts, and runFor(9) covers several
    // ticks.
    useRemoteSettings({{"BlacklistAndNonWhitelistIntervalCheck", 2.0}});
    HVJavaScriptAccessible::setJSAccessible(page);
    hv::Clock::setShared(clock);
  }
  void TearDown() override {
    // Goes first: a check that is still under way must finish while the clock, page and settings
    // it reads are still installed.
    watches.reset();
    hv::Clock::setShared(realClock);
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    SettingsFixture::TearDown();
  }
  // Runs the main loop for `seconds` of virtual time.
  void runFor(double seconds) { hv::RunLoop::main().runFor(seconds); }
  // Gives the child up to 5 seconds to show up under the name "sleep" before returning it.
  std::unique_ptr<hvtest::ChildProcess> sleeper() {
    auto child = hvtest::ChildProcess::start("/bin/sleep", {"infinity"});
    // Wait until the child runs `sleep` rather than the forked test program.
    hv::RunLoop::main().runUntil(
        [&] { return HVProcessWatchServices::checkForRunningProcess(std::to_string(child->pid()), "sleep"); }, 5);
    return child;
  }
};

TEST_F(ProcessWatchTest, IntervalIsTheSettingKeptWithinOneTo999Seconds) {
  struct Case {
    hv::Value setting;
    double seconds;
  } cases[] = {{hv::Value(0.2), 1.0}, {hv::Value(5000.0), 999.0}, {hv::Value(), 5.0}, {hv::Value(3.5), 3.5}};
  for (const Case& c : cases) {
    hv::Dictionary settings;
    // A null case leaves the key out altogether, so the default applies.
    if (!c.setting.isNull()) settings.set("BlacklistAndNonWhitelistIntervalCheck", c.setting);
    useRemoteSettings(settings);
    EXPECT_EQ(HVProcessWatchServices::checkInterval(), c.seconds) << c.setting.description();
  }
}

TEST_F(ProcessWatchTest, RunningCheckNeedsTheIdentifierAndTheName) {
  auto child = sleeper();
  const std::string pid = std::to_string(child->pid());
  EXPECT_TRUE(HVProcessWatchServices::checkForRunningProcess(pid, "sleep"));
  // The identifier must be exactly the pid: text, a suffix, an empty string and a negative number
  // are all refused.
  for (const std::string& id : {std::string("x"), pid + "x", std::string(""), std::string("-1")})
    EXPECT_FALSE(HVProcessWatchServices::checkForRunningProcess(id, "sleep")) << id;
  // The name comparison is case-sensitive.
  EXPECT_FALSE(HVProcessWatchServices::checkForRunningProcess(pid, "Sleep"));
  // Killed and reaped, so the pid no longer names a running `sleep`.
  child->kill(SIGKILL);
  ASSERT_TRUE(child->waitForExit(hvtest::kHangGuardSeconds));
  EXPECT_FALSE(HVProcessWatchServices::checkForRunningProcess(pid, "sleep"));
}

TEST_F(ProcessWatchTest, CodeThreeCallsThePageBackOnceWhenTheProcessStops) {
  auto child = sleeper();
  std::vector<hv::Value> answers;
  watches->monitorProcessWK(bridgeRequest(std::to_string(child->pid()), "sleep", "3"),
                            [&](const hv::Value& answer) { answers.push_back(answer); });
  // Several ticks pass while the child is alive and bring no callback.
  runFor(9);
  EXPECT_TRUE(answers.empty());
  child->kill(SIGTERM);
  ASSERT_TRUE(child->waitForExit(hvtest::kHangGuardSeconds));
  // Waits up to 20 seconds for the callback, then runs 10 more to show that no second one comes.
  hv::RunLoop::main().runUntil([&] { return !answers.empty(); }, 20);
  runFor(10);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].asDictionary());
  EXPECT_EQ(answers[0].asDictionary()->get("result"), hv::Value("3"));
  // The watch removes itself after acting, and code "3" leaves the run going with the page
  // untouched.
  EXPECT_EQ(watches->watchCount(), 0u);
  EXPECT_FALSE(watches->isHalvaneExited());
  EXPECT_TRUE(page->steps.empty());
}

TEST_F(ProcessWatchTest, CodeOneRecordsTheCodeTellsTheExitCallbacksThenCloses) {
  // Registers an exit callback, which the test then expects the service to tell before it closes.
  page->registerExitCallBack([](const hv::Value&) {});
  // A process that never existed counts as gone: the second tick acts.
  watches->monitorProcessWK(bridgeRequest("999999999", "no-such-program", "1"), nullptr);
  runFor(2.5);
  EXPECT_TRUE(page->steps.empty());
  hv::RunLoop::main().runUntil([&] { return !page->steps.empty(); }, 10);
  runFor(10);
  // Exit callbacks come before close, and both carry the code the page produced.
  EXPECT_EQ(page->steps, (std::vector<std::string>{"exit callbacks {\"code\":17}", "close 17"}));
  EXPECT_TRUE(watches->isHalvaneExited());
}

// Code "2": the loading page replaces the test before the message, then the run ends.
TEST_F(ProcessWatchTest, CodeTwoShowsTheLoadingPageAndTheMessageBeforeClosing) {
  struct Window : HVPageWindow {
    std::vector<std::string>* steps;
    explicit Window(std::vector<std::string>* s) : steps(s) {}
    void loadDefaultURL() override {}
    void loadAlternateURL() override {}
    void hideBrowserWindow() override {}
    void showBrowserWindow() override {}
    void loadLoadingPage() override {
      steps->push_back("loading page, alerts so far " + std::to_string(hv::SimDesktop::shared().shownAlerts().size()));
    }
  };
  hv::SimDesktop::shared().clearShownAlerts();
  HVJavaScriptAccessible::setBrowserWindowController(std::make_shared<Window>(&page->steps));
  // The four-Value form of a watch; the fourth argument is null here.
  watches->monitorProcessWV(hv::Value("999999999"), hv::Value("no-such-program"), hv::Value("2"), hv::Value());
  hv::RunLoop::main().runUntil([&] { return page->steps.size() >= 2; }, 20);
  // Removed before the checks, because the window holds a raw pointer into page->steps.
  HVJavaScriptAccessible::setBrowserWindowController(nullptr);
  EXPECT_EQ(page->steps, (std::vector<std::string>{"loading page, alerts so far 0", "close 17"}));
  std::vector<hv::ShownAlert> alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].informativeText, "RequiredProcessNotRunning");
}

TEST_F(ProcessWatchTest, EachWatchStopsOnlyItselfAndOtherCodesJustStop) {
  // The watch that ends first is the earlier one: ending must not stop the later one.
  watches->monitorProcessWV(hv::Value("999999999"), hv::Value("no-such-program"), hv::Value("9"), hv::Value());
  auto child = sleeper();
  std::vector<hv::Value> answers;
  watches->monitorProcessWK(bridgeRequest(std::to_string(child->pid()), "sleep", "3"),
                            [&](const hv::Value& answer) { answers.push_back(answer); });
  // Waits until the code-"9" watch has gone, leaving only the one on the sleeper.
  hv::RunLoop::main().runUntil([&] { return watches->watchCount() == 1; }, 20);
  EXPECT_EQ(watches->watchCount(), 1u);
  // Ending the code-"9" watch touched neither the page nor the other watch.
  EXPECT_TRUE(page->steps.empty());
  child->kill(SIGTERM);
  ASSERT_TRUE(child->waitForExit(hvtest::kHangGuardSeconds));
  hv::RunLoop::main().runUntil([&] { return !answers.empty(); }, 20);
  EXPECT_EQ(answers.size(), 1u);
}

// A check still under way when the watches go (the run or a test ends) finishes first: it
// reads the process list and the settings, which go right after.
TEST_F(ProcessWatchTest, ACheckUnderWayFinishesBeforeTheWatchesGo) {
  // A process list that blocks for up to 3000 × 10 ms, about 30 seconds, until `release` is set,
  // and records when it enters and leaves.
  struct SlowList : NBProcessInfo {
    std::atomic<bool> entered{false}, release{false}, left{false};
    std::vector<NBProcess> allProcesses() override {
      entered = true;
      for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = true;
      return {};
    }
  };
  auto list = std::make_shared<SlowList>();
  NBProcessInfo::setShared(list);
  watches->monitorProcessWV(hv::Value("999999999"), hv::Value("no-such-program"), hv::Value("9"), hv::Value());
  // The first tick starts a check.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return list->entered.load(); }, 20));
  // Frees the list 200 ms later from another thread, while the main thread is inside the reset
  // below.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    list->release = true;
  });
  // Must block until the check under way returns from allProcesses; `left` is true only if it did.
  watches.reset();
  EXPECT_TRUE(list->left);
  releaser.join();
  // Puts the shared list back, so later tests use the real one.
  NBProcessInfo::setShared(nullptr);
}

}  // namespace
