// The Command+Enter series and the responsiveness watch with its restart window, on the
// virtual clock; the application is a real child process the test starts.
#include <gtest/gtest.h>

#include <csignal>

#include "channels/channels_fixture.h"
#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/view.h"
#include "hv/window.h"
#include "services/HVPageSession.h"

namespace channeltest {
namespace {

using Key = hv::sim::SimAccessibility::KeyEvent;

// Fixture that swaps the shared clock for a virtual one, so main-loop time moves only while a test
// runs the loop. It starts a real `sleep` process as the watched application and counts restart
// requests through the watch's host callbacks.
class CommitAndResponsivenessTest : public ChannelsFixture {
 protected:
  // Installed as the shared clock in SetUp; a test reads monotonic() from it to show that commands
  // took no loop time.
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  // Keeps the clock that was shared before SetUp, so TearDown can put it back as its last step.
  std::shared_ptr<hv::Clock> realClock;
  // References into the current page session, bound when the fixture is built; the tests drive the
  // channel and read the watch's state through them.
  HVCommandChannel& channel = HVPageSession::current().channel;
  HVApplicationResponsiveness& watch = HVPageSession::current().responsiveness;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  // The pid is 0 until SetUp fills it in; a test that kills the process sets it back to 0 so
  // TearDown skips the kill.
  hv::RunningApplication app{"Sleeper", "test.sleeper", 0};
  // Raised by the host's second callback; one click of Restart must leave it at exactly 1.
  int restarts = 0;

  void SetUp() override {
    ChannelsFixture::SetUp();
    realClock = hv::Clock::sharedPtr();
    hv::Clock::setShared(clock);
    // `sleep 600` stays alive far longer than any test, and the result is checked before its pid
    // is used.
    hv::Result<pid_t> pid = hv::CommandRunner::shared().launchDetached(hv::Command("sleep", {"600"}));
    ASSERT_TRUE(pid.ok());
    app.pid = *pid;
    hv::SimDesktop::shared().addRunningApplication(app);
    // The name "Sleeper" is the one the restart window's message quotes.
    channel.setLaunchedApplication(app, "Sleeper");
    // The first host callback always answers false; the second only counts restarts.
    watch.setHost({[] { return false; }, [this] { ++restarts; }});
    // 6 is the silence limit the window test reaches after 6 s in all; the close time of 3 gives
    // the countdown 3, 2, 1.
    setProperty("ApplicationStatusCheckIntervalInSeconds", 6);
    setProperty("RestartPanelCloseTimeInSeconds", 3);
  }
  void TearDown() override {
    // Only a pid that is still set is killed, then reaped with a 10 s bound.
    if (app.pid > 0) {
      ::kill(app.pid, SIGKILL);
      (void)hv::CommandRunner::shared().waitForExit(app.pid, 10);
    }
    // Empties the host so no callback capturing this fixture outlives it.
    watch.setHost({});
    ChannelsFixture::TearDown();
    hv::Clock::setShared(realClock);
  }
  // Read-modify-write: copies the existing Properties dictionary, or starts empty if it is not
  // one, sets one key and writes it all back, so keys set earlier stay.
  void setProperty(const char* key, int value) {
    hv::Value properties = HVSettings::settings().properties();
    hv::Dictionary dictionary = properties.asDictionary() ? *properties.asDictionary() : hv::Dictionary();
    dictionary.set(key, value);
    HVSettings::settings().mutableDictionary().set("Properties", hv::Value(dictionary));
  }
  void command(const std::string& text) { channel.didReceiveMessage(socket, text); }
  static void runFor(double seconds) { hv::RunLoop::main().runFor(seconds); }
  // Counts only Command+Return key-downs, so each full down/up press counts once.
  size_t presses() const {
    size_t n = 0;
    for (const Key& key : hv::sim::SimAccessibility::shared().postedKeyEvents())
      if (key.keyDown && key.keyCode == hv::kKeyCodeReturn && key.flags == hv::kEventFlagCommand) ++n;
    return n;
  }
};

TEST_F(CommitAndResponsivenessTest, CommitInitPressesCommandEnterFiftyTimesThenHandsOverToTheWatch) {
  command("COMMITINIT");
  // The press goes out on the main loop's timers: the key down, then up.
  ASSERT_TRUE(hv::RunLoop::main().runUntil(
      [&] { return hv::sim::SimAccessibility::shared().postedKeyEvents().size() == 2; }, 1));
  std::vector<Key> first = hv::sim::SimAccessibility::shared().postedKeyEvents();
  EXPECT_EQ(first[0], (Key{app.pid, hv::kKeyCodeReturn, true, hv::kEventFlagCommand}));
  EXPECT_EQ(first[1], (Key{app.pid, hv::kKeyCodeReturn, false, 0}));

  // A second COMMITINIT within 3 s starts the count again with one timer.
  runFor(1);
  command("COMMITINIT");
  EXPECT_EQ(channel.commitCounter(), 1);
  // 51 is the first COMMITINIT's single press plus the 50 of the restarted series; 200 is a bound
  // in virtual seconds.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return presses() == 51; }, 200));
  EXPECT_EQ(channel.commitCounter(), 50);  // the one of the first COMMITINIT, then 50
  EXPECT_FALSE(watch.isMonitoring());
  // Once 3.5 s more pass, the series has ended and handed over to the watch, and no further press
  // is sent.
  runFor(3.5);
  EXPECT_TRUE(channel.commitInit());
  EXPECT_FALSE(channel.commitSeriesRunning());
  EXPECT_TRUE(watch.isMonitoring());
  EXPECT_EQ(presses(), 51u);
}

// COMMITINIT after COMMITINIT holds no time of the main loop, and each still sends its whole
// press: key down and up, one press after the other.
TEST_F(CommitAndResponsivenessTest, CommitInitsInARowLeaveTheLoopTurningAndEachPressesInTurn) {
  // Each command should yield one down/up pair, so 120 events are awaited.
  constexpr size_t kInARow = 60;
  const double before = clock->monotonic();
  for (size_t i = 0; i < kInARow; ++i) command("COMMITINIT");
  EXPECT_EQ(clock->monotonic(), before) << "the commands held the main loop";
  // Each command restarts the count, so it still reads 1 after all 60.
  EXPECT_EQ(channel.commitCounter(), 1);
  EXPECT_TRUE(channel.commitSeriesRunning());
  auto& ax = hv::sim::SimAccessibility::shared();
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return ax.postedKeyEvents().size() >= 2 * kInARow; }, 200));
  const std::vector<Key> keys = ax.postedKeyEvents();
  const Key down{app.pid, hv::kKeyCodeReturn, true, hv::kEventFlagCommand}, up{app.pid, hv::kKeyCodeReturn, false, 0};
  // Even indices must be key-downs and odd ones key-ups, so no two presses overlap.
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i], i % 2 == 0 ? down : up);
  }
}

TEST_F(CommitAndResponsivenessTest, TicksWhileTheApplicationIsGoneDoNotCountAndCommitCompleteStops) {
  command("COMMITCOMPLETE");  // no series: nothing to stop
  command("COMMITINIT");
  ::kill(app.pid, SIGKILL);
  ASSERT_TRUE(hv::CommandRunner::shared().waitForExit(app.pid, 10).has_value());
  // Set to 0 because the process is already reaped, so TearDown kills nothing.
  app.pid = 0;
  // 15.5 s is five 3 s ticks plus a margin; ticks with the application gone don't count, so the
  // counter stays at 1.
  runFor(3.0 * 5 + 0.5);
  EXPECT_EQ(channel.commitCounter(), 1);
  EXPECT_TRUE(channel.commitSeriesRunning());
  command("COMMITCOMPLETE");
  EXPECT_FALSE(channel.commitSeriesRunning());
  EXPECT_FALSE(channel.commitInit());
}

TEST_F(CommitAndResponsivenessTest, TheWindowShowsOnlyAfterHelloAndOnceTheSilenceAddsUpToTheLimit) {
  auto& ax = hv::sim::SimAccessibility::shared();
  watch.startAppResponsivenessMonitoring(app);
  ax.setResponding(app.pid, false);
  // Ten silent 2 s ticks before any HELO must not show the window.
  runFor(2.0 * 10 + 0.5);
  EXPECT_FALSE(watch.restartWindowShown()) << "no HELO yet";

  command("HELO");
  watch.startAppResponsivenessMonitoring(app);  // counts from 0 again
  runFor(2.0 * 2 + 0.5);                        // 4 s silent
  ax.setResponding(app.pid, true);
  // Three answering ticks neither add to the 4 silent seconds nor reset them.
  runFor(2.0 * 3 + 0.5);  // answering: the count stays
  EXPECT_EQ(watch.nonRespondingSeconds(), 4);
  ax.setResponding(app.pid, false);
  // Two more silent seconds make 6, the limit set by the interval property.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return watch.restartWindowShown(); }, 2.5));  // 6 s in all
  std::shared_ptr<hv::Window> window = watch.restartWindow();
  ASSERT_TRUE(window && window->isVisible());
  EXPECT_EQ(window->title(), "Application Busy");
  EXPECT_EQ(window->level(), 102);
  EXPECT_NE(watch.model().message.find("cannot communicate with Sleeper."), std::string::npos);

  // The countdown shows 3, 2, 1 and closes the window on the third tick.
  std::vector<std::string> titles{watch.model().cancelTitle()};
  // Titles are sampled after each of three one-second steps; the window is gone after the third.
  for (int i = 0; i < 3; ++i) {
    runFor(1.0);
    titles.push_back(watch.model().cancelTitle());
  }
  EXPECT_EQ(titles[0], "Cancel (3)");
  EXPECT_EQ(titles[1], "Cancel (2)");
  EXPECT_EQ(titles[2], "Cancel (1)");
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(watch.restartWindowShown());
}

TEST_F(CommitAndResponsivenessTest, WithALimitOfZeroTheFirstSilentTickAfterHelloShowsTheWindow) {
  setProperty("ApplicationStatusCheckIntervalInSeconds", 0);
  setProperty("RestartPanelCloseTimeInSeconds", 0);
  command("HELO");
  watch.startAppResponsivenessMonitoring(app);
  // The application still answers here, so nothing shows yet.
  runFor(2.5);
  EXPECT_FALSE(watch.restartWindowShown());
  hv::sim::SimAccessibility::shared().setResponding(app.pid, false);
  runFor(2.0);
  ASSERT_TRUE(watch.restartWindowShown());
  // A countdown of 0 never closes the window by itself.
  EXPECT_EQ(watch.model().cancelTitle(), "Cancel");
  // With a close time of 0 the window stays open through 30 s.
  runFor(30);
  EXPECT_TRUE(watch.restartWindow()->isVisible());
}

TEST_F(CommitAndResponsivenessTest, RunOutCommitsShowTheWindowAtOnceAndTheRestartButtonRestarts) {
  command("HELO");
  command("COMMITINIT");
  // Waits until the commit series has handed over to the watch.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return watch.isMonitoring(); }, 200));
  runFor(2.0);
  ASSERT_TRUE(watch.restartWindowShown());
  EXPECT_TRUE(channel.commitInitImmediateShown());

  // The Restart button, found in the window's views and clicked.
  std::shared_ptr<hv::Button> restart;
  // Scans the content view's direct subviews for the button titled "Restart".
  for (const auto& view : watch.restartWindow()->contentView()->subviews())
    if (auto button = std::dynamic_pointer_cast<hv::Button>(view); button && button->stringValue() == "Restart")
      restart = button;
  ASSERT_TRUE(restart);
  restart->performClick();
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(channel.restartByButton());
  EXPECT_FALSE(channel.commitInit());
  EXPECT_FALSE(watch.restartWindow()->isVisible());
  // A closed socket after the restart request does not end the test.
  channel.webSocketDidClose(socket);
  // exitCodes comes from the fixture; an empty one shows the socket close ended nothing.
  EXPECT_TRUE(exitCodes.empty());
}

TEST(RestartWindowModelTest, LayoutFollowsTheMessageHeight) {
  HVRestartWindowModel model;
  model.message = "short";
  HVRestartWindowModel::Layout one = model.layout();
  // A width of 520 with a 20 px margin on each side gives the 480 wide label; the height is the
  // label's height plus 110 for the buttons and margins.
  EXPECT_EQ(one.content.width, 520);
  EXPECT_EQ(one.label.x, 20);
  EXPECT_EQ(one.label.y, 90);
  EXPECT_EQ(one.label.width, 480);
  EXPECT_EQ(one.content.height, one.label.height + 110);
  EXPECT_EQ(one.restartButton.x, 80);
  EXPECT_EQ(one.cancelButton.x, 280);
  EXPECT_EQ(one.restartButton.y, 30);
  model.message = HVRestartWindowModel::kDefaultMessage;
  // The default message is long enough to wrap, so its label is more than three times the height
  // of the single line for "short".
  EXPECT_GT(model.layout().label.height, 3 * one.label.height);
}

}  // namespace
}  // namespace channeltest
