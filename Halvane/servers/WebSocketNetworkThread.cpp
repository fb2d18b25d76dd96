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
  // run() returns only when someone stops the loop; this thread has nothing else to do.
  for (;;) loop.run();
}
