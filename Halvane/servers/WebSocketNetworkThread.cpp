#include "servers/WebSocketNetworkThread.h"

#include <stdexcept>
#include <thread>

PSWebSocketNetworkThread& PSWebSocketNetworkThread::sharedNetworkThread() {
  // Never destroyed: its thread outlives main().
  static PSWebSocketNetworkThread* thread = new PSWebSocketNetworkThread;
  return *thread;
}

PSWebSocketNetworkThread::PSWebSocketNetworkThread() {
  std::thread([this] { main(); }).detach();
}

hv::RunLoop& PSWebSocketNetworkThread::runLoop() {
  std::unique_lock lock(mutex_);
  published_.wait(lock, [&] { return runLoop_ != nullptr; });
  return *runLoop_;
}

void PSWebSocketNetworkThread::main() {
  hv::RunLoop& loop = hv::RunLoop::current();
  {
    std::lock_guard lock(mutex_);
    runLoop_ = &loop;
  }
  published_.notify_all();
  // run() returns only when someone stops the loop, which nobody may: the listening
  // sockets and streams on it would be dead from then on.
  loop.run();
  throw std::logic_error("PSWebSocketNetworkThread should never exit.");
}
