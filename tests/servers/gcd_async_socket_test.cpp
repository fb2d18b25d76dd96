#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hv/bundle.h"
#include "hv/clock.h"
#include "servers/GCDAsyncSocket.h"
#include "socket_events.h"
#include "support/loopback_client.h"
#include "support/temp_home.h"
#include "support/thread_wakeups.h"
#include "support/tls_identity.h"

namespace {

// A busy machine can move the clock on between two readings of one thread: here, while
// `moving_`, each reading on `queue_` moves it a second on.
class ClockMovingWhenReadOnAQueue final : public hv::VirtualClock {
 public:
  double monotonic() const override {
    const double time = hv::VirtualClock::monotonic() + moved_.load();
    hv::DispatchQueue* on = queue_.load();
    if (moving_.load() && on && on->isCurrent()) {
      moved_.fetch_add(1);
      readings_.fetch_add(1);
    }
    return time;
  }
  double moved() const { return moved_.load(); }
  std::atomic<bool> moving_{false};
  std::atomic<hv::DispatchQueue*> queue_{nullptr};
  mutable std::atomic<int> readings_{0};

 private:
  mutable std::atomic<double> moved_{0};
};

class GCDAsyncSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<SocketEvents> ev = std::make_shared<SocketEvents>();
  std::shared_ptr<hv::DispatchQueue> dq = hv::DispatchQueue::createSerial("test-delegate");
  std::shared_ptr<GCDAsyncSocket> listener = GCDAsyncSocket::create(ev, dq);

  void TearDown() override { listener->disconnect(); }

  uint16_t listen() {
    hv::Error e;
    EXPECT_TRUE(listener->acceptOnInterface(std::string("loopback"), 0, &e)) << e.description;
    return listener->localPort();
  }

  size_t acceptedCount() {
    return ev->locked([&] { return ev->accepted.size(); });
  }

  // The server side of the next accepted connection.
  std::shared_ptr<GCDAsyncSocket> accepted(size_t index = 0) {
    EXPECT_TRUE(waitFor([&] { return acceptedCount() > index; }));
    return ev->locked([&] { return ev->accepted.at(index); });
  }

  std::vector<std::pair<long, std::string>> reads() {
    return ev->locked([&] { return ev->reads; });
  }
  int disconnects() {
    return ev->locked([&] { return ev->disconnects; });
  }
  std::optional<hv::Error> lastError() {
    return ev->locked([&] { return ev->lastError; });
  }
  // Every callback dispatched so far has run.
  void drainDelegateQueue() {
    dq->sync([] {});
  }

  // Sends `bytes` once the read's deadline (`seconds` on `clock`) has passed while `socket`'s
  // queue is held, as a descriptor thread busy with other peers holds it: the time-out is
  // queued first (timers due together fire in order, so the later marker's run shows the
  // read's has been queued), and the bytes are all in the kernel before the queue runs again.
  void sendOnceTheDeadlinePassedOnAHeldQueue(GCDAsyncSocket& socket, hv::VirtualClock& clock, double seconds,
                                             hvtest::LoopbackClient& client, const std::string& bytes) {
    int fd = -1;
    socket.performBlock([&] { fd = socket.socketFD(); });
    std::promise<void> held, release;
    std::thread holder([&] {
      socket.performBlock([&] {
        held.set_value();
        release.get_future().wait();
      });
    });
    held.get_future().wait();
    std::promise<void> markerRan;
    auto marker = hv::QueueTimer::create(dq, seconds + 0.5, 0, [&] { markerRan.set_value(); });
    clock.advance(seconds + 1);
    const bool sent = markerRan.get_future().wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds)) ==
                          std::future_status::ready &&
                      client.send(bytes);
    int waiting = 0;
    const bool inTheKernel = sent && waitFor([&] {
                               return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == static_cast<int>(bytes.size());
                             });
    release.set_value();
    holder.join();
    ASSERT_TRUE(inTheKernel);
  }
};

TEST_F(GCDAsyncSocketTest, BothFamiliesListenOnOnePortAndAcceptClients) {
  uint16_t port = listen();
  ASSERT_NE(port, 0);
  uint16_t port4 = 0, port6 = 0;
  listener->performBlock([&] {
    port4 = listener->localPort4();
    port6 = listener->localPort6();
  });
  EXPECT_EQ(port4, port);
  EXPECT_EQ(port6, port);

  hv::Error again;
  EXPECT_FALSE(listener->acceptOnInterface(std::string("loopback"), 0, &again));
  EXPECT_EQ(again.description, "Attempting to accept while connected or accepting connections. Disconnect first.");

  std::vector<std::unique_ptr<hvtest::LoopbackClient>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<hvtest::LoopbackClient>(port, i % 2 == 1));
  for (auto& c : clients) ASSERT_TRUE(c->connected());
  EXPECT_TRUE(waitFor([&] { return acceptedCount() == 10; }));

  auto child = accepted(1);
  EXPECT_TRUE(child->isConnected());
  EXPECT_EQ(child->localPort(), port);
  // The programs this one starts hold none of them: a listener a child kept would keep its
  // port from the next listener.
  auto closedOnExec = [](int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  listener->performBlock([&] {
    EXPECT_TRUE(closedOnExec(listener->socket4FD()));
    EXPECT_TRUE(closedOnExec(listener->socket6FD()));
  });
  child->performBlock([&] { EXPECT_TRUE(closedOnExec(child->socketFD())); });

  listener->disconnect();
  EXPECT_TRUE(listener->isDisconnected());
  EXPECT_EQ(listener->localPort(), 0);
  EXPECT_TRUE(child->isConnected());  // children outlive the listener
  EXPECT_NE(listen(), 0);             // and the listener may listen again
}

// A listener whose accepted sockets wait for their owner takes no more than its bound of
// them: newer peers wait in the kernel's backlog until the owner lets go of half.
TEST_F(GCDAsyncSocketTest, AcceptedSocketsWaitingForTheirOwnerAreBounded) {
  constexpr size_t kBound = 4;
  listener->setMaxAcceptedWaiting(kBound);
  std::mutex m;
  std::vector<std::shared_ptr<void>> waits;
  ev->onAccept = [&](const std::shared_ptr<GCDAsyncSocket>& socket) {
    std::lock_guard lock(m);
    waits.push_back(socket->takeAcceptWait());
  };
  auto letGo = [&](size_t count) {
    std::lock_guard lock(m);
    waits.erase(waits.begin(), waits.begin() + static_cast<long>(count));
  };
  const uint16_t port = listen();
  std::vector<std::unique_ptr<hvtest::LoopbackClient>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<hvtest::LoopbackClient>(port));
  for (auto& c : clients) ASSERT_TRUE(c->connected());

  ASSERT_TRUE(waitFor([&] { return listener->isHoldingBackPeers(); }));
  drainDelegateQueue();
  EXPECT_EQ(acceptedCount(), kBound);
  letGo(1);  // not yet half
  EXPECT_TRUE(listener->isHoldingBackPeers());
  letGo(1);
  ASSERT_TRUE(waitFor([&] { return listener->isHoldingBackPeers() && acceptedCount() == kBound + 2; }));
  drainDelegateQueue();
  EXPECT_EQ(acceptedCount(), kBound + 2);
  letGo(kBound);
  ASSERT_TRUE(waitFor([&] { return acceptedCount() == clients.size(); }));
  // A wait the owner did not take ends with the accept's delegate call.
  drainDelegateQueue();
  ev->onAccept = nullptr;
  letGo(clients.size() - kBound - 2);
  std::vector<std::unique_ptr<hvtest::LoopbackClient>> more;
  for (size_t i = 0; i < 2 * kBound; ++i) more.push_back(std::make_unique<hvtest::LoopbackClient>(port));
  EXPECT_TRUE(waitFor([&] { return acceptedCount() == clients.size() + more.size(); }));
  drainDelegateQueue();
  EXPECT_FALSE(listener->isHoldingBackPeers());
}

TEST_F(GCDAsyncSocketTest, AConnectionThatNobodyCouldOwnIsClosed) {
  uint16_t port = listen();
  listener->setDelegateQueue(nullptr, true);
  hvtest::LoopbackClient client(port);
  EXPECT_TRUE(client.waitForClose());
  EXPECT_EQ(acceptedCount(), 0u);
}

TEST_F(GCDAsyncSocketTest, ListeningRefusesBadConfigurations) {
  struct Case {
    const char* interface;
    bool ipv4, ipv6;
    const char* message;
  } cases[] = {
      {"nosuchif9", true, true, "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address."},
      {"::1", true, false, "IPv6 has been disabled and specified interface doesn't support IPv4."},
      {"127.0.0.1", false, true, "IPv4 has been disabled and specified interface doesn't support IPv6."},
      {"loopback", false, false, "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
  };
  for (const auto& c : cases) {
    auto s = GCDAsyncSocket::create(ev, dq);
    s->setIPv4Enabled(c.ipv4);
    s->setIPv6Enabled(c.ipv6);
    hv::Error e;
    EXPECT_FALSE(s->acceptOnInterface(std::string(c.interface), 0, &e)) << c.interface;
    EXPECT_EQ(e.description, c.message);
    EXPECT_EQ(e.domain, GCDAsyncSocketErrorDomain);
  }
  auto orphan = GCDAsyncSocket::create();
  hv::Error e;
  EXPECT_FALSE(orphan->acceptOnPort(0, &e));
  EXPECT_EQ(e.description, "Attempting to accept without a delegate. Set a delegate first.");

  // A port piece outside 1-65535 leaves the port to the system.
  auto s = GCDAsyncSocket::create(ev, dq);
  ASSERT_TRUE(s->acceptOnInterface(std::string("loopback:70000"), 0, &e));
  EXPECT_NE(s->localPort(), 0);
  s->disconnect();
}

TEST_F(GCDAsyncSocketTest, TerminatorReadsAcrossArrivalsAndFromThePreBuffer) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 100, 1);
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 100, 2);
  child->readDataToLength(2, -1, 3);

  client.send("ab\r");
  ASSERT_TRUE(waitFor([&] { return ev->locked([&] { return !ev->partialReads.empty(); }); }));
  client.send("\ncd\r\nef");
  ASSERT_TRUE(waitFor([&] { return reads().size() == 3; }));
  auto r = reads();
  EXPECT_EQ(r[0], std::make_pair(1L, std::string("ab\r\n")));
  EXPECT_EQ(r[1], std::make_pair(2L, std::string("cd\r\n")));
  EXPECT_EQ(r[2], std::make_pair(3L, std::string("ef")));
}

// A terminator is looked for by its first byte: that byte coming again just before it, or
// alone, must not hide it. The later reads are served from what the first one read ahead.
TEST_F(GCDAsyncSocketTest, TerminatorsAfterFalseStartsOfTheirFirstByte) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  client.send("a\r\r\nb\r\r\r\nc-x--y---\nrest");
  const std::string dashes = "---\n";
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 100, 1);
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 100, 2);
  child->readDataToData(hv::Data(dashes.begin(), dashes.end()), -1, 100, 3);
  ASSERT_TRUE(waitFor([&] { return reads().size() == 3; }));
  auto r = reads();
  EXPECT_EQ(r[0], std::make_pair(1L, std::string("a\r\r\n")));
  EXPECT_EQ(r[1], std::make_pair(2L, std::string("b\r\r\r\n")));
  EXPECT_EQ(r[2], std::make_pair(3L, std::string("c-x--y---\n")));
}

TEST_F(GCDAsyncSocketTest, InvalidReadsAreIgnoredAndMaxLengthCloses) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->readDataToLength(0, -1, 7);                            // no-op
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 1, 8);  // maximum below the terminator: no-op
  child->readDataToData(hv::Data(), -1, 9);                     // empty terminator: no-op
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 8, 10);
  client.send("123456789");
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }));
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->code, GCDAsyncSocketReadMaxedOutError);
  EXPECT_TRUE(reads().empty());
  EXPECT_TRUE(client.waitForClose());
}

TEST_F(GCDAsyncSocketTest, PreBufferedBytesAreServedBeforeThePeersClose) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 1);
  client.send("one\r\ntwo\r\n");
  client.shutdownWrite();
  ASSERT_TRUE(waitFor([&] { return reads().size() == 1; }));
  drainDelegateQueue();
  EXPECT_EQ(disconnects(), 0);
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 2);
  ASSERT_TRUE(waitFor([&] { return reads().size() == 2; }));
  EXPECT_EQ(reads().at(1).second, "two\r\n");
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 3);  // asks for more than will come
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }));
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->code, GCDAsyncSocketClosedError);
}

TEST_F(GCDAsyncSocketTest, RepliesToWhatCameBeforeThePeersCloseGoOut) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 1);
  client.send("one\r\n");
  client.shutdownWrite();
  ASSERT_TRUE(waitFor([&] { return reads().size() == 1; }));
  drainDelegateQueue();
  EXPECT_EQ(disconnects(), 0);  // nothing is asked of the peer yet
  child->writeData({'o', 'k'}, -1, 5);
  child->readDataToData(GCDAsyncSocket::CRLFData(), -1, 2);  // can never be met: now it closes
  EXPECT_EQ(client.readUntilClosed(), "ok");
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }));
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->code, GCDAsyncSocketClosedError);
}

TEST_F(GCDAsyncSocketTest, HalfCloseKeepsTheSocketOpenWhenAsked) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->setAutoDisconnectOnClosedReadStream(false);
  child->readDataWithTimeout(-1, 1);
  client.send("x");
  ASSERT_TRUE(waitFor([&] { return reads().size() == 1; }));
  client.shutdownWrite();
  child->readDataWithTimeout(-1, 2);
  ASSERT_TRUE(waitFor([&] { return ev->locked([&] { return ev->readStreamClosed; }) == 1; }));
  child->writeData({'b', 'y', 'e'}, -1, 5);
  ASSERT_TRUE(waitFor([&] { return ev->locked([&] { return ev->writes.size(); }) == 1; }));
  child->disconnectAfterWriting();
  EXPECT_EQ(client.readUntilClosed(), "bye");
  drainDelegateQueue();
  EXPECT_EQ(ev->locked([&] { return ev->readStreamClosed; }), 1);
}

TEST_F(GCDAsyncSocketTest, LargeWriteThenDisconnectAfterWritingSendsEverything) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->performBlock([&] {
    int small = 16384;
    ::setsockopt(child->socketFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  const size_t total = 2 * 1024 * 1024;
  hv::Data big(total);
  for (size_t i = 0; i < total; ++i) big[i] = static_cast<uint8_t>(i * 7);
  child->writeData(big, -1, 42);
  child->writeData({}, -1, 43);  // empty: no callback
  child->disconnectAfterWriting();
  child->readDataWithTimeout(-1, 44);  // forbidden now: ignored
  ASSERT_TRUE(waitFor([&] { return ev->locked([&] { return !ev->partialWrites.empty(); }); }));

  bool closed = false;
  std::string got = client.readUntilClosed(30, &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(
      std::equal(got.begin(), got.end(), big.begin(), [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }));
  EXPECT_FALSE(lastError());
  EXPECT_EQ(ev->locked([&] { return ev->writes; }), std::vector<long>{42});
  EXPECT_TRUE(reads().empty());
}

TEST_F(GCDAsyncSocketTest, ReadTimeoutCanBeExtendedOnce) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  ev->locked([&] { return ev->extendReadsBy = 10; });
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  child->readDataToLength(4, 30, 1);
  client.send("ab");  // only part of what the read waits for
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }, 600));
  EXPECT_EQ(ev->locked([&] { return ev->readTimeoutElapsed; }), (std::vector<double>{30, 40}));
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->code, GCDAsyncSocketReadTimeoutError);
  EXPECT_EQ(lastError()->description, "Read operation timed out");
}

TEST_F(GCDAsyncSocketTest, AShortReadAfterALongOneTimesOutOnItsOwnTime) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->readDataToLength(1, 500, 1);
  client.send("a");
  ASSERT_TRUE(waitFor([&] { return reads().size() == 1; }));
  // Time moves only from here (the bytes above travelled in real time).
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  const double start = hv::Clock::shared().monotonic();
  child->readDataToLength(1, 5, 2);
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }, 600));
  const double elapsed = hv::Clock::shared().monotonic() - start;
  EXPECT_GE(elapsed, 5);
  EXPECT_LT(elapsed, 10);  // not what was left of the first read's time
  EXPECT_EQ(lastError()->code, GCDAsyncSocketReadTimeoutError);
}

TEST_F(GCDAsyncSocketTest, BytesThatCameInTimeAreReadWhenABusyQueueRunsTheTimeOutFirst) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  child->readDataToLength(4, 30, 1);

  sendOnceTheDeadlinePassedOnAHeldQueue(*child, *clock, 30, client, "abcd");
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(waitFor([&] { return !reads().empty() || disconnects() > 0; }));
  drainDelegateQueue();
  EXPECT_EQ(disconnects(), 0) << (lastError() ? lastError()->description : "");
  EXPECT_EQ(reads(), (std::vector<std::pair<long, std::string>>{{1, "abcd"}}));

  // A read still not whole when its time runs out ends as before.
  child->readDataToLength(4, 30, 2);
  ASSERT_TRUE(client.send("ab"));
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }, 600));
  EXPECT_EQ(lastError()->code, GCDAsyncSocketReadTimeoutError);
}

TEST_F(GCDAsyncSocketTest, AWholeReadLongerThanOneReceiveIsReadWhenABusyQueueRunsTheTimeOutFirst) {
  // More than one receive takes at once: the time-out must not cut a read the peer finished in time.
  const std::string body(80 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(GCDAsyncSocket&)> read;
    std::string sent;
  } cases[] = {
      {"to a length", [&](GCDAsyncSocket& s) { s.readDataToLength(body.size(), 30, 1); }, body},
      {"to a terminator", [](GCDAsyncSocket& s) { s.readDataToData(GCDAsyncSocket::CRLFData(), 30, 1); },
       body + "\r\n"},
  };
  const uint16_t port = listen();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    hvtest::LoopbackClient client(port);
    auto child = accepted(i);
    auto clock = std::make_shared<hv::VirtualClock>();
    hv::ScopedClock scoped(clock);
    cases[i].read(*child);
    const int disconnectsBefore = disconnects();
    const size_t readsBefore = reads().size();
    sendOnceTheDeadlinePassedOnAHeldQueue(*child, *clock, 30, client, cases[i].sent);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(waitFor([&] { return reads().size() > readsBefore || disconnects() > disconnectsBefore; }));
    drainDelegateQueue();
    EXPECT_EQ(disconnects(), disconnectsBefore) << (lastError() ? lastError()->description : "");
    EXPECT_EQ(reads().size(), readsBefore + 1);
    if (reads().size() > readsBefore) {
      EXPECT_EQ(reads().back().second.size(), cases[i].sent.size());
    }
    child->disconnect();
    ASSERT_TRUE(waitFor([&] { return disconnects() > disconnectsBefore; }));
  }
}

// A read armed at a deadline (the rest of a request's head, its body) ends there however late
// it starts: queued behind another read, queued from another queue while the socket's queue is
// busy, or started by a reading of the clock later than the one its time-out was cut by.
TEST_F(GCDAsyncSocketTest, AReadEndsAtItsDeadlineHoweverLateItStarts) {
  enum class Started { BehindAnotherRead, WhileTheSocketQueueIsBusy, ByALaterReadingOfTheClock };
  const uint16_t port = listen();
  size_t row = 0;
  for (Started started :
       {Started::BehindAnotherRead, Started::WhileTheSocketQueueIsBusy, Started::ByALaterReadingOfTheClock}) {
    SCOPED_TRACE(static_cast<int>(started));
    hvtest::LoopbackClient client(port);
    auto child = accepted(row++);
    const int disconnectsBefore = disconnects();
    const size_t readsBefore = reads().size();
    auto clock = std::make_shared<ClockMovingWhenReadOnAQueue>();
    hv::ScopedClock scoped(clock);
    const double deadline = clock->monotonic() + 10;
    // Its time-out cut to the deadline by the caller's own reading of the clock, as the HTTP
    // connection cuts it. The clock moves only when the test moves it: no loop runs meanwhile.
    auto readTheRest = [&] { child->readDataToLength(4, deadline - clock->monotonic(), 2, deadline); };
    switch (started) {
      case Started::BehindAnotherRead:
        child->readDataToLength(1, 10, 1);
        readTheRest();
        clock->advance(6);
        ASSERT_TRUE(client.send("a"));
        ASSERT_TRUE(hvtest::pollUntil([&] { return reads().size() == readsBefore + 1; }));
        break;
      case Started::WhileTheSocketQueueIsBusy: {
        std::promise<void> held, release;
        std::thread holder([&] {
          child->performBlock([&] {
            held.set_value();
            release.get_future().wait();
          });
        });
        held.get_future().wait();
        readTheRest();
        clock->advance(6);
        release.set_value();
        holder.join();
        child->performBlock([] {});  // the read has started
        break;
      }
      case Started::ByALaterReadingOfTheClock:
        child->performBlock([&] {
          clock->queue_ = hv::DispatchQueue::current();
          clock->moving_ = true;
          readTheRest();
          clock->moving_ = false;
        });
        ASSERT_GT(clock->moved(), 1);  // the caller's reading and the socket's
        break;
    }
    clock->advanceTo(deadline + 0.5 - clock->moved());
    ASSERT_GE(clock->monotonic(), deadline + 0.5);
    const bool ended = hvtest::pollUntil([&] { return disconnects() > disconnectsBefore; });
    EXPECT_TRUE(ended) << "the read outlived its deadline";
    if (ended) {
      EXPECT_EQ(lastError()->code, GCDAsyncSocketReadTimeoutError);
    }
  }
}

TEST_F(GCDAsyncSocketTest, WriteTimesOutWhenThePeerStopsReading) {
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  child->performBlock([&] {
    int small = 4096;
    ::setsockopt(child->socketFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  child->writeData(hv::Data(16 * 1024 * 1024, 'z'), 5, 1);
  ASSERT_TRUE(waitFor([&] { return disconnects() == 1; }, 600));
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->code, GCDAsyncSocketWriteTimeoutError);
  EXPECT_EQ(ev->locked([&] { return ev->writeTimeoutElapsed; }), std::vector<double>{5});
  EXPECT_TRUE(ev->locked([&] { return ev->writes.empty(); }));
}

// A write queued behind another gets what is left of their deadline where it starts, not
// its time-out over again: an answer's body behind a head the peer took late still ends at
// the answer's deadline.
TEST_F(GCDAsyncSocketTest, AWriteQueuedBehindAnotherEndsAtTheirDeadline) {
  hvtest::LoopbackClient client(listen());
  int small = 4096;  // both ends: the kernel holds far less than the 256 KiB head
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto child = accepted();
  child->performBlock([&] { ::setsockopt(child->socketFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small); });
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  const double deadline = clock->monotonic() + 10;
  child->writeData(hv::Data(256 * 1024, 'h'), 10, 1, deadline);
  child->writeData(hv::Data(256 * 1024, 'b'), 10, 2, deadline);
  clock->advance(6);
  // The peer takes the head only now, and then stops reading. Waits in real time: the clock
  // stands meanwhile.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
  char piece[65536];
  while (ev->locked([&] { return ev->writes.empty(); })) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the head was never written";
    pollfd readable{client.fd(), POLLIN, 0};
    if (::poll(&readable, 1, 10) == 1) {
      ASSERT_GT(::recv(client.fd(), piece, sizeof piece, MSG_DONTWAIT), 0);
    }
  }
  clock->advance(4.5);
  while (disconnects() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the body outlived the deadline";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(lastError());
  EXPECT_EQ(lastError()->code, GCDAsyncSocketWriteTimeoutError);
  EXPECT_EQ(ev->locked([&] { return ev->writes; }), std::vector<long>{1});
}

// A busy machine can move the clock on between two readings of one thread: here each reading
// on the socket's queue moves it a second on. A write's time-out still ends where the socket
// measured it from, not where a later reading would put its timer: when the write starts (its
// time-out, or a deadline of its own), and when a kept timer fires and waits on for the rest.
TEST_F(GCDAsyncSocketTest, AWriteTimesOutAtItsDeadlineWhenTheClockMovesOnTheSocketQueue) {
  enum class Timed { ByItsTimeOut, ByItsOwnDeadline, ByAKeptTimerThatWaitsOn };
  const uint16_t port = listen();
  size_t row = 0;
  for (Timed timed : {Timed::ByItsTimeOut, Timed::ByItsOwnDeadline, Timed::ByAKeptTimerThatWaitsOn}) {
    SCOPED_TRACE(static_cast<int>(timed));
    hvtest::LoopbackClient client(port);
    int small = 4096;  // the peer takes a few kilobytes and no more
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto child = accepted(row++);
    const int disconnectsBefore = disconnects();
    auto clock = std::make_shared<ClockMovingWhenReadOnAQueue>();
    hv::ScopedClock scoped(clock);
    double deadline = 0;
    child->performBlock([&] {
      ::setsockopt(child->socketFD(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      clock->queue_ = hv::DispatchQueue::current();
      const double started = clock->monotonic();
      deadline = started + 10;
      if (timed == Timed::ByAKeptTimerThatWaitsOn) {
        child->writeData(hv::Data(10, 's'), 5, 1);  // taken at once; its timer stays armed for 5
        return;
      }
      clock->moving_ = true;
      if (timed == Timed::ByItsTimeOut)
        child->writeData(hv::Data(1024 * 1024, 'w'), 10, 2);
      else
        child->writeData(hv::Data(1024 * 1024, 'w'), 100, 2, deadline);
      clock->moving_ = false;
    });
    if (timed == Timed::ByAKeptTimerThatWaitsOn) {
      ASSERT_TRUE(waitFor([&] { return ev->locked([&] { return ev->writes; }) == std::vector<long>{1}; }));
      child->writeData(hv::Data(1024 * 1024, 'w'), 10, 2);  // keeps the timer, 5 more to wait
      child->performBlock([&] { clock->moving_ = true; });
      clock->advanceTo(deadline - 5);  // the kept timer fires and reads the clock
      ASSERT_TRUE(waitFor([&] { return clock->readings_.load() > 0; }));
      child->performBlock([&] { clock->moving_ = false; });
    }
    clock->advanceTo(deadline + 0.5 - clock->moved());
    ASSERT_GE(clock->monotonic(), deadline + 0.5);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::duration<double>(hvtest::kHangGuardSeconds);
    while (disconnects() == disconnectsBefore) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the write outlived its deadline";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(lastError());
    EXPECT_EQ(lastError()->code, GCDAsyncSocketWriteTimeoutError);
  }
}

TEST_F(GCDAsyncSocketTest, WritesWhoseTimeOutsEndAtOneDeadlineKeepOneTimer) {
  // As an HTTP answer does: each write's time-out is what is left of one deadline, measured
  // just before the write, so each ends a moment before or after the last (here a few
  // microseconds before). The armed timer serves them all; a new one for each would wake
  // the timer thread each time (this one is its next deadline: before other tests' time-outs).
  // On a clock that stands still the timer thread wakes only when told to, so its count of
  // wake-ups is that of the timers armed, however busy the machine. No loop runs meanwhile:
  // a loop moves such a clock on to the next deadline once all looks idle.
  hvtest::LoopbackClient client(listen());
  auto child = accepted();
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  const double deadline = hv::Clock::shared().monotonic() + 20;
  auto writeOne = [&](long tag) {
    child->performBlock(
        [&] { child->writeData(hv::Data{'x'}, deadline - hv::Clock::shared().monotonic() - 5e-6 * tag, tag); });
    return hvtest::pollUntil(
               [&] { return ev->locked([&] { return ev->writes.size(); }) == static_cast<size_t>(tag); }) &&
           hvtest::pollUntil([] { return hvtest::threadsAsleep("hv-timers"); });
  };
  ASSERT_TRUE(writeOne(1));
  const auto before = hvtest::threadWakeups("hv-timers");
  ASSERT_TRUE(before) << "no timer thread";
  for (long tag = 2; tag <= 100; ++tag) ASSERT_TRUE(writeOne(tag));
  EXPECT_LT(*hvtest::threadWakeups("hv-timers") - *before, 10u);
}

TEST_F(GCDAsyncSocketTest, ConnectReportsSuccessAndFailures) {
  uint16_t port = listen();
  auto cev = std::make_shared<SocketEvents>();
  auto client = GCDAsyncSocket::create(cev, dq);
  hv::Error e;
  ASSERT_TRUE(client->connectToHost("localhost", port, 5, &e)) << e.description;
  ASSERT_TRUE(waitFor([&] { return cev->locked([&] { return cev->connects; }) == 1; }));
  EXPECT_EQ(client->connectedPort(), port);
  auto child = accepted();
  client->writeData({'h', 'i'}, -1, 1);
  child->readDataToLength(2, -1, 2);
  ASSERT_TRUE(waitFor([&] { return reads().size() == 1; }));
  EXPECT_EQ(reads()[0].second, "hi");

  // Refused: a port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);
  auto refusedEvents = std::make_shared<SocketEvents>();
  auto refused = GCDAsyncSocket::create(refusedEvents, dq);
  ASSERT_TRUE(refused->connectToHost("127.0.0.1", ntohs(sa.sin_port), -1, &e));
  ASSERT_TRUE(waitFor([&] { return refusedEvents->locked([&] { return refusedEvents->disconnects; }) == 1; }));
  EXPECT_EQ(refusedEvents->lastError->code, ECONNREFUSED);

  auto noDelegate = GCDAsyncSocket::create();
  EXPECT_FALSE(noDelegate->connectToHost("localhost", port, -1, &e));
  EXPECT_EQ(e.description, "Attempting to connect without a delegate. Set a delegate first.");
  auto s = GCDAsyncSocket::create(cev, dq);
  EXPECT_FALSE(s->connectToHost("", port, -1, &e));
  EXPECT_EQ(e.description, "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string.");
  EXPECT_FALSE(s->connectToAddress(hv::Data(5, 0), -1, &e));
  EXPECT_EQ(e.description, "A valid IPv4 or IPv6 address was not given");

  // A socket that never started closes without telling anyone.
  s->disconnect();
  drainDelegateQueue();
  EXPECT_EQ(cev->locked([&] { return cev->disconnects; }), 0);
}

// A TLS client (our socket) against a TLS server (our socket), with a fresh identity.
TEST_F(GCDAsyncSocketTest, TLSBetweenTwoSocketsAndCertificateChecks) {
  uint16_t port = listen();
  auto identity = hvtest::makeSelfSignedIdentity();
  auto expired = hvtest::makeSelfSignedIdentity(true);

  struct Case {
    const char* what;
    const hvtest::TLSIdentity* serverIdentity;
    bool allowsAnyRoot, allowsExpired;
    bool expectSecure;
  } cases[] = {
      {"trusted by setting", &identity, true, false, true},
      {"unknown root refused", &identity, false, false, false},
      {"expired refused", &expired, true, false, false},
      {"expired allowed", &expired, true, true, true},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    std::shared_ptr<GCDAsyncSocket> child;
    {
      auto cev = std::make_shared<SocketEvents>();
      auto client = GCDAsyncSocket::create(cev, dq);
      hv::Error e;
      EXPECT_TRUE(client->connectToHost("127.0.0.1", port, 5, &e));
      auto serverSide = accepted(index++);
      child = serverSide;
      hv::Dictionary serverSettings;
      serverSettings.set(kCFStreamSSLIsServer, hv::Value(true));
      serverSettings.set(kCFStreamSSLCertificates, hv::Value(hv::Array{hv::Value(c.serverIdentity->identityPEM())}));
      serverSide->startTLS(serverSettings);
      hv::Dictionary clientSettings;
      clientSettings.set(kCFStreamSSLPeerName, hv::Value("localhost"));
      clientSettings.set(kCFStreamSSLAllowsAnyRoot, hv::Value(c.allowsAnyRoot));
      clientSettings.set(kCFStreamSSLAllowsExpiredCertificates, hv::Value(c.allowsExpired));
      client->startTLS(clientSettings);
      client->writeData({'p', 'i', 'n', 'g'}, -1, 1);
      client->readDataToLength(4, -1, 2);
      serverSide->readDataToLength(4, -1, 3);
      serverSide->writeData({'p', 'o', 'n', 'g'}, -1, 4);
      if (c.expectSecure) {
        EXPECT_TRUE(waitFor([&] { return cev->locked([&] { return cev->reads.size(); }) == 1; })) << c.what;
        EXPECT_EQ(cev->locked([&] { return cev->reads; }).at(0).second, "pong");
        EXPECT_TRUE(client->isSecure());
        EXPECT_EQ(cev->locked([&] { return cev->secured; }), 1);
        client->disconnect();
      } else {
        EXPECT_TRUE(waitFor([&] { return cev->locked([&] { return cev->disconnects; }) == 1; })) << c.what;
        auto err = cev->locked([&] { return cev->lastError; });
        EXPECT_TRUE(err && err->domain == GCDAsyncSocketSSLErrorDomain) << c.what;
        EXPECT_TRUE(cev->locked([&] { return cev->reads.empty(); }));
      }
    }
    if (c.expectSecure) {
      EXPECT_TRUE(waitFor([&] {
        return ev->locked([&] {
          return std::count_if(ev->reads.begin(), ev->reads.end(), [](auto& r) { return r.second == "ping"; });
        }) >= 1;
      }));
    }
    child->disconnect();
  }
}

TEST(GCDAsyncSocketErrorTest, OwnErrorTextsComeFromTheStringsTable) {
  hvtest::TempDir dir;
  const auto bundle = dir.path() / "Texts.app";
  std::filesystem::create_directories(bundle / "Contents/Resources/en.lproj");
  std::ofstream(bundle / "Contents/Resources/en.lproj/GCDAsyncSocket.strings")
      << "\"GCDAsyncSocketReadTimeoutError\" = \"Reading took too long\";\n";
  hv::Bundle::setMainBundlePath(bundle.string());
  auto socket = GCDAsyncSocket::create();
  // Its texts were read when it was made: a later main bundle changes nothing for it.
  hv::Bundle::setMainBundlePath("");
  EXPECT_EQ(socket->readTimeoutError().description, "Reading took too long");
  EXPECT_EQ(socket->writeTimeoutError().description, "Write operation timed out");  // not in the table
  EXPECT_EQ(socket->readTimeoutError().code, GCDAsyncSocketReadTimeoutError);
}

}  // namespace
