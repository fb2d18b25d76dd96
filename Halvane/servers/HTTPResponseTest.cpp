/*
 * Builds a response whose head is released by a timer. create schedules a task on a global queue
 * to run after kDelay seconds; that task posts to the response's own queue, which sets
 * readyToSendResponseHeaders_ and notifies the connection. Both steps hold the response weakly, so
 * a response that is dropped early is never touched.
 */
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
      std::shared_ptr<HTTPConnection> connection;
      {
        std::lock_guard lock(self->mutex_);
        // The connection is copied under the lock because connectionDidClose may reset it from
        // another thread.
        connection = self->connection_.lock();
      }
      if (connection) connection->responseHasAvailableData(self.get());
    });
  });
  return response;
}

HTTPResponseTest::HTTPResponseTest(std::weak_ptr<HTTPConnection> connection)
    : connection_(std::move(connection)), responseQueue_(hv::DispatchQueue::createSerial("HTTPResponseTest")) {}

bool HTTPResponseTest::delayResponseHeaders() { return !readyToSendResponseHeaders_; }

void HTTPResponseTest::connectionDidClose() {
  std::lock_guard lock(mutex_);
  connection_.reset();
}
