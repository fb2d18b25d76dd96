#include "servers/HTTPResponseTest.h"

#include "servers/HTTPConnection.h"

std::shared_ptr<HTTPResponseTest> HTTPResponseTest::create(std::weak_ptr<HTTPConnection> connection) {
  auto response = std::make_shared<HTTPResponseTest>(std::move(connection));
  // Five seconds of clock time later, on the response's queue, the head may go out.
  std::weak_ptr<HTTPResponseTest> weak = response;
  auto queue = response->responseQueue_;
  hv::DispatchQueue::global()->asyncAfter(kDelay, [weak, queue] {
    queue->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->readyToSendResponseHeaders_ = true;
      if (auto c = self->connection_.lock()) c->responseHasAvailableData(self.get());
    });
  });
  return response;
}

HTTPResponseTest::HTTPResponseTest(std::weak_ptr<HTTPConnection> connection)
    : connection_(std::move(connection)), responseQueue_(hv::DispatchQueue::createSerial("HTTPResponseTest")) {}

void HTTPResponseTest::setOffset(uint64_t) {
  responseQueue_->sync([] {});
}

hv::Data HTTPResponseTest::readDataOfLength(uint64_t) {
  responseQueue_->sync([] {});
  return {};
}

bool HTTPResponseTest::delayResponseHeaders() {
  bool delay = true;
  responseQueue_->sync([&] { delay = !readyToSendResponseHeaders_; });
  return delay;
}

void HTTPResponseTest::connectionDidClose() {
  responseQueue_->sync([&] { connection_.reset(); });
}
