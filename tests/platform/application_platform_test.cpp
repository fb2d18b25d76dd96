/*
 * Tests hv::Application's life cycle through a delegate that records its calls. terminate asks
 * applicationShouldTerminate and acts on the reply: Now shuts down, Cancel returns, and Later
 * waits for replyToApplicationShouldTerminate or a bound. A finished termination throws
 * hv::ApplicationTerminated instead of returning. run delivers launch links between willFinish and
 * didFinish and returns 0 once terminated. Each test starts with a drained main loop and a reset
 * simulated desktop, and the destructor removes the URL handler a test may have set.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "hv/application.h"
#include "hv/clock.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"

namespace {

using Reply = hv::ApplicationDelegate::TerminateReply;

struct RecordingDelegate : hv::ApplicationDelegate {
  std::vector<std::string> calls;
  // Now by default, so a plain terminate shuts down at once.
  Reply reply = Reply::Now;
  // Runs inside shouldTerminate before the reply is returned, so a test can answer there or
  // schedule the answer on the loop.
  std::function<void()> duringShouldTerminate;

  void applicationWillFinishLaunching() override { calls.push_back("willFinish"); }
  void applicationDidFinishLaunching() override { calls.push_back("didFinish"); }
  Reply applicationShouldTerminate() override {
    calls.push_back("shouldTerminate");
    if (duringShouldTerminate) duringShouldTerminate();
    return reply;
  }
  void applicationWillTerminate() override { calls.push_back("willTerminate"); }
};

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() {
    // Runs work already posted on the main loop before this test's application is made.
    hv::RunLoop::main().runFor(0);
    hv::SimDesktop::shared().reset();
    app.setDelegate(delegate);
  }
  ~ApplicationTest() override {
    hv::AppleEventManager::shared().removeEventHandler(hv::kInternetEventClass, hv::kAEGetURL);
    hv::SimDesktop::shared().reset();
  }
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  hv::Application app;
};

TEST_F(ApplicationTest, TerminateRunsTheShutDownHandlerAndUnwinds) {
  int willTerminateNotes = 0;
  auto id = hv::NotificationCenter::defaultCenter().addObserver(hv::kApplicationWillTerminateNotification, &app,
                                                                [&](const hv::Notification&) { ++willTerminateNotes; });
  bool after = false;
  // The throw unwinds past the rest of the block, so `after` stays false.
  EXPECT_THROW(
      {
        app.terminate();
        after = true;
      },
      hv::ApplicationTerminated);
  hv::NotificationCenter::defaultCenter().removeObserver(id);
  EXPECT_FALSE(after);
  EXPECT_TRUE(app.isTerminated());
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
  // The will-terminate notification is posted exactly once.
  EXPECT_EQ(willTerminateNotes, 1);
  // Once terminated, a further request unwinds again without a second shut-down.
  EXPECT_THROW(app.terminate(), hv::ApplicationTerminated);
  EXPECT_EQ(delegate->calls.size(), 2u);
}

TEST_F(ApplicationTest, CancelledTerminationReturns) {
  delegate->reply = Reply::Cancel;
  // A cancelled request returns normally and leaves the application running.
  EXPECT_NO_THROW(app.terminate());
  EXPECT_FALSE(app.isTerminated());
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"shouldTerminate"});
}

TEST_F(ApplicationTest, LaterTerminationWaitsForTheReply) {
  delegate->reply = Reply::Later;
  // Replied inside the request (a modal alert answered at once).
  delegate->duringShouldTerminate = [&] { app.replyToApplicationShouldTerminate(true); };
  EXPECT_THROW(app.terminate(), hv::ApplicationTerminated);
  EXPECT_EQ(delegate->calls.back(), "willTerminate");
}

TEST_F(ApplicationTest, LaterTerminationRepliedFromTheLoop) {
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  delegate->reply = Reply::Later;
  delegate->duringShouldTerminate = [&] {
    // A false reply from a posted task makes terminate return without terminating.
    hv::RunLoop::main().post([&] { app.replyToApplicationShouldTerminate(false); });
  };
  EXPECT_NO_THROW(app.terminate());
  EXPECT_FALSE(app.isTerminated());

  delegate->duringShouldTerminate = [&] {
    // A true reply after one virtual second ends the wait, and terminate throws.
    hv::RunLoop::main().scheduleTimer(1.0, false, [&](hv::Timer&) { app.replyToApplicationShouldTerminate(true); });
  };
  EXPECT_THROW(app.terminate(), hv::ApplicationTerminated);
  EXPECT_TRUE(app.isTerminated());
}

TEST_F(ApplicationTest, LaterTerminationWithoutReplyEndsAfterTheBound) {
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  delegate->reply = Reply::Later;
  // With no reply at all, the bound passes on the virtual clock and termination goes ahead.
  EXPECT_THROW(app.terminate(), hv::ApplicationTerminated);
  EXPECT_TRUE(app.isTerminated());
}

TEST_F(ApplicationTest, RunDeliversTheLaunchLinkAndEndsAtTermination) {
  std::vector<std::string> links;
  hv::AppleEventManager::shared().setEventHandler(
      hv::kInternetEventClass, hv::kAEGetURL, [&](const hv::AppleEvent& e, hv::AppleEvent&) {
        delegate->calls.push_back("link");
        links.push_back(e.stringParameter(hv::keyDirectObject).value_or(""));
      });
  // Delivered between willFinish and didFinish, as the expected calls show.
  hv::SimDesktop::shared().setLaunchURL("halvane://example.com/start");
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  // Opens a second link and then posts the terminate, so the second link arrives before
  // shouldTerminate.
  hv::RunLoop::main().scheduleTimer(0.01, false, [&](hv::Timer&) {
    hv::SimDesktop::shared().openURL("halvane://example.com/later");
    hv::RunLoop::main().post([&] { app.terminate(); });
  });
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(app.isTerminated());
  EXPECT_FALSE(app.isRunning());
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"willFinish", "link", "didFinish", "link", "shouldTerminate", "willTerminate"}));
  EXPECT_EQ(links, (std::vector<std::string>{"halvane://example.com/start", "halvane://example.com/later"}));
}

TEST_F(ApplicationTest, ExitAfterLaunchTerminatesRightAfterLaunching) {
  ::setenv("HV_EXIT_AFTER_LAUNCH", "1", 1);
  const int status = app.run();
  ::unsetenv("HV_EXIT_AFTER_LAUNCH");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"willFinish", "didFinish", "shouldTerminate", "willTerminate"}));
}

TEST_F(ApplicationTest, TerminationSignalEndsTheRunThroughTheShutDown) {
  hv::installTerminationSignalHandlers();
  // Raised from the main loop, so the handlers installed above turn it into a normal shut-down and
  // run returns 0.
  hv::RunLoop::main().post([] { ::raise(SIGTERM); });
  EXPECT_EQ(app.run(), 0);
  EXPECT_TRUE(app.isTerminated());
  EXPECT_EQ(delegate->calls.back(), "willTerminate");
}

TEST_F(ApplicationTest, InjectedKeysAreDispatchedOnTheMainLoop) {
  // Not dispatched during the call: the event reaches the responders only once the main loop runs.
  hv::SimDesktop::shared().injectKeyDown(12, "q", hv::ModifierFlag::Command);
  EXPECT_TRUE(app.eventsPassedToResponders().empty());
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return !app.eventsPassedToResponders().empty(); }, 5));
  const hv::Event& e = app.eventsPassedToResponders().front();
  EXPECT_EQ(e.type, hv::EventType::KeyDown);
  EXPECT_EQ(e.keyCode, 12);
  EXPECT_EQ(e.charactersIgnoringModifiers, "q");
  EXPECT_EQ(e.modifierFlags, hv::ModifierFlag::Command);
  EXPECT_EQ(hv::currentModifierFlags(), 0u);  // an event does not change the keyboard state
}

TEST(AppleEvent, DescriptionAndParameters) {
  auto e = hv::AppleEvent::getURL("halvane://x");
  EXPECT_EQ(e.eventClass, 0x4755524Cu);
  EXPECT_EQ(e.eventID, 0x4755524Cu);
  EXPECT_EQ(e.stringParameter(hv::keyDirectObject), "halvane://x");
  EXPECT_EQ(e.stringParameter(hv::fourCharCode("xxxx")), std::nullopt);
  EXPECT_NE(e.description().find("halvane://x"), std::string::npos);
  // An event with no installed handler is not handled, and dispatch returns false.
  EXPECT_FALSE(hv::AppleEventManager::shared().dispatch(hv::AppleEvent{hv::fourCharCode("none"), 1, {}}));
}

}  // namespace
