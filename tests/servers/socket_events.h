// A socket delegate that records what happens and wakes the test's run loop, so a
// test can run the loop until the event it waits for has arrived.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hv/run_loop.h"
#include "servers/GCDAsyncSocket.h"
#include "support/wait_bounds.h"

// Each callback updates its fields under m and then pokes the loop; the test thread reads the
// fields through locked from inside waitFor conditions.
struct SocketEvents : GCDAsyncSocketDelegate {
  std::mutex m;
  // The run loop of the thread that builds this object; pokes go there, so it should be built on
  // the thread that later calls waitFor.
  hv::RunLoop* loop = &hv::RunLoop::current();
  std::vector<std::shared_ptr<GCDAsyncSocket>> accepted;
  std::vector<std::pair<long, std::string>> reads;
  std::vector<std::pair<long, uint64_t>> partialReads;
  std::vector<std::pair<long, uint64_t>> partialWrites;
  std::vector<long> writes;
  std::vector<double> readTimeoutElapsed;
  std::vector<double> writeTimeoutElapsed;
  // One-shot extensions: the next read or write timeout callback returns the value and sets it
  // back to 0, so later timeouts get 0.
  double extendReadsBy = 0;
  double extendWritesBy = 0;
  int disconnects = 0;
  std::optional<hv::Error> lastError;
  int readStreamClosed = 0;
  int connects = 0;
  int secured = 0;
  // Runs on the delegate queue after an accept (e.g. to queue a read at once).
  std::function<void(const std::shared_ptr<GCDAsyncSocket>&)> onAccept;

  // The posted task does nothing; its only job is to wake a loop sleeping in runUntil so it checks
  // its condition again.
  void poke() {
    loop->post([] {});
  }

  // Runs f while holding m and returns what f returns.
  template <typename F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lock(m);
    return f();
  }

  void socketDidAcceptNewSocket(const std::shared_ptr<GCDAsyncSocket>&,
                                const std::shared_ptr<GCDAsyncSocket>& newSocket) override {
    {
      std::lock_guard<std::mutex> lock(m);
      accepted.push_back(newSocket);
    }
    // onAccept runs after the lock is released, so it may itself take m without deadlocking on the
    // non-recursive std::mutex.
    if (onAccept) onAccept(newSocket);
    poke();
  }
  void socketDidConnectToHost(const std::shared_ptr<GCDAsyncSocket>&, const std::string&, uint16_t) override {
    locked([&] { return ++connects; });
    poke();
  }
  void socketDidReadData(const std::shared_ptr<GCDAsyncSocket>&, hv::Data data, long tag) override {
    locked([&] {
      reads.emplace_back(tag, std::string(data.begin(), data.end()));
      return 0;
    });
    poke();
  }
  void socketDidReadPartialDataOfLength(const std::shared_ptr<GCDAsyncSocket>&, uint64_t n, long tag) override {
    locked([&] {
      partialReads.emplace_back(tag, n);
      return 0;
    });
    poke();
  }
  void socketDidWriteDataWithTag(const std::shared_ptr<GCDAsyncSocket>&, long tag) override {
    locked([&] {
      writes.push_back(tag);
      return 0;
    });
    poke();
  }
  void socketDidWritePartialDataOfLength(const std::shared_ptr<GCDAsyncSocket>&, uint64_t n, long tag) override {
    locked([&] {
      partialWrites.emplace_back(tag, n);
      return 0;
    });
    poke();
  }
  double socketShouldTimeoutReadWithTag(const std::shared_ptr<GCDAsyncSocket>&, long, double elapsed,
                                        uint64_t) override {
    // Records how long the read has waited, then hands out and clears any pending extension.
    double extension = locked([&] {
      readTimeoutElapsed.push_back(elapsed);
      double e = extendReadsBy;
      extendReadsBy = 0;
      return e;
    });
    poke();
    return extension;
  }
  double socketShouldTimeoutWriteWithTag(const std::shared_ptr<GCDAsyncSocket>&, long, double elapsed,
                                         uint64_t) override {
    double extension = locked([&] {
      writeTimeoutElapsed.push_back(elapsed);
      double e = extendWritesBy;
      extendWritesBy = 0;
      return e;
    });
    poke();
    return extension;
  }
  void socketDidCloseReadStream(const std::shared_ptr<GCDAsyncSocket>&) override {
    locked([&] { return ++readStreamClosed; });
    poke();
  }
  void socketDidDisconnect(const std::shared_ptr<GCDAsyncSocket>&, const std::optional<hv::Error>& err) override {
    locked([&] {
      // Only the latest disconnect's error is kept, while disconnects counts them all.
      lastError = err;
      return ++disconnects;
    });
    poke();
  }
  void socketDidSecure(const std::shared_ptr<GCDAsyncSocket>&) override {
    locked([&] { return ++secured; });
    poke();
  }
};

// Runs this thread's loop until `done` answers true (a hang guard bounds it).
inline bool waitFor(const std::function<bool()>& done, double timeoutSeconds = hvtest::kHangGuardSeconds) {
  // Pokes from SocketEvents wake this loop, so done is checked again after each recorded event.
  return hv::RunLoop::current().runUntil(done, timeoutSeconds);
}
