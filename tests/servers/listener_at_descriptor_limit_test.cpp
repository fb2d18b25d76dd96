// The heartbeat listener in a process of its own whose descriptor limit is the common 1,024,
// against 520 peers that hold its places as hostile peers do and come back once closed: the
// page's own client is answered at every poll; and the launched application is answered
// through busy keep-alive peers, also beside thousands of another process's connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "servers/HeartbeatListenerConnection.h"
#include "support/build_paths.h"
#include "support/child_process.h"
#include "support/hang_guard.h"
#include "support/temp_home.h"
#include "support/thread_wakeups.h"
#include "support/wait_bounds.h"

namespace {

constexpr size_t kPeers = 520;
constexpr double kHangGuard = hvtest::kHangGuardSeconds;

struct Attack {
  const char* what;
  std::string opening;   // sent on each connection
  std::string trickled;  // sent again before each poll of the page
  bool idleAfterAnswer;  // only just answered: such peers keep their places for a while
  bool smallWindow;      // never reads, and takes little: the answers pile up
};

std::string pipelinedGets(int count) {
  std::string gets;
  for (int i = 0; i < count; ++i) gets += request("GET", "/");
  return gets;
}

const Attack kAttacks[] = {
    {"slow heads", "GET / HTTP/1.1\r\nHost: localhost\r\n", "X-Line: x\r\n", false, false},
    {"slow chunked bodies", "POST /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n", "1\r\nx\r\n", false,
     false},
    {"idle keep-alive peers", request("GET", "/"), "", true, false},
    {"slow readers of pipelined answers", pipelinedGets(2000), "", false, true},
};

void sendWithoutWaiting(int fd, const std::string& bytes) {
  if (fd >= 0 && !bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool closedByServer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

// The peers' descriptors, closed however the test ends: a failed assertion must not leave
// them to the tests after it.
struct PeerDescriptors : std::vector<int> {
  explicit PeerDescriptors(size_t count) : std::vector<int>(count, -1) {}
  ~PeerDescriptors() {
    for (int fd : *this)
      if (fd >= 0) ::close(fd);
  }
};

struct Listener {
  std::unique_ptr<hvtest::ChildProcess> process;
  uint16_t port = 0;
  size_t places = 0;
  uint16_t channelPort = 0;
};

const std::string kFixture = std::string(HV_BUILD_DIR) + "/tests/limited-listener";

// Starts the listener at the limit and waits for it to report its port and its places.
// `launched`: the process it takes for the launched application. `withChannel`: the
// command channel's server runs beside it (its port in `channelPort`). `timeStandsStill`:
// no peer's wait runs out in it.
Listener startListenerAtLimit(const hvtest::TempDir& dir, int limit, std::optional<pid_t> launched = std::nullopt,
                              bool withChannel = false, bool timeStandsStill = false) {
  Listener listener;
  const std::string portFile = (dir.path() / "port").string();
  const std::string channelPortFile = (dir.path() / "channel-port").string();
  std::vector<std::string> arguments{std::to_string(limit), portFile};
  if (launched || withChannel) arguments.push_back(std::to_string(launched.value_or(0)));
  if (withChannel) arguments.push_back(channelPortFile);
  listener.process = hvtest::ChildProcess::start(
      kFixture, arguments, {std::string("HV_LISTENER_TIME=") + (timeStandsStill ? "still" : "real")});
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuard);
  while (std::chrono::steady_clock::now() < giveUp) {
    std::ifstream in(portFile);
    if (in >> listener.port >> listener.places) break;
    if (listener.process->waitForExit(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (withChannel) std::ifstream(channelPortFile) >> listener.channelPort;
  return listener;
}

// Time stands still in the listener but for the idle peers, which give way only once they
// have waited: no other peer's wait runs out, so the attack holds the places however slow
// the machine is, and only newcomers (the page's client, the peers that come back) free
// them. (On a real clock a machine too slow to fill the places before the answers' bound
// would see the peers give way of their own accord, and come back by hundreds, each with
// its requests to answer, ahead of the page's client.)
TEST(ListenerAtTheCommonDescriptorLimit, ThePagesClientIsAnsweredThroughEveryAttack) {
  EnoughDescriptorsForPeers descriptors;  // the peers' own descriptors are this process's
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.what);
    hvtest::TempDir dir;
    Listener listener = startListenerAtLimit(dir, 1024, std::nullopt, false, !attack.idleAfterAnswer);
    ASSERT_NE(listener.port, 0) << "the listener did not start";
    EXPECT_GE(listener.places, 400u);
    ASSERT_LT(listener.places, kPeers) << "the peers must be more than the places";

    PeerDescriptors peers(kPeers);
    auto come = [&](int& fd) {
      if (fd >= 0) ::close(fd);
      fd = connectRawPeer(listener.port, attack.smallWindow);
      sendWithoutWaiting(fd, attack.opening);
    };
    for (int& fd : peers) come(fd);
    // The listener is full once peers beyond its places have been closed or turned away.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuard);
    size_t closed = 0;
    while (closed < kPeers - listener.places && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      closed = 0;
      for (int fd : peers) closed += closedByServer(fd) ? 1 : 0;
    }
    ASSERT_GE(closed, kPeers - listener.places);

    // A slow reader's connection writes many answers before it gives way, each with a
    // time-out. Only a deadline sooner than its next one wakes the listener's timer thread:
    // not each answer.
    const std::string pid = std::to_string(listener.process->pid());
    const auto timerWakeupsBefore = hvtest::threadWakeups("hv-timers", pid);
    ASSERT_TRUE(timerWakeupsBefore) << "no timer thread in the listener";
    size_t comeBacks = 0;

    for (int poll = 0; poll < 6; ++poll) {
      SCOPED_TRACE(poll);
      // Peers answered a moment ago keep their places for a second: the page polls every two.
      if (attack.idleAfterAnswer) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // Closed peers come back at once, the others go on as before.
      for (int& fd : peers) {
        if (closedByServer(fd)) {
          come(fd);
          ++comeBacks;
        } else {
          sendWithoutWaiting(fd, attack.trickled);
        }
      }
      hvtest::LoopbackClient page(listener.port);
      ASSERT_TRUE(page.send(request("GET", "/")));
      auto reply = page.readResponse(kHangGuard);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, kAcrobatListenerDefaultReply);
    }
    if (attack.smallWindow) {  // the other attacks' peers wait for time-outs that may fire meanwhile
      EXPECT_LT(*hvtest::threadWakeups("hv-timers", pid) - *timerWakeupsBefore, 2 * (listener.places + comeBacks));
    }
    hv::test::madeProgress(std::string("the page's polls through ") + attack.what);
  }
}

// Whether the process runs (a zombie has ended).
bool running(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z';
}

// The hang guard ends a test program that hangs, where no test can end what it started:
// the listener such a test runs ends with the program, not after it.
TEST(ListenerAtTheCommonDescriptorLimit, TheListenerOfATestProgramTheHangGuardEndsEndsWithIt) {
  hvtest::TempDir dir;
  const std::string pidFile = (dir.path() / "listener").string();
  auto program =
      hvtest::ChildProcess::start(std::filesystem::read_symlink("/proc/self/exe").string(),
                                  {"--gtest_filter=ListenerAtTheCommonDescriptorLimit.DISABLED_HangsBesideItsListener",
                                   "--gtest_also_run_disabled_tests"},
                                  {"HV_LISTENER_PID_FILE=" + pidFile, "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->waitForExit(kHangGuard), 3) << "the guard did not end the program";
  pid_t listener = 0;
  ASSERT_TRUE(std::ifstream(pidFile) >> listener) << "the listener did not start";
  const bool ended = hvtest::pollUntil([&] { return !running(listener); });
  EXPECT_TRUE(ended) << "the listener outlived the test program";
  std::error_code error;
  if (!ended && std::filesystem::read_symlink("/proc/" + std::to_string(listener) + "/exe", error) == kFixture)
    ::kill(listener, SIGKILL);
}

// Run by the test above only, in a program of its own: a test that hangs while its listener
// runs, and which the guard ends.
TEST(ListenerAtTheCommonDescriptorLimit, DISABLED_HangsBesideItsListener) {
  const char* pidFile = std::getenv("HV_LISTENER_PID_FILE");
  ASSERT_NE(pidFile, nullptr);
  hvtest::TempDir dir;
  Listener listener = startListenerAtLimit(dir, 1024);
  ASSERT_NE(listener.port, 0) << "the listener did not start";
  {
    std::ofstream(std::string(pidFile) + ".part") << listener.process->pid() << '\n';
    std::rename((std::string(pidFile) + ".part").c_str(), pidFile);
  }
  hv::test::endHungProgram("a test that hangs beside its listener");
}

// Another process holding `connections` loopback connections until it is dropped: the
// machine's TCP table grows by twice that.
std::unique_ptr<hvtest::ChildProcess> crowdOfConnections(const hvtest::TempDir& dir, size_t connections) {
  const std::string readyFile = (dir.path() / "crowd").string();
  auto crowd = hvtest::ChildProcess::start(kFixture, {"crowd", std::to_string(connections), readyFile});
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuard);
  size_t held = 0;
  while (!(std::ifstream(readyFile) >> held) && !crowd->waitForExit(0) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held, connections) << "the crowd could not hold its connections (its output says why)";
  return crowd;
}

// 520 peers that each send a GET every half second, and come back 50 ms after being closed,
// hold the listener's 512 places with connections answered less than a second ago: none
// gives way to a newcomer of their own. The launched application is still answered, on a
// connection it keeps between its polls and on a new one at each poll. Each of its
// newcomers is checked for being favoured while `otherConnections` loopback connections of
// another process fill the machine's table (none: 0).
// A peer asks again only once answered: a sanitizer build on a loaded machine may serve
// fewer requests a second than the peers would send on a clock, and the requests sent
// ahead would pile up without bound, the application's poll queued behind them all.
void launchedApplicationIsAnsweredThroughBusyPeers(size_t otherConnections) {
  EnoughDescriptorsForPeers descriptors;
  hvtest::TempDir dir;
  std::unique_ptr<hvtest::ChildProcess> crowd;
  if (otherConnections) {
    crowd = crowdOfConnections(dir, otherConnections);
    if (::testing::Test::HasFailure()) return;
  }
  const std::string goFile = (dir.path() / "go").string();
  constexpr int kPolls = 8;
  // It polls once told the port, as an application does about every second and a half.
  auto application = hvtest::ChildProcess::start(kFixture, {"poll", goFile, std::to_string(kPolls), "1500"});
  Listener listener = startListenerAtLimit(dir, 1024, application->pid());
  ASSERT_NE(listener.port, 0) << "the listener did not start";
  ASSERT_LT(listener.places, kPeers) << "the peers must be more than the places";

  using Clock = std::chrono::steady_clock;
  PeerDescriptors fds(kPeers);
  std::vector<Clock::time_point> next(kPeers);  // each peer's next request, or its return
  std::vector<bool> asked(kPeers);              // its request is not answered yet
  size_t replies = 0, closes = 0;
  auto ask = [&](size_t i) {
    sendWithoutWaiting(fds[i], request("GET", "/"));
    asked[i] = true;
    next[i] = Clock::now() + std::chrono::milliseconds(500);
  };
  auto come = [&](size_t i) {
    fds[i] = connectRawPeer(listener.port, false);
    ask(i);
  };
  // One round of the peers' life: read what came, come back when closed, ask again when
  // answered and due.
  auto serve = [&] {
    std::vector<pollfd> ready;
    for (int fd : fds) ready.push_back({fd, POLLIN | POLLRDHUP, 0});
    (void)::poll(ready.data(), ready.size(), 5);
    const auto now = Clock::now();
    for (size_t i = 0; i < kPeers; ++i) {
      if (fds[i] >= 0 && ready[i].revents) {
        char bytes[4096];
        const ssize_t got = ::recv(fds[i], bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) {
          for (ssize_t at = 0; at + 8 <= got; ++at) {
            if (std::memcmp(bytes + at, "HTTP/1.1", 8) != 0) continue;
            ++replies;
            asked[i] = false;
          }
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds[i]);
          fds[i] = -1;
          next[i] = now + std::chrono::milliseconds(50);
          ++closes;
        }
      }
      if (now < next[i]) continue;
      if (fds[i] < 0)
        come(i);
      else if (!asked[i])
        ask(i);
    }
  };
  for (size_t i = 0; i < kPeers; ++i) come(i);
  // Full once peers beyond its places have been turned away.
  const auto giveUp = Clock::now() + std::chrono::duration<double>(kHangGuard);
  while (closes < kPeers - listener.places && Clock::now() < giveUp) serve();
  ASSERT_GE(closes, kPeers - listener.places);

  {
    std::ofstream(goFile + ".part") << listener.port << '\n';
    std::rename((goFile + ".part").c_str(), goFile.c_str());
  }
  const size_t repliesBefore = replies, closesBefore = closes;
  std::optional<int> status;
  while (!(status = application->waitForExit(0)) && Clock::now() < giveUp + std::chrono::seconds(120)) serve();
  ASSERT_TRUE(status) << "a hang guard";
  EXPECT_EQ(*status, 0) << "polls of the launched application went unanswered (its output says how many)";
  // The peers were busy meanwhile, and their newcomers turned away.
  EXPECT_GT(replies - repliesBefore, kPeers);
  EXPECT_GT(closes - closesBefore, 0u);
  if (crowd) {
    EXPECT_FALSE(crowd->waitForExit(0)) << "the crowd ended before the polls did";
  }
}

TEST(ListenerAtTheCommonDescriptorLimit, TheLaunchedApplicationIsAnsweredThroughBusyKeepAlivePeers) {
  launchedApplicationIsAnsweredThroughBusyPeers(0);
}

// The check asks about the one connection: a table thousands of lines long, another
// process's, costs it nothing a poll would notice (its cost against the table's size is
// measured in bench/favoured_check.sh).
TEST(ListenerAtTheCommonDescriptorLimit, TheLaunchedApplicationIsAnsweredBesideAnotherProcesssConnections) {
  launchedApplicationIsAnsweredThroughBusyPeers(3000);
}

// Descriptors the process holds open now; nothing when they cannot be counted.
std::optional<size_t> openDescriptors(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  if (error) return std::nullopt;
  return count;
}

// A peer that connects without waiting (a full backlog would hold a blocking connect), sends
// its opening once it can, and comes back at once when closed.
struct FloodPeer {
  int fd = -1;
  bool sent = false;
};

int connectWithoutWaiting(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Many more peers than the listener has places, whose newcomers each wait for the answer
// whether they are favoured, beside a flood of upgrade requests on the command channel's
// server, in one process at the common limit of 1,024 descriptors: the process keeps
// descriptors below its limit, so the answers can still be asked for, and every poll of the
// launched application (on a connection it keeps and on a new one) is answered.
TEST(ListenerAtTheCommonDescriptorLimit, AListenerAndAChannelFloodLeaveThePollsTheirAnswers) {
  EnoughDescriptorsForPeers descriptors;
  hvtest::TempDir dir;
  constexpr size_t kListenerPeers = 1500;
  constexpr size_t kChannelPeers = 400;
  constexpr int kLimit = 1024;
  const std::string goFile = (dir.path() / "go").string();
  auto application = hvtest::ChildProcess::start(kFixture, {"poll", goFile, "12", "1500"});
  Listener listener = startListenerAtLimit(dir, kLimit, application->pid(), true);
  ASSERT_NE(listener.port, 0) << "the listener did not start";
  ASSERT_NE(listener.channelPort, 0) << "the channel did not start";

  const std::string listenerOpening = "GET / HTTP/1.1\r\nHost: localhost\r\n";  // never finished
  const std::string channelOpening =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Flood {
    uint16_t port;
    const std::string* opening;
    std::vector<FloodPeer> peers;
    size_t closes = 0;
  };
  Flood floods[] = {{listener.port, &listenerOpening, std::vector<FloodPeer>(kListenerPeers)},
                    {listener.channelPort, &channelOpening, std::vector<FloodPeer>(kChannelPeers)}};
  struct CloseAll {
    Flood* floods;
    ~CloseAll() {
      for (int i = 0; i < 2; ++i)
        for (FloodPeer& peer : floods[i].peers)
          if (peer.fd >= 0) ::close(peer.fd);
    }
  } closeAll{floods};
  // One round: read what came, open what is connected, come back when closed.
  auto serve = [&] {
    for (Flood& flood : floods) {
      std::vector<pollfd> ready;
      for (const FloodPeer& peer : flood.peers)
        ready.push_back({peer.fd, static_cast<short>(POLLIN | POLLRDHUP | (peer.sent ? 0 : POLLOUT)), 0});
      (void)::poll(ready.data(), ready.size(), 2);
      for (size_t i = 0; i < flood.peers.size(); ++i) {
        FloodPeer& peer = flood.peers[i];
        const short events = ready[i].revents;
        if (peer.fd >= 0 && (events & (POLLRDHUP | POLLHUP | POLLERR))) {
          ::close(peer.fd);
          peer = FloodPeer{};
          ++flood.closes;
        }
        if (peer.fd < 0) {
          peer.fd = connectWithoutWaiting(flood.port);
          continue;
        }
        if (events & POLLIN) {
          char bytes[4096];
          (void)::recv(peer.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        }
        if (!peer.sent && (events & POLLOUT))
          peer.sent = ::send(peer.fd, flood.opening->data(), flood.opening->size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
      }
    }
  };
  using Clock = std::chrono::steady_clock;
  const auto giveUp = Clock::now() + std::chrono::duration<double>(kHangGuard);
  // The listener is full once peers beyond its places have been turned away.
  ASSERT_LT(listener.places, kListenerPeers);
  while (floods[0].closes < kListenerPeers - listener.places && Clock::now() < giveUp) serve();
  ASSERT_GE(floods[0].closes, kListenerPeers - listener.places);

  {
    std::ofstream(goFile + ".part") << listener.port << '\n';
    std::rename((goFile + ".part").c_str(), goFile.c_str());
  }
  size_t mostDescriptors = 0;
  auto nextCount = Clock::now();
  std::optional<int> status;
  while (!(status = application->waitForExit(0)) && Clock::now() < giveUp + std::chrono::seconds(120)) {
    serve();
    if (Clock::now() < nextCount) continue;
    nextCount = Clock::now() + std::chrono::milliseconds(50);
    // Not counted once it has ended (the check after the polls says so).
    if (const std::optional<size_t> open = openDescriptors(listener.process->pid()))
      mostDescriptors = std::max(mostDescriptors, *open);
  }
  ASSERT_TRUE(status) << "a hang guard";
  EXPECT_EQ(*status, 0) << "polls of the launched application went unanswered (its output says how many)";
  EXPECT_LT(mostDescriptors, static_cast<size_t>(kLimit)) << "the listener's process used up its descriptors";
  EXPECT_FALSE(listener.process->waitForExit(0)) << "the listener ended";
  EXPECT_GT(floods[1].closes, 0u) << "the channel's flood was never turned away";
}

}  // namespace
