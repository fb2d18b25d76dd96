// One process-wide thread whose run loop carries the WebSocket server's listening
// socket and the streams of its connections until they are upgraded.
#pragma once

#include <condition_variable>
#include <mutex>

#include "hv/run_loop.h"

class PSWebSocketNetworkThread {
 public:
  // Started on first use; it runs for the rest of the process.
  static PSWebSocketNetworkThread& sharedNetworkThread();

  // Waits until the thread has published its loop.
  hv::RunLoop& runLoop();

 private:
  PSWebSocketNetworkThread();
  void main();

  std::mutex mutex_;
  std::condition_variable published_;
  hv::RunLoop* runLoop_ = nullptr;
};
