// A loopback HTTP server for tests, with a run-loop wait on a client socket (so that
// a virtual clock can move while the test waits for the server's answer).
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "hv/run_loop.h"
#include "servers/HTTPServer.h"
#include "support/loopback_client.h"
#include "support/wait_bounds.h"

// Sets the process's soft limit on descriptors (at most the hard one) while it lives.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit changed = saved_;
    changed.rlim_cur = std::min(soft, saved_.rlim_max);
    restore_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~ScopedDescriptorLimit() {
    if (restore_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
  bool restore_ = false;
};

template <typename ConnectionClass>
struct TestHTTPServer {
  std::shared_ptr<HTTPServer> server = std::make_shared<HTTPServer>();
  uint16_t port = 0;

  explicit TestHTTPServer(std::optional<std::string> documentRoot = std::nullopt) {
    server->setConnectionClass<ConnectionClass>();
    if (documentRoot) server->setDocumentRoot(std::move(documentRoot));
    hv::Error e;
    EXPECT_TRUE(server->start(&e)) << e.description;
    port = server->listeningPort();
  }
  ~TestHTTPServer() { server->stop(); }
};

// A connection class that counts, for each server, the answers its connections have
// finished writing. Once the count has gone up, the connection waits for its peer's next
// request: a peer reads its answer before the server has seen the write end, so a virtual
// clock moved on as soon as the peer has read would also move the start of that wait. The
// count is the server's own: a server a test has let go may still finish an answer it had
// written, after the next server's count began.
template <typename Base>
class AnswerCounting : public Base {
 public:
  using Base::Base;
  static size_t finished(const HTTPServer& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = finished_.find(&server);
    return it == finished_.end() ? 0 : it->second;
  }
  void socketDidWriteDataWithTag(const std::shared_ptr<GCDAsyncSocket>& sock, long tag) override {
    Base::socketDidWriteDataWithTag(sock, tag);
    if (tag != HTTPConnection::HTTP_RESPONSE) return;
    // A server gone meanwhile counts for nobody: a new one may have taken its address.
    if (auto server = this->config() ? this->config()->server() : nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_[server.get()];
    }
  }

 private:
  static inline std::mutex mutex_;
  static inline std::map<const HTTPServer*, size_t> finished_;
};

// A server that holds at most `bound` connections: it starts while the soft descriptor
// limit is one it sizes that bound from.
template <typename ConnectionClass>
std::unique_ptr<TestHTTPServer<ConnectionClass>> testServerWithBound(size_t bound) {
  ScopedDescriptorLimit limit(bound * HTTPServer::kDescriptorsPerConnection * 2);
  auto http = std::make_unique<TestHTTPServer<ConnectionClass>>();
  EXPECT_EQ(http->server->maxConnections(), bound);
  return http;
}

// Runs this thread's loop until the client's socket is readable (or closed). Clock time
// moves in steps of a second: the peer's bytes may reach us a little after the server
// has gone quiet, and a virtual clock must not run past that in one jump.
inline bool runLoopUntilReadable(hvtest::LoopbackClient& client, double timeoutSeconds) {
  auto& loop = hv::RunLoop::current();
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto id = loop.watchFd(client.fd(), hv::FdReadable, [ready](unsigned) { *ready = true; });
  // A virtual clock can run through the whole budget before a starved server thread has
  // even read the request: the wait also lasts that long in real time (at most 2 minutes).
  const auto realStart = std::chrono::steady_clock::now();
  const auto realFloor = std::chrono::duration<double>(std::min(timeoutSeconds, 120.0));
  bool ok = false;
  for (double waited = 0; !ok && (waited < timeoutSeconds || std::chrono::steady_clock::now() - realStart < realFloor);
       waited += 1) {
    ok = loop.runUntil([&] { return ready->load(); }, 1);
    if (!ok) {
      pollfd p{client.fd(), POLLIN, 0};
      ok = ::poll(&p, 1, 0) > 0;
    }
  }
  loop.unwatchFd(id);
  return ok;
}

// Whether the server closed the client's connection, looked at without waiting; what it
// sent before stays unread.
inline bool serverHasClosed(hvtest::LoopbackClient& client) {
  pollfd readable{client.fd(), POLLIN, 0};
  char byte;
  return ::poll(&readable, 1, 0) > 0 && ::recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Waits in real time, looking every millisecond, until `done` (a hang guard bounds it). A
// virtual clock stands still meanwhile.
inline bool waitInRealTimeUntil(const std::function<bool()>& done, double realSeconds = hvtest::kHangGuardSeconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits in real time until the server in this process has read every byte the client sent,
// or has closed the connection. Bytes the server has not been told of yet wait in the
// kernel, where a virtual clock does not see them: time moved on meanwhile runs ahead of
// the server, which then arms and keeps its deadlines late.
inline bool waitUntilServerTookWhatWasSent(hvtest::LoopbackClient& client) {
  return waitInRealTimeUntil([&] { return client.unreadByPeerInThisProcess() == 0u || serverHasClosed(client); });
}

// A raw loopback peer that sends and reads nothing on its own: connected, with a small
// receive window when asked (the answers it does not take soon fill it); -1 on failure.
inline int connectRawPeer(uint16_t port, bool smallWindow) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (smallWindow) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string request(const std::string& method, const std::string& path, const std::string& extra = "",
                           const std::string& version = "HTTP/1.1") {
  return method + " " + path + " " + version + "\r\nHost: localhost\r\n" + extra + "\r\n";
}

// A test that holds hundreds of peers in the server's own process needs descriptors for
// both ends: more than the common soft limit of 1024 allows. Raises the soft limit to the hard one while it lives.
class EnoughDescriptorsForPeers : public ScopedDescriptorLimit {
 public:
  EnoughDescriptorsForPeers() : ScopedDescriptorLimit(RLIM_INFINITY) {}
};
