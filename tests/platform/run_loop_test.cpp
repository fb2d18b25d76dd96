#include "hv/run_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hv/clock.h"
#include "hv/command_runner.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/main_thread.h"
#include "support/wait_bounds.h"

namespace {

class VirtualLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scope{clock};
  hv::RunLoop& loop = hv::RunLoop::current();
};

TEST_F(VirtualLoopTest, TimersFireInDeadlineOrderAtTheirDeadlines) {
  std::vector<std::pair<std::string, double>> fired;
  auto record = [&](std::string name) {
    return [&, name](hv::Timer&) { fired.emplace_back(name, clock->monotonic()); };
  };
  loop.scheduleTimer(3, false, record("c"));
  loop.scheduleTimer(1, false, record("a"));
  loop.scheduleTimer(2, false, record("b1"));
  loop.scheduleTimer(2, false, record("b2"));  // same deadline: scheduling order
  loop.scheduleTimer(0, false, record("now"));
  loop.scheduleTimer(-5, false, record("negative"));

  EXPECT_TRUE(loop.runUntil([&] { return fired.size() == 6; }, 60));
  std::vector<std::pair<std::string, double>> expected{{"now", 0}, {"negative", 0}, {"a", 1},
                                                       {"b1", 2},  {"b2", 2},       {"c", 3}};
  EXPECT_EQ(fired, expected);
}

TEST_F(VirtualLoopTest, RepeatingTimerRunsUntilInvalidatedFromItsCallback) {
  std::vector<double> at;
  auto timer = loop.scheduleTimer(10, true, [&](hv::Timer& t) {
    at.push_back(clock->monotonic());
    if (at.size() == 3) t.invalidate();
  });
  EXPECT_TRUE(timer->repeats());
  EXPECT_EQ(timer->interval(), 10);
  loop.runFor(100);
  EXPECT_EQ(at, (std::vector<double>{10, 20, 30}));
  EXPECT_FALSE(timer->isValid());
  EXPECT_EQ(clock->monotonic(), 100);
}

TEST_F(VirtualLoopTest, RepeatingTimerSkipsFiresMissedWhileTheLoopWasBusy) {
  std::vector<double> at;
  auto timer = loop.scheduleTimer(1, true, [&](hv::Timer&) { at.push_back(clock->monotonic()); });
  clock->advance(3.5);  // the loop did not run meanwhile
  loop.runFor(1);
  timer->invalidate();
  EXPECT_EQ(at, (std::vector<double>{3.5, 4}));
}

TEST_F(VirtualLoopTest, OneShotTimerLivesWithoutItsPointerAndEndsAfterFiring) {
  int fired = 0;
  std::weak_ptr<hv::Timer> weak = loop.scheduleTimer(5, false, [&](hv::Timer&) { ++fired; });
  EXPECT_FALSE(weak.expired());  // the loop keeps it
  loop.runFor(10);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(weak.expired());
}

TEST_F(VirtualLoopTest, InvalidatedTimerNeverFiresAndReleasesItsCallback) {
  int fired = 0;
  auto token = std::make_shared<int>(0);
  auto timer = loop.scheduleTimer(1, true, [&, token](hv::Timer&) { ++fired; });
  auto fromThread = loop.scheduleTimer(2, false, [&](hv::Timer&) { ++fired; });
  timer->invalidate();
  std::thread([&] { fromThread->invalidate(); }).join();
  EXPECT_EQ(token.use_count(), 1);
  loop.runFor(10);
  EXPECT_EQ(fired, 0);
}

TEST_F(VirtualLoopTest, FireRunsTheCallbackNow) {
  int fired = 0;
  auto repeating = loop.scheduleTimer(5, true, [&](hv::Timer&) { ++fired; });
  auto once = loop.scheduleTimer(5, false, [&](hv::Timer&) { ++fired; });
  repeating->fire();
  once->fire();
  EXPECT_EQ(fired, 2);
  EXPECT_TRUE(repeating->isValid());
  EXPECT_FALSE(once->isValid());
  loop.runFor(5);
  EXPECT_EQ(fired, 3);  // only the repeating timer's own firing
  repeating->invalidate();
}

TEST_F(VirtualLoopTest, LongTimerFinishesAtOnceOnTheVirtualClock) {
  bool fired = false;
  loop.scheduleTimer(900, false, [&](hv::Timer&) { fired = true; });
  EXPECT_TRUE(loop.runUntil([&] { return fired; }, 3600));
  EXPECT_EQ(clock->monotonic(), 900);
}

TEST_F(VirtualLoopTest, RunUntilAnswersSuccessOrTimeout) {
  EXPECT_FALSE(loop.runUntil([] { return false; }, 5));
  EXPECT_EQ(clock->monotonic(), 5);

  bool done = false;
  loop.post([&] { done = true; });
  EXPECT_TRUE(loop.runUntil([&] { return done; }, 5));
  EXPECT_EQ(clock->monotonic(), 5);  // no time passed for work that was ready

  EXPECT_TRUE(loop.runUntil([] { return true; }, 0));
}

TEST_F(VirtualLoopTest, RunForStopsAtItsLimit) {
  std::vector<int> fired;
  loop.scheduleTimer(1, false, [&](hv::Timer&) { fired.push_back(1); });
  loop.scheduleTimer(2, false, [&](hv::Timer&) { fired.push_back(2); });  // exactly at the limit
  auto late = loop.scheduleTimer(3, false, [&](hv::Timer&) { fired.push_back(3); });
  loop.runFor(2);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock->monotonic(), 2);
  late->invalidate();
}

TEST_F(VirtualLoopTest, NestedRunForDoesNotReenterTheRunningTimer) {
  int depth = 0;
  int maxDepth = 0;
  std::vector<double> ticks;
  std::vector<double> others;
  auto ticker = loop.scheduleTimer(1, true, [&](hv::Timer& t) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    ticks.push_back(clock->monotonic());
    if (ticks.size() == 1) loop.runFor(2.5);  // the other timer fires in here
    if (ticks.size() == 3) t.invalidate();
    --depth;
  });
  loop.scheduleTimer(2, false, [&](hv::Timer&) { others.push_back(clock->monotonic()); });
  loop.runFor(10);
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(others, (std::vector<double>{2}));
  // The first tick returned at 3.5; missed ticks are skipped, phase is kept.
  EXPECT_EQ(ticks, (std::vector<double>{1, 4, 5}));
  EXPECT_FALSE(ticker->isValid());
}

TEST_F(VirtualLoopTest, NestedRunUntilInsideAPostedTaskKeepsTaskOrder) {
  std::vector<std::string> order;
  bool bRan = false;
  loop.post([&] {
    order.push_back("a-start");
    EXPECT_TRUE(loop.runUntil([&] { return bRan; }, 10));
    order.push_back("a-end");
  });
  loop.post([&] {
    order.push_back("b");
    bRan = true;
  });
  loop.post([&] { order.push_back("c"); });
  EXPECT_TRUE(loop.runUntil([&] { return order.size() == 4; }, 10));
  EXPECT_EQ(order, (std::vector<std::string>{"a-start", "b", "a-end", "c"}));
}

// Work on a queue that takes real time is waited for: the virtual clock does not jump
// to the wait's limit while it runs.
TEST_F(VirtualLoopTest, VirtualTimeWaitsForQueueWork) {
  std::atomic<bool> done{false};
  hv::DispatchQueue::global()->async([&] {
    hv::RealClock().sleepFor(0.05);  // a slow job, many idle slices long
    hv::DispatchQueue::main()->async([&] { done = true; });
  });
  EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, 10));
  EXPECT_EQ(clock->monotonic(), 0);
}

// The guard that moves time on when queue work never ends counts one unbroken wait: an
// earlier wait that saw queue work running leaves nothing behind for a later one.
TEST_F(VirtualLoopTest, AnEarlierWaitOnQueueWorkDoesNotCutALaterOneShort) {
  // A job that runs until the waiting loop has looked at its condition a few times (each
  // look is followed by a try to move time, which the running job refuses), then ends.
  std::atomic<int> looks{0};
  auto waitOn = [&](std::atomic<bool>& finished) {
    looks = 0;
    hv::DispatchQueue::global()->async([&] {
      while (looks.load() < 5) hv::RealClock().sleepFor(0.001);
      hv::DispatchQueue::main()->async([&] { finished = true; });
    });
    return loop.runUntil(
        [&] {
          ++looks;
          return finished.load();
        },
        10);
  };
  std::atomic<bool> first{false};
  EXPECT_TRUE(waitOn(first));
  hv::RealClock().sleepFor(10.5);  // longer than the loop's stall limit
  std::atomic<bool> second{false};
  EXPECT_TRUE(waitOn(second));
  EXPECT_EQ(clock->monotonic(), 0);
}

TEST_F(VirtualLoopTest, ReplacingTheClockKeepsTheRemainingTime) {
  double firedAt = -1;
  auto fresh = std::make_shared<hv::VirtualClock>();
  loop.scheduleTimer(10, false, [&](hv::Timer&) { firedAt = fresh->monotonic(); });
  clock->advance(4);
  hv::ScopedClock swap(fresh);
  EXPECT_TRUE(loop.runUntil([&] { return firedAt >= 0; }, 100));
  EXPECT_EQ(firedAt, 6);
}

TEST_F(VirtualLoopTest, TasksPostedFromOtherThreadsRunInPostingOrder) {
  constexpr int kThreads = 4;
  constexpr int kTasks = 500;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        loop.post([&, t, i] {
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  // Plain threads are not visible to the virtual clock: let them finish first.
  for (auto& p : posters) p.join();
  EXPECT_TRUE(loop.runUntil([&] { return total == kThreads * kTasks; }, 60));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(VirtualLoopTest, StopEndsRunFromAnotherThreadAndBeforeItStarts) {
  loop.stop();
  loop.run();  // returns at once: the stop came first

  std::thread stopper([&] { loop.stop(); });
  loop.run();
  stopper.join();

  int ran = 0;
  loop.post([&] {
    ++ran;
    loop.stop();
  });
  loop.post([&] { ++ran; });
  loop.run();
  EXPECT_EQ(ran, 1);
  loop.runFor(0);
  EXPECT_EQ(ran, 2);
}

TEST_F(VirtualLoopTest, EachThreadHasItsOwnLoop) {
  EXPECT_EQ(&hv::RunLoop::main(), &loop);  // the test runs on the initial thread
  EXPECT_TRUE(loop.isCurrent());

  hv::RunLoop* workerLoop = nullptr;
  std::promise<void> running;
  std::thread worker([&] {
    workerLoop = &hv::RunLoop::current();
    EXPECT_NE(workerLoop, &hv::RunLoop::main());
    EXPECT_FALSE(hv::RunLoop::main().isCurrent());
    EXPECT_THROW(hv::RunLoop::main().runFor(0), std::logic_error);
    workerLoop->post([&] { running.set_value(); });
    workerLoop->run();
  });
  // A starting thread is not visible to the virtual clock: wait for its loop to run.
  running.get_future().wait();
  EXPECT_FALSE(workerLoop->isCurrent());

  // A timer scheduled from here fires on the worker's loop, on virtual time.
  std::atomic<bool> fired{false};
  workerLoop->scheduleTimer(30, false, [&](hv::Timer&) {
    EXPECT_TRUE(workerLoop->isCurrent());
    fired = true;
  });
  EXPECT_TRUE(loop.runUntil([&] { return fired.load(); }, 60));
  EXPECT_EQ(clock->monotonic(), 30);
  workerLoop->stop();
  worker.join();
}

// A service thread's endless loop, idle while the main thread works outside any loop (a test
// talking to a server over a blocking socket), must not move the clock to the server's next
// time-out.
TEST_F(VirtualLoopTest, AnIdleServiceLoopLeavesTheClockToTheWaiters) {
  hv::RunLoop* serviceLoop = nullptr;
  std::promise<void> running;
  std::thread service([&] {
    serviceLoop = &hv::RunLoop::current();
    serviceLoop->post([&] { running.set_value(); });
    serviceLoop->run();
  });
  running.get_future().wait();
  std::atomic<bool> timedOut{false};
  auto timeout = hv::QueueTimer::create(hv::DispatchQueue::global(), 30, 0, [&] { timedOut = true; });
  hv::RealClock().sleepFor(0.1);  // a hundred of the service loop's idle slices
  EXPECT_EQ(clock->monotonic(), 0);
  EXPECT_FALSE(timedOut.load());
  // A wait on the main loop still moves time on.
  EXPECT_TRUE(loop.runUntil([&] { return timedOut.load(); }, 60));
  EXPECT_EQ(clock->monotonic(), 30);
  serviceLoop->stop();
  service.join();
}

class PipeLoopTest : public ::testing::Test {
 protected:
  PipeLoopTest() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~PipeLoopTest() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void closeWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
  hv::RunLoop& loop = hv::RunLoop::current();
};

TEST_F(PipeLoopTest, WatchReportsDataThenEndOfInput) {
  std::string received;
  bool ended = false;
  hv::RunLoop::WatchId id = 0;
  id = loop.watchFd(fds[0], hv::FdReadable, [&](unsigned events) {
    EXPECT_TRUE(events & hv::FdReadable);
    char buffer[64];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      ended = true;
      loop.unwatchFd(id);  // removing from inside the handler
    }
  });
  std::thread writer([&] { ASSERT_EQ(::write(fds[1], "hello", 5), 5); });
  EXPECT_TRUE(loop.runUntil([&] { return received == "hello"; }, 10));
  writer.join();
  closeWriter();
  EXPECT_TRUE(loop.runUntil([&] { return ended; }, 10));
  loop.runFor(0.01);  // the removed watch is not called again
}

TEST_F(PipeLoopTest, NestedRunInsideAWatchHandlerDoesNotCallItAgain) {
  int depth = 0;
  int calls = 0;
  bool timerFired = false;
  auto virtualClock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scope(virtualClock);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto id = loop.watchFd(fds[0], hv::FdReadable, [&](unsigned) {
    ++calls;
    ++depth;
    EXPECT_EQ(depth, 1);
    loop.scheduleTimer(1, false, [&](hv::Timer&) { timerFired = true; });
    loop.runFor(2);  // the descriptor stays readable all along
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    --depth;
  });
  EXPECT_TRUE(loop.runUntil([&] { return calls == 1 && depth == 0; }, 10));
  EXPECT_TRUE(timerFired);
  loop.runFor(0);
  EXPECT_EQ(calls, 1);
  loop.unwatchFd(id);
}

TEST_F(PipeLoopTest, AWatchWhoseHandlerUnwindsIsCalledAgainLater) {
  // The application's termination unwinds through the handler that saw the signal byte.
  struct Unwind {};
  int calls = 0;
  auto id = loop.watchFd(fds[0], hv::FdReadable, [&](unsigned) {
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ++calls;
    throw Unwind{};
  });
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_THROW(loop.runUntil([&] { return calls == round; }, 10), Unwind);
    EXPECT_EQ(calls, round);
  }
  loop.unwatchFd(id);
}

TEST_F(PipeLoopTest, WatchOfAClosedDescriptorReportsAnErrorOnceAndIsDropped) {
  int reader = ::dup(fds[0]);
  std::vector<unsigned> reports;
  loop.watchFd(reader, hv::FdReadable, [&](unsigned events) { reports.push_back(events); });
  ::close(reader);
  loop.runFor(0);
  loop.runFor(0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0] & hv::FdError);
}

TEST_F(PipeLoopTest, WritableWatchFires) {
  bool writable = false;
  auto id = loop.watchFd(fds[1], hv::FdWritable, [&](unsigned events) { writable = events & hv::FdWritable; });
  EXPECT_TRUE(loop.runUntil([&] { return writable; }, 10));
  loop.unwatchFd(id);
}

// A loop that sleeps with no limit between tasks wakes for each one posted from another
// thread, whether it was asleep or still busy with the one before: a wake lost between the
// loop's last look at its queue and its wait would leave a task waiting for good.
TEST(LoopWakeTest, ALoopWaitingWithoutLimitRunsEveryTaskPostedFromAnotherThread) {
  std::promise<hv::RunLoop*> published;
  std::thread service([&] {
    published.set_value(&hv::RunLoop::current());
    hv::RunLoop::current().run();
  });
  hv::RunLoop& loop = *published.get_future().get();
  struct StopAndJoin {
    hv::RunLoop& loop;
    std::thread& thread;
    ~StopAndJoin() {
      loop.stop();
      thread.join();
    }
  } stopAndJoin{loop, service};
  for (int i = 0; i < 2000; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    auto alsoRan = std::make_shared<std::promise<void>>();
    loop.post([ran] { ran->set_value(); });
    if (i % 2) loop.post([alsoRan] { alsoRan->set_value(); });  // lands while the loop is awake, or not
    ASSERT_EQ(ran->get_future().wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds)),
              std::future_status::ready)
        << "task " << i;
    if (i % 2) {
      ASSERT_EQ(alsoRan->get_future().wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds)),
                std::future_status::ready)
          << "task " << i;
    }
  }
}

TEST(MainThreadCheckDeathTest, PassesOnTheMainThreadAndAbortsOnAnother) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is off in release builds";
#endif
  HV_ASSERT_MAIN_THREAD("the settings");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { HV_ASSERT_MAIN_THREAD("the settings"); }).join(),
               "the settings used off the main thread");
}

// A handler of the main loop waits for nothing but the loop: a sleep, a network exchange, a
// folder walk or a child process there ends a test build's program, naming the call. Before the loop runs, on
// another thread and inside an hv::MainLoopWaitAllowed the same calls go on; a loop spun
// inside the allowance checks its own handlers again.
TEST(MainLoopWaitTest, AHandlerOfTheMainLoopWaitsOnlyWhereAllowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a sleep", [] { hv::Clock::shared().sleepFor(0); }},
      {"a network exchange in the call",
       [] { (void)hv::HttpClient::shared().send(hv::HttpRequest::get("http://127.0.0.1:1/", 1)); }},
      {"a folder walk",
       [] {
         (void)hv::files::walkFolder("/", {1, 1}, [](const hv::files::WalkEntry&) { return true; });
       }},
      {"a child process waited for", [] { (void)hv::CommandRunner().run(hv::Command("true")); }},
      // A desktop tool the simulation answers in the call is a child on the desktop it stands for.
      {"a child process waited for",
       [] {
         hv::CommandRunner runner;
         runner.registerSimulated("defaults", [](const hv::SimulatedInvocation&) { return hv::CommandResult{}; });
         (void)runner.run(hv::Command("defaults", {"read"}));
       }},
      {"a child process waited for",
       [] {
         hv::CommandRunner runner;
         const hv::Result<pid_t> pid = runner.launchDetached(hv::Command("true"));
         ASSERT_TRUE(pid.ok());
         EXPECT_EQ(runner.waitForExit(*pid, hvtest::kHangGuardSeconds), 0);
       }},
  };
  // Runs `call` in a task of the main loop, with the allowance when asked.
  auto inHandler = [](const std::function<void()>& call, bool allowed) {
    bool done = false;
    hv::RunLoop::main().post([&] {
      std::optional<hv::MainLoopWaitAllowed> allowance;
      if (allowed) allowance.emplace("the test's wait");
      call();
      done = true;
    });
    return hv::RunLoop::main().runUntil([&] { return done; }, hvtest::kHangGuardSeconds);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();
    std::thread(c.call).join();
    EXPECT_DEATH(inHandler(c.call, false), std::string(c.what) + ".*by a handler of the main loop");
    EXPECT_TRUE(inHandler(c.call, true));
    // The allowance is the handler's own, not that of what a loop it spins runs.
    EXPECT_DEATH(inHandler([&] { EXPECT_TRUE(inHandler(c.call, false)); }, true),
                 std::string(c.what) + ".*by a handler of the main loop");
  }
}

}  // namespace
