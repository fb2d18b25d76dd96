// Time-outs of the socket's current read and write: one timer per side, a question to
// the delegate whether to extend, then either more time or a close with the side's error.
#include "servers/GCDAsyncSocket.h"
#include "servers/GCDAsyncSocketPackets.h"

// The side's current packet as the time-out code sees it.
struct GCDAsyncSocket::TimedPacket {
  std::shared_ptr<void> identity;  // null when the side has no current packet
  double* timeout = nullptr;
  long tag = 0;
  uint64_t bytesDone = 0;
  std::shared_ptr<hv::QueueTimer>* timer = nullptr;
  uint32_t pausedFlag = 0;
};

GCDAsyncSocket::TimedPacket GCDAsyncSocket::timedPacket(IOSide side) {
  if (side == IOSide::Read) {
    if (!currentRead_) return {nullptr, nullptr, 0, 0, &readTimer_, kReadsPaused};
    return {currentRead_, &currentRead_->timeout, currentRead_->tag, currentRead_->bytesDone, &readTimer_,
            kReadsPaused};
  }
  if (!currentWrite_) return {nullptr, nullptr, 0, 0, &writeTimer_, kWritesPaused};
  return {currentWrite_, &currentWrite_->timeout, currentWrite_->tag, currentWrite_->bytesDone, &writeTimer_,
          kWritesPaused};
}

void GCDAsyncSocket::startIOTimer(IOSide side, double seconds) {
  if (seconds < 0) return;  // none
  TimedPacket current = timedPacket(side);
  if (!current.identity) return;
  std::weak_ptr<GCDAsyncSocket> weakSelf = shared_from_this();
  auto packet = current.identity;
  *current.timer = hv::QueueTimer::create(socketQueue_, seconds, 0, [weakSelf, packet, side] {
    auto s = weakSelf.lock();
    if (s && s->timedPacket(side).identity == packet) s->doIOTimeout(side);
  });
}

void GCDAsyncSocket::doIOTimeout(IOSide side) {
  requireSocketQueue("doIOTimeout");
  TimedPacket current = timedPacket(side);
  flags_ |= current.pausedFlag;
  auto theDelegate = delegate_.lock();
  if (!delegateQueue_ || !theDelegate) {
    doIOTimeoutWithExtension(side, 0.0);
    return;
  }
  auto self = shared_from_this();
  auto packet = current.identity;
  const long theTag = current.tag;
  const double elapsed = *current.timeout;
  const uint64_t done = current.bytesDone;
  delegateQueue_->async([self, theDelegate, packet, side, theTag, elapsed, done]() mutable {
    const double extension = side == IOSide::Read
                                 ? theDelegate->socketShouldTimeoutReadWithTag(self, theTag, elapsed, done)
                                 : theDelegate->socketShouldTimeoutWriteWithTag(self, theTag, elapsed, done);
    theDelegate.reset();  // let go inside the task
    self->socketQueue_->async([self, packet, side, extension] {
      if (self->timedPacket(side).identity == packet) self->doIOTimeoutWithExtension(side, extension);
    });
  });
}

void GCDAsyncSocket::doIOTimeoutWithExtension(IOSide side, double timeoutExtension) {
  TimedPacket current = timedPacket(side);
  if (!current.identity) return;
  if (timeoutExtension <= 0.0) {
    closeWithError(side == IOSide::Read ? readTimeoutError() : writeTimeoutError());
    return;
  }
  *current.timeout += timeoutExtension;
  if (*current.timer) (*current.timer)->cancel();
  startIOTimer(side, timeoutExtension);
  flags_ &= ~current.pausedFlag;
  if (side == IOSide::Read)
    doReadData();
  else
    doWriteData();
}
