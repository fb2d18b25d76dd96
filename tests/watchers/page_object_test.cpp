// The watchers as the program wires them: the page object's error and power registrations
// start them, and their findings reach every callback the page registered.
#include <atomic>

#include "app/HVServiceWiring.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/LidCloseDetection.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageServices.h"
#include "support/lockdown_stand_ins.h"
#include "support/page_service_stand_ins.h"
#include "watchers/watcher_fixture.h"

namespace watcherstest {
namespace {

class PageObjectTest : public WatcherFixture {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> js = std::make_shared<HVJavaScriptAccessible>();
  // Guards answers, because error callbacks arrive on a background queue.
  std::mutex mutex;
  std::vector<std::pair<int, hv::Value>> answers;

  void SetUp() override {
    WatcherFixture::SetUp();
    HVDockPanel::resetProcessStateForTesting();
    HVInstallLockdownWatchers();
    HVJavaScriptAccessible::setJSAccessible(js);
  }
  void TearDown() override {
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    HVInstallLockdownStandIns();
    HVPageEventSources::setShared(std::make_shared<HVStandInEventSources>());
    HVDockPanel::resetProcessStateForTesting();
    WatcherFixture::TearDown();
  }
  // Tags each answer with an id, so the test can check the order of registration.
  HVBridgeResponse callback(int id) {
    return [this, id](const hv::Value& answer) {
      std::lock_guard lock(mutex);
      answers.emplace_back(id, answer);
    };
  }
  size_t answerCount() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

// Registering an error callback starts device detection. One connected mouse must reach both
// callbacks, in registration order, with equal payloads.
TEST_F(PageObjectTest, EveryRegisteredErrorCallbackHearsEachFindingOnce) {
  js->registerErrorCallBack(callback(1));
  js->registerErrorCallBack(callback(2));
  EXPECT_TRUE(DeviceDetection::sharedInstance().isStarted());
  devices.connect(hv::sim::SimDevices::mouse(7, "USB Mouse"));
  // Delivered on a background queue: wait for both answers.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return answerCount() >= 2; }, 5.0));
  // The extra 0.1 s gives any duplicate delivery time to arrive before the exact count of two is
  // checked.
  settle(0.1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, 1);
  EXPECT_EQ(answers[1].first, 2);
  EXPECT_EQ(answers[0].second["device"].stringValue(), "USB Mouse");
  EXPECT_EQ(answers[0].second, answers[1].second);
}

// The answer is present without turning the run loop, so it is given during registration itself.
TEST_F(PageObjectTest, PowerRegistrationAnswersTheCurrentStateAtOnce) {
  js->registerPowerCallBack(callback(1));
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].second.asDictionary()->contains("power-percentage"));
}

}  // namespace
}  // namespace watcherstest
