// A response whose head is held back for five seconds, then released through
// responseHasAvailableData: exercises delayed heads in the connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "hv/dispatch.h"
#include "servers/HTTPResponse.h"

class HTTPConnection;

class HTTPResponseTest : public HTTPResponse {
 public:
  static std::shared_ptr<HTTPResponseTest> create(std::weak_ptr<HTTPConnection> connection);
  explicit HTTPResponseTest(std::weak_ptr<HTTPConnection> connection);

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override {}
  hv::Data readDataOfLength(uint64_t) override { return {}; }
  bool isDone() override { return true; }
  bool delayResponseHeaders() override;
  void connectionDidClose() override;

  static constexpr double kDelay = 5.0;

 private:
  // The connection asks from where its socket is ready, and never waits for our queue.
  std::mutex mutex_;
  std::weak_ptr<HTTPConnection> connection_;  // under mutex_
  std::shared_ptr<hv::DispatchQueue> responseQueue_;
  std::atomic<bool> readyToSendResponseHeaders_{false};
};
