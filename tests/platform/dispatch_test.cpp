#include "hv/dispatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hv/clock.h"
#include "hv/run_loop.h"
#include "support/temp_home.h"
#include "support/thread_wakeups.h"
#include "support/wait_bounds.h"

namespace {

// Real-time bound for waits on real threads; the waits end as soon as the work is done.
constexpr double kBound = hvtest::kHangGuardSeconds;

bool waitFor(const std::function<bool()>& done) { return hv::RunLoop::current().runUntil(done, kBound); }

// Keeps a pool thread on the queue until `release` opens, then records "holder"; answers
// once that task runs.
bool holdOnThePool(hv::DispatchQueue& queue, std::latch& release, std::vector<std::string>& order) {
  auto holding = std::make_shared<std::atomic<bool>>(false);
  queue.async([holding, &release, &order] {
    *holding = true;
    release.wait();
    order.push_back("holder");
  });
  return waitFor([&] { return holding->load(); });
}

// Handlers use the test's locals: once the cancel handler ran, none runs any more.
void cancelAndWait(hv::FdSource& source) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  source.setCancelHandler([ended] { *ended = true; });
  source.cancel();
  ASSERT_TRUE(waitFor([&] { return ended->load(); }));
}

TEST(SerialQueueTest, TasksKeepOrderAndNeverOverlapUnderContention) {
  auto queue = hv::DispatchQueue::createSerial("test.serial");
  EXPECT_EQ(queue->label(), "test.serial");
  constexpr int kThreads = 8;
  constexpr int kTasks = 400;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::vector<std::vector<int>> seen(kThreads);  // written only by queue tasks
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        queue->async([&, t, i] {
          if (running.fetch_add(1) != 0) ++overlaps;
          EXPECT_EQ(hv::DispatchQueue::current(), queue.get());
          seen[t].push_back(i);
          running.fetch_sub(1);
          ++finished;
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(waitFor([&] { return finished == kThreads * kTasks; }));
  EXPECT_EQ(overlaps, 0);
  queue->sync([&] {
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
      for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i);
    }
  });
}

TEST(SerialQueueTest, SyncWaitsForEarlierTasksAndRunsInOrder) {
  auto queue = hv::DispatchQueue::createSerial("test.order");
  std::vector<int> order;
  std::latch release(1);
  queue->async([&] {
    release.wait();  // hold the queue so that the sync below has to queue up
    order.push_back(1);
  });
  queue->async([&] { order.push_back(2); });
  std::thread releaser([&] { release.count_down(); });
  queue->sync([&] { order.push_back(3); });
  releaser.join();
  queue->async([&] { order.push_back(4); });
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueueTest, AsyncOrRunHereRunsAtOnceOnlyOnAnIdleQueueAndOutsideOtherQueues) {
  auto queue = hv::DispatchQueue::createSerial("test.here");
  std::vector<std::string> order;
  // Idle: before the call returns, as the queue's task, with the tasks it queued.
  queue->asyncOrRunHere(
      [&] {
        EXPECT_TRUE(queue->isCurrent());
        order.push_back("here");
        queue->async([&] { order.push_back("queued by it"); });
      },
      1);
  EXPECT_EQ(order, (std::vector<std::string>{"here", "queued by it"}));

  // Busy: behind the running task, in order.
  std::latch release(1);
  ASSERT_TRUE(holdOnThePool(*queue, release, order));
  queue->asyncOrRunHere([&] { order.push_back("after the holder"); });
  release.count_down();
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"here", "queued by it", "holder", "after the holder"}));

  // From another serial queue's task: never run beneath it.
  auto other = hv::DispatchQueue::createSerial("test.other");
  const auto testThread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  other->sync([&] {
    queue->asyncOrRunHere([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  });
  ASSERT_TRUE(waitFor([&] { return ran.load(); }));
  EXPECT_NE(ranOn, testThread);
}

// What an event loop's hand-back hook was given, read by the test thread.
std::mutex handedBackMutex;
std::shared_ptr<hv::DispatchQueue> handedBackQueue;
void recordHandBack(std::shared_ptr<hv::DispatchQueue> queue) {
  std::lock_guard lock(handedBackMutex);
  handedBackQueue = std::move(queue);
}
std::shared_ptr<hv::DispatchQueue> takeHandedBack() {
  std::lock_guard lock(handedBackMutex);
  return std::move(handedBackQueue);
}

TEST(SerialQueueTest, AnEventLoopKeepsItsQueueInsteadOfThePool) {
  auto queue = hv::DispatchQueue::createSerial("test.handback");
  const auto loop = std::this_thread::get_id();
  std::vector<std::string> order;
  std::thread::id eventRanOn;

  // Held by the pool: given up after its running task, with what was queued before, to
  // the loop that asked, which runs it on its own thread.
  std::latch release(1);
  ASSERT_TRUE(holdOnThePool(*queue, release, order));
  queue->async([&] { order.push_back("queued before"); });
  queue->asyncOrRunHere(
      [&] {
        eventRanOn = std::this_thread::get_id();
        order.push_back("event");
      },
      64, &recordHandBack);
  release.count_down();
  std::shared_ptr<hv::DispatchQueue> handed;
  ASSERT_TRUE(waitFor([&] { return (handed = takeHandedBack()) != nullptr; }));
  EXPECT_EQ(handed, queue);
  EXPECT_EQ(order, (std::vector<std::string>{"holder"}));
  handed->runHandedBack(64);
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "queued before", "event"}));
  EXPECT_EQ(eventRanOn, loop);

  // Tasks beyond the loop's batch come back to it, not to the pool.
  std::thread::id laterRanOn;
  queue->asyncOrRunHere([&] { queue->async([&] { laterRanOn = std::this_thread::get_id(); }); }, 0, &recordHandBack);
  handed = takeHandedBack();
  ASSERT_EQ(handed, queue);
  handed->runHandedBack(64);
  EXPECT_EQ(laterRanOn, loop);
  queue->sync([] {});  // idle again: sync() takes it at once
}

TEST(SerialQueueTest, SyncRunsInlineWhenAlreadyOnTheQueue) {
  auto a = hv::DispatchQueue::createSerial("test.a");
  auto b = hv::DispatchQueue::createSerial("test.b");
  std::vector<std::string> steps;
  std::atomic<bool> done{false};
  EXPECT_EQ(hv::DispatchQueue::current(), nullptr);
  a->async([&] {
    auto thread = std::this_thread::get_id();
    a->sync([&] {
      steps.push_back("a-inline");
      EXPECT_EQ(std::this_thread::get_id(), thread);
    });
    b->sync([&] {
      EXPECT_TRUE(b->isCurrent());
      steps.push_back("b");
      a->sync([&] {  // a is held further out on this thread: no deadlock
        EXPECT_TRUE(a->isCurrent());
        steps.push_back("a-again");
      });
      EXPECT_TRUE(b->isCurrent());
    });
    EXPECT_TRUE(a->isCurrent());
    done = true;
  });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  a->sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"a-inline", "b", "a-again"}));
}

TEST(SerialQueueTest, SyncHandsBackTheTaskExceptionAndTheQueueGoesOn) {
  auto queue = hv::DispatchQueue::createSerial("test.throw");
  EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  std::atomic<bool> ran{false};
  queue->async([&] { ran = true; });
  ASSERT_TRUE(waitFor([&] { return ran.load(); }));
}

// More blocked queue tasks than a fixed set of threads would allow.
TEST(SerialQueueTest, ManyTasksBlockedInSyncDoNotStarveThePool) {
  constexpr int kQueues = 40;
  auto target = hv::DispatchQueue::createSerial("test.target");
  std::latch gate(1);
  target->async([&] { gate.wait(); });
  std::vector<std::shared_ptr<hv::DispatchQueue>> queues;
  std::atomic<int> finished{0};
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(hv::DispatchQueue::createSerial("test.blocked"));
    queues.back()->async([&] {
      target->sync([] {});
      ++finished;
    });
  }
  hv::DispatchQueue::global()->async([&] { gate.count_down(); });
  ASSERT_TRUE(waitFor([&] { return finished == kQueues; }));
}

TEST(GlobalQueueTest, RunsTasksConcurrently) {
  std::latch both(2);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    hv::DispatchQueue::global()->async([&] {
      EXPECT_EQ(hv::DispatchQueue::current(), hv::DispatchQueue::global().get());
      both.arrive_and_wait();  // only returns when the other task runs at the same time
      ++finished;
    });
  }
  ASSERT_TRUE(waitFor([&] { return finished == 2; }));
}

// Threads the pool added while every one was busy end once they have been idle a while;
// it keeps a few.
TEST(GlobalQueueTest, IdleThreadsEnd) {
  constexpr int kBlocked = 24;
  std::latch all(kBlocked);
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocked; ++i) {
    hv::DispatchQueue::global()->async([&] {
      all.arrive_and_wait();  // every task holds a thread of its own until all run
      ++finished;
    });
  }
  ASSERT_TRUE(waitFor([&] { return finished == kBlocked; }));
  EXPECT_GE(hv::DispatchQueue::poolThreads(), static_cast<size_t>(kBlocked));
  // Idle threads end after seconds: a hang guard well beyond that.
  ASSERT_TRUE(hv::RunLoop::current().runUntil([] { return hv::DispatchQueue::poolThreads() <= 4; }, 120));
}

TEST(MainQueueTest, TasksRunOnTheMainLoopAsTheMainQueue) {
  auto main = hv::DispatchQueue::main();
  std::vector<int> order;
  std::atomic<bool> syncDone{false};
  std::thread other([&] {
    main->async([&] {
      EXPECT_TRUE(hv::RunLoop::main().isCurrent());
      EXPECT_TRUE(main->isCurrent());
      order.push_back(1);
    });
    main->sync([&] { order.push_back(2); });
    EXPECT_THROW(main->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    syncDone = true;
  });
  ASSERT_TRUE(waitFor([&] { return syncDone.load(); }));
  other.join();
  main->sync([&] { order.push_back(3); });  // on the main thread: inline
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

class VirtualDispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scope{clock};
};

TEST_F(VirtualDispatchTest, AsyncAfterRunsOnTheQueueAtClockTime) {
  auto queue = hv::DispatchQueue::createSerial("test.after");
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> fired;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      fired.emplace_back(name, clock->monotonic());
    };
  };
  queue->asyncAfter(30, record("serial"));
  hv::DispatchQueue::global()->asyncAfter(10, record("global"));
  hv::DispatchQueue::main()->asyncAfter(20, [&, record] {
    EXPECT_TRUE(hv::DispatchQueue::main()->isCurrent());
    record("main")();
  });
  ASSERT_TRUE(hv::RunLoop::current().runUntil(
      [&] {
        std::lock_guard lock(mutex);
        return fired.size() == 3;
      },
      3600));
  std::vector<std::pair<std::string, double>> expected{{"global", 10}, {"main", 20}, {"serial", 30}};
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, expected);
}

TEST_F(VirtualDispatchTest, QueueTimerRepeatsUntilCancelled) {
  auto queue = hv::DispatchQueue::createSerial("test.timer");
  std::vector<double> at;  // queue tasks run one at a time
  std::atomic<size_t> count{0};
  std::shared_ptr<hv::QueueTimer> timer;
  timer = hv::QueueTimer::create(queue, 5, 2, [&] {
    EXPECT_TRUE(queue->isCurrent());
    at.push_back(clock->monotonic());
    if (++count == 3) timer->cancel();
  });
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return count == 3; }, 3600));
  hv::RunLoop::current().runFor(100);  // nothing fires after the cancel
  queue->sync([&] { EXPECT_EQ(at, (std::vector<double>{5, 7, 9})); });
}

TEST_F(VirtualDispatchTest, CancelledQueueTimerNeverFires) {
  std::atomic<int> fired{0};
  auto once = hv::QueueTimer::create(hv::DispatchQueue::global(), 5, 0, [&] { ++fired; });
  auto dropped = hv::QueueTimer::create(hv::DispatchQueue::global(), 6, 0, [&] { ++fired; });
  dropped.reset();  // still fires: only cancel() stops it
  once->cancel();
  hv::RunLoop::current().runFor(10);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock->monotonic(), 10);
}

TEST(QueueTimerTest, OnlyATimerDueBeforeTheNextOneWakesTheTimerThread) {
  // The timer thread sleeps until the next deadline; sockets arm and cancel a later one for
  // their reads and writes. On a clock that stands still it wakes only when told to, so no
  // other test's timer that comes due while a busy machine runs this one is counted. No loop
  // runs meanwhile: a loop moves such a clock on to the next deadline once all looks idle.
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  auto next = hv::QueueTimer::create(hv::DispatchQueue::global(), 600, 0, [] {});
  std::atomic<bool> woken{false};
  hv::QueueTimer::create(hv::DispatchQueue::global(), 0, 0, [&] { woken = true; });
  ASSERT_TRUE(hvtest::pollUntil([&] { return woken.load(); }));
  const auto before = hvtest::threadWakeups("hv-timers");
  ASSERT_TRUE(before) << "no timer thread";
  // Each step lets a woken thread go back to sleep, so that every wake-up counts.
  auto settled = [] { return hvtest::pollUntil([] { return hvtest::threadsAsleep("hv-timers"); }); };
  for (int i = 0; i < 100; ++i) {
    auto later = hv::QueueTimer::create(hv::DispatchQueue::global(), 900, 0, [] {});
    ASSERT_TRUE(settled());
    later->cancel();
    ASSERT_TRUE(settled());
  }
  const uint64_t wakeups = *hvtest::threadWakeups("hv-timers") - *before;
  EXPECT_LT(wakeups, 20u) << "timers after the next deadline woke the timer thread";
  // One due sooner does wake it, or it would fire late.
  woken = false;
  hv::QueueTimer::create(hv::DispatchQueue::global(), 0, 0, [&] { woken = true; });
  ASSERT_TRUE(hvtest::pollUntil([&] { return woken.load(); }));
  next->cancel();
}

class SocketPairSourceTest : public ::testing::Test {
 protected:
  SocketPairSourceTest() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPairSourceTest() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds[2] = {-1, -1};
  std::shared_ptr<hv::DispatchQueue> queue = hv::DispatchQueue::createSerial("test.source");
};

// A handler run where its descriptor was seen ready holds the descriptor thread, and with it
// every other source's events and the main loop's deferred wake: waiting for a loop there ends
// the program in a test build. The same calls are fine in a handler run on the pool.
TEST_F(SocketPairSourceTest, OnlyAHandlerRunWhereReadyMustNotBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"a run loop spun", [] { hv::RunLoop::current().runFor(0); }},
      {"a sync onto the main queue", [] { hv::DispatchQueue::main()->sync([] {}); }},
  };
  auto runInHandler = [&](const Case& c, bool whereReady) {
    auto source = hv::FdSource::create(fds[0], hv::FdSource::Kind::Read, queue);
    source->setRunsWhereReady(whereReady);
    std::atomic<bool> done{false};
    source->setEventHandler([&] {
      source->suspend();
      c.call();
      done = true;
    });
    source->resume();
    send("x");
    // The main queue's sync needs the main loop turning.
    const bool finished = hv::RunLoop::current().runUntil([&] { return done.load(); }, hvtest::kHangGuardSeconds);
    source->cancel();
    return finished;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(runInHandler(c, true), std::string(c.what) + ".*such handlers never block");
    EXPECT_TRUE(runInHandler(c, false));
    char byte;
    while (::read(fds[0], &byte, 1) == 1) {
    }
  }
}

// Every case holds for handlers run on a pool thread and for those run where the
// readiness is seen.
class SocketPairSourceModesTest : public SocketPairSourceTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<hv::FdSource> make(int fd, hv::FdSource::Kind kind, std::shared_ptr<hv::DispatchQueue> on) {
    auto source = hv::FdSource::create(fd, kind, std::move(on));
    source->setRunsWhereReady(GetParam());
    return source;
  }
  // Sends a byte to the read source's side and waits until both sources have fired.
  void seeBothReady(hv::FdSource& reader, hv::FdSource& writer) {
    std::atomic<bool> readable{false};
    std::atomic<bool> writable{false};
    reader.setEventHandler([&] {
      EXPECT_EQ(reader.data(), 1u);
      readable = true;
      reader.suspend();
    });
    writer.setEventHandler([&] {
      EXPECT_GT(writer.data(), 0u);
      writable = true;
      writer.suspend();
    });
    reader.resume();
    writer.resume();
    send("x");
    ASSERT_TRUE(waitFor([&] { return readable && writable; }));
  }
};
INSTANTIATE_TEST_SUITE_P(Where, SocketPairSourceModesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhereReady" : "OnThePool"; });

TEST_P(SocketPairSourceModesTest, ReadSourceReportsBytesAndFiresWhileDataRemains) {
  // The global queue would run two handler runs at once if the source allowed it.
  auto source = make(fds[0], hv::FdSource::Kind::Read, hv::DispatchQueue::global());
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::mutex mutex;
  std::vector<unsigned long> reported;
  std::string received;
  source->setEventHandler([&] {
    if (running.fetch_add(1) != 0) ++overlaps;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);  // one byte per run: the rest must fire again
    std::lock_guard lock(mutex);
    reported.push_back(source->data());
    if (n == 1) received.push_back(c);
    running.fetch_sub(1);
  });
  EXPECT_TRUE(source->isSuspended());
  send("hello");
  source->resume();
  EXPECT_FALSE(source->isSuspended());
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return received == "hello";
  }));
  cancelAndWait(*source);
  EXPECT_EQ(overlaps, 0);
  std::lock_guard lock(mutex);
  ASSERT_GE(reported.size(), 5u);
  EXPECT_EQ(reported.front(), 5u);  // measured before the handler read
  EXPECT_EQ(reported[4], 1u);
}

// Measured when asked, the count is what the descriptor holds at that moment.
TEST_P(SocketPairSourceModesTest, ACountMeasuredWhenAskedSeesTheHandlersOwnReads) {
  auto source = make(fds[0], hv::FdSource::Kind::Read, hv::DispatchQueue::global());
  source->setMeasuresWhenAsked(true);
  std::mutex mutex;
  std::vector<std::pair<unsigned long, unsigned long>> counts;  // before and after a one-byte read
  std::atomic<bool> ended{false};
  source->setEventHandler([&] {
    const unsigned long before = source->data();
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    std::lock_guard lock(mutex);
    counts.emplace_back(before, source->data());
    if (n <= 0) ended = true;
  });
  send("hey");
  source->resume();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return counts.size() >= 3;
  }));
  ::shutdown(fds[1], SHUT_WR);
  ASSERT_TRUE(waitFor([&] { return ended.load(); }));
  cancelAndWait(*source);
  std::lock_guard lock(mutex);
  ASSERT_GE(counts.size(), 4u);
  EXPECT_EQ(counts[0], std::make_pair(3ul, 2ul));
  EXPECT_EQ(counts[2], std::make_pair(1ul, 0ul));
  EXPECT_EQ(counts.back(), std::make_pair(0ul, 0ul));  // the end of input
}

// A cancel from another thread while the handler runs must not take away the descriptor it
// measures: the handler still sees what its own descriptor holds, not an error or another
// descriptor that took the number meanwhile.
TEST_P(SocketPairSourceModesTest, ACountMeasuredWhenAskedHoldsWhenCancelledDuringTheRun) {
  auto source = make(fds[0], hv::FdSource::Kind::Read, hv::DispatchQueue::global());
  source->setMeasuresWhenAsked(true);
  std::latch inHandler(1);
  std::latch cancelled(1);
  std::atomic<unsigned long> afterCancel{99};
  std::atomic<int> runs{0};
  source->setEventHandler([&] {
    if (runs++ > 0) return;
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    inHandler.count_down();
    cancelled.wait();
    afterCancel = source->data();
  });
  send("hey");
  source->resume();
  inHandler.wait();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  source->setCancelHandler([ended] { *ended = true; });
  source->cancel();
  int taker[2];  // would take the number of a descriptor closed by the cancel
  ASSERT_EQ(::pipe(taker), 0);
  ASSERT_EQ(::write(taker[1], "12345", 5), 5);
  cancelled.count_down();
  ASSERT_TRUE(waitFor([&] { return ended->load(); }));
  ::close(taker[0]);
  ::close(taker[1]);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(afterCancel, 2u);
}

TEST_P(SocketPairSourceModesTest, SuspendedSourceWaitsForResume) {
  auto source = make(fds[0], hv::FdSource::Kind::Read, queue);
  std::atomic<int> events{0};
  source->setEventHandler([&] {
    char buffer[16];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    ++events;
    source->suspend();
    source->suspend();  // does not nest
  });
  source->resume();
  send("a");
  ASSERT_TRUE(waitFor([&] { return events == 1; }));
  send("b");
  // A source of another pair on the same queue, ready only after "b" came: once its handler
  // has run, the one for "b" would have run before it had the source still listened.
  int later[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, later), 0);
  auto marker = make(later[0], hv::FdSource::Kind::Read, queue);
  std::atomic<bool> marked{false};
  marker->setEventHandler([&] {
    marked = true;
    marker->suspend();
  });
  marker->resume();
  ASSERT_EQ(::write(later[1], "c", 1), 1);
  ASSERT_TRUE(waitFor([&] { return marked.load(); }));
  cancelAndWait(*marker);
  for (int fd : later) ::close(fd);
  EXPECT_EQ(events, 1) << "a suspended source stays quiet";
  source->resume();
  ASSERT_TRUE(waitFor([&] { return events == 2; }));
  cancelAndWait(*source);
}

TEST_P(SocketPairSourceModesTest, CancelHandlerRunsOnceAfterTheRunningHandlerAndEndsEvents) {
  auto source = make(fds[0], hv::FdSource::Kind::Read, hv::DispatchQueue::global());
  std::latch inHandler(1);
  std::latch cancelled(1);
  std::atomic<bool> handlerRunning{false};
  std::atomic<int> events{0};
  std::atomic<int> cancels{0};
  std::atomic<bool> cancelOverlapped{false};
  source->setEventHandler([&] {
    handlerRunning = true;
    ++events;
    inHandler.count_down();
    cancelled.wait();  // cancel() happens while this run is under way
    handlerRunning = false;
  });
  source->setCancelHandler([&] {
    if (handlerRunning) cancelOverlapped = true;
    ++cancels;
  });
  source->resume();
  send("x");
  inHandler.wait();
  source->cancel();
  source->cancel();
  EXPECT_TRUE(source->isCancelled());
  cancelled.count_down();
  ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
  send("more");
  source->resume();  // harmless after cancel
  hv::RunLoop::current().runFor(0.05);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(cancelOverlapped);
}

TEST_P(SocketPairSourceModesTest, CancelFromTheHandlerAndCancelWhileSuspended) {
  auto resumed = make(fds[0], hv::FdSource::Kind::Read, queue);
  auto neverResumed = make(fds[1], hv::FdSource::Kind::Read, queue);
  std::vector<std::string> steps;  // queue tasks only
  std::atomic<int> cancels{0};
  resumed->setEventHandler([&] {
    steps.push_back("event");
    resumed->cancel();
    steps.push_back("event-end");
  });
  resumed->setCancelHandler([&] {
    steps.push_back("cancel");
    ::close(fds[0]);  // the owner may close the descriptor here
    fds[0] = -1;
    ++cancels;
  });
  neverResumed->setCancelHandler([&] { ++cancels; });
  send("x");
  resumed->resume();
  neverResumed->cancel();
  ASSERT_TRUE(waitFor([&] { return cancels == 2; }));
  queue->sync([&] { EXPECT_EQ(steps, (std::vector<std::string>{"event", "event-end", "cancel"})); });
}

TEST_P(SocketPairSourceModesTest, ReadAndWriteSourcesShareADescriptor) {
  auto reader = make(fds[0], hv::FdSource::Kind::Read, queue);
  auto writer = make(fds[0], hv::FdSource::Kind::Write, queue);
  seeBothReady(*reader, *writer);
  cancelAndWait(*reader);
  cancelAndWait(*writer);
}

// Sources that watch the descriptor itself take no descriptor of their own, and a read and
// a write source share it: the owner keeps it until both have been cancelled.
TEST_P(SocketPairSourceModesTest, SourcesWatchingTheDescriptorItselfTakeNone) {
  {
    // The shared watcher's own descriptors are made on first use: not counted below.
    auto first = hv::FdSource::watch(fds[1], hv::FdSource::Kind::Write, queue);
    std::atomic<bool> seen{false};
    first->setEventHandler([&] {
      seen = true;
      first->suspend();
    });
    first->resume();
    ASSERT_TRUE(waitFor([&] { return seen.load(); }));
    cancelAndWait(*first);
  }
  const int lowestFreeBefore = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(lowestFreeBefore);
  auto reader = hv::FdSource::watch(fds[0], hv::FdSource::Kind::Read, queue);
  auto writer = hv::FdSource::watch(fds[0], hv::FdSource::Kind::Write, queue);
  reader->setRunsWhereReady(GetParam());
  writer->setRunsWhereReady(GetParam());
  seeBothReady(*reader, *writer);
  const int lowestFreeWatching = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(lowestFreeWatching);
  EXPECT_EQ(lowestFreeWatching, lowestFreeBefore);
  cancelAndWait(*reader);
  cancelAndWait(*writer);
  EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "the owner's descriptor stays open";
}

TEST_P(SocketPairSourceModesTest, EndOfInputReportsZeroBytes) {
  auto source = make(fds[0], hv::FdSource::Kind::Read, queue);
  std::atomic<bool> sawEnd{false};
  source->setEventHandler([&] {
    if (source->data() == 0) {
      sawEnd = true;
      source->suspend();
    }
  });
  ::close(fds[1]);
  fds[1] = -1;
  source->resume();
  ASSERT_TRUE(waitFor([&] { return sawEnd.load(); }));
  cancelAndWait(*source);
}

// Work a handler hands to the main queue wakes the main loop, also where the handler runs
// on the thread that saw the descriptor ready and the wake waits until it lets the queue go;
// a sync onto the main queue from there is answered rather than left waiting for that wake.
TEST_P(SocketPairSourceModesTest, WorkForTheMainQueueFromAHandlerWakesTheMainLoop) {
  auto main = hv::DispatchQueue::main();
  auto source = make(fds[0], hv::FdSource::Kind::Read, queue);
  std::atomic<int> synced{0};
  source->setEventHandler([&, main] {
    char c;
    if (::read(fds[0], &c, 1) != 1) return;
    // A handler run where ready never blocks (OnlyAHandlerRunWhereReadyMustNotBlock): there the
    // main queue's work is only queued.
    if (c == 's' && !GetParam()) main->sync([&] { ++synced; });
    if (c == 's' && GetParam()) main->async([&] { ++synced; });
    queue->async([main] { main->async([] { hv::RunLoop::main().stop(); }); });
  });
  source->resume();
  // Only guards a hang: a lost wake would leave run() waiting for ever.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::atomic<bool> hung{false};
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, std::chrono::duration<double>(kBound), [&] { return done; })) {
      hung = true;
      hv::RunLoop::main().stop();
    }
  });
  const std::string rounds = "asasaaaasssaasasaasa";
  for (char c : rounds) {
    send(std::string(1, c));
    hv::RunLoop::main().run();
    if (hung) break;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_all();
  guard.join();
  EXPECT_FALSE(hung);
  EXPECT_EQ(synced, static_cast<int>(std::count(rounds.begin(), rounds.end(), 's')));
  cancelAndWait(*source);
}

TEST(FdSourceTest, ListeningSocketReportsPendingConnections) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    clients.push_back(client);
  }
  auto queue = hv::DispatchQueue::createSerial("test.accept");
  auto source = hv::FdSource::create(listener, hv::FdSource::Kind::Read, queue);
  std::atomic<unsigned long> pending{0};
  std::atomic<int> accepted{0};
  source->setEventHandler([&] {
    pending = source->data();
    for (unsigned long i = 0; i < pending; ++i) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      ::close(fd);
      ++accepted;
    }
  });
  source->resume();
  ASSERT_TRUE(waitFor([&] { return accepted == 3; }));
  EXPECT_EQ(pending, 3u);  // all three in the first event
  cancelAndWait(*source);
  ::close(listener);
  for (int fd : clients) ::close(fd);
}

TEST(FdSourceTest, RegularFileIsAlwaysReadable) {
  hvtest::TempDir dir;
  std::string path = (dir / "data.bin").string();
  std::ofstream(path) << "0123456789";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto source = hv::FdSource::create(fd, hv::FdSource::Kind::Read, hv::DispatchQueue::createSerial("test.file"));
  std::vector<unsigned long> left;  // handler runs never overlap
  std::atomic<bool> done{false};
  source->setEventHandler([&] {
    left.push_back(source->data());
    char buffer[4];
    if (::read(fd, buffer, sizeof buffer) <= 0) {
      source->suspend();
      done = true;
    }
  });
  source->resume();
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  cancelAndWait(*source);
  ::close(fd);
  EXPECT_EQ(left, (std::vector<unsigned long>{10, 6, 2, 0}));
}

}  // namespace
