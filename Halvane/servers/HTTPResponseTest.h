// A response whose head is held back for five seconds, then released through
// responseHasAvailableData: exercises delayed heads in the connection.
#pragma once

#include <memory>

#include "hv/dispatch.h"
#include "servers/HTTPResponse.h"

class HTTPConnection;

class HTTPResponseTest : public HTTPResponse {
 public:
  static std::shared_ptr<HTTPResponseTest> create(std::weak_ptr<HTTPConnection> connection);
  explicit HTTPResponseTest(std::weak_ptr<HTTPConnection> connection);

  uint64_t contentLength() override { return 0; }
  uint64_t offset() override { return 0; }
  void setOffset(uint64_t) override;
  hv::Data readDataOfLength(uint64_t) override;
  bool isDone() override { return true; }
  bool delayResponseHeaders() override;
  void connectionDidClose() override;

  static constexpr double kDelay = 5.0;

 private:
  std::weak_ptr<HTTPConnection> connection_;
  std::shared_ptr<hv::DispatchQueue> responseQueue_;
  bool readyToSendResponseHeaders_ = false;
};
