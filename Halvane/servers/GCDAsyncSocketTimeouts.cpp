// Time-outs of the socket's current read and write: one deadline and one timer per side,
// a question to the delegate whether to extend, then more time or a close with the side's
// error. A packet that ends later than the armed timer only moves the deadline: the timer,
// when it fires, waits again for the rest, so that a busy connection does not make and
// cancel a timer for every read and write.
#include <algorithm>

#include "hv/clock.h"
#include "servers/GCDAsyncSocket.h"
#include "servers/GCDAsyncSocketPackets.h"

// The side's current packet as the time-out code sees it.
struct GCDAsyncSocket::TimedPacket {
  std::shared_ptr<void> identity;  // null when the side has no current packet
  double* timeout = nullptr;
  long tag = 0;
  uint64_t bytesDone = 0;
  IOTimer* timer = nullptr;
  uint32_t pausedFlag = 0;
};

namespace {
// Deadlines this close count as one (seconds).
constexpr double kSameDeadline = 0.001;
}  // namespace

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

void GCDAsyncSocket::startIOTimerWithin(IOSide side, double timeout, std::optional<double> deadline) {
  // One reading of the clock cuts the time-out and arms the timer: whatever the clock moved
  // between two readings would make the packet end that much after its deadline.
  const double now = hv::Clock::shared().monotonic();
  if (deadline) {
    const double left = std::max(*deadline - now, 0.0);
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  startIOTimerFrom(side, now, timeout);
}

void GCDAsyncSocket::startIOTimer(IOSide side, double seconds) {
  startIOTimerFrom(side, hv::Clock::shared().monotonic(), seconds);
}

void GCDAsyncSocket::startIOTimerFrom(IOSide side, double now, double seconds) {
  // Every read and write starts here: the timer without the packet (and its count) in between.
  IOTimer& timer = side == IOSide::Read ? readTimer_ : writeTimer_;
  timer.hasDeadline = seconds >= 0;  // a negative time-out means none
  if (!timer.hasDeadline) return;
  if (timer.armed) {
    // A timer already due whose callback has not run yet (a busy queue, a clock moved on
    // in one step) cannot stand in: the rest it would wait counts from where it was due,
    // which would cut the new packet's time by how late it is.
    if (timer.armedFireAt > now) {
      // A deadline is never further away than the packet's time-out (which also holds
      // when a test swaps the clock under an armed timer).
      timer.extra = std::min(now + seconds - timer.armedFireAt, seconds);
      // The armed timer comes first and waits on for the rest. One that comes a moment
      // late still serves: a caller that cuts each packet's time-out to a deadline of its
      // own gives the same deadline again, measured a few microseconds later.
      if (timer.extra > -kSameDeadline) {
        timer.extra = std::max(timer.extra, 0.0);
        return;
      }
    }
    timer.timer->cancel();
  }
  armIOTimerAt(side, now + seconds);
}

void GCDAsyncSocket::armIOTimerAt(IOSide side, double fireAt) {
  IOTimer& timer = *timedPacket(side).timer;
  std::weak_ptr<GCDAsyncSocket> weakSelf = shared_from_this();
  timer.armed = true;
  timer.extra = 0;
  // Armed at the deadline itself, from the one reading of the clock the deadline was measured
  // from: a delay measured again from a clock that moved on meanwhile would put the timer
  // after the deadline, and leave the packet (and later ones that keep the timer) waiting.
  timer.timer = hv::QueueTimer::createAt(socketQueue_, fireAt, 0, [weakSelf, side] {
    if (auto s = weakSelf.lock()) s->onIOTimer(side);
  });
  timer.armedFireAt = timer.timer->firstDeadline();
}

void GCDAsyncSocket::onIOTimer(IOSide side) {
  TimedPacket current = timedPacket(side);
  IOTimer& timer = *current.timer;
  timer.armed = false;
  timer.timer.reset();
  if (!current.identity || !timer.hasDeadline) return;
  // The rest counts from where the timer was due, not from where it fired: a timer that
  // fires late (a busy queue, a clock moved on in one step) must not move the deadline.
  const double now = hv::Clock::shared().monotonic();
  const double deadline = std::min(timer.armedFireAt + timer.extra, now + timer.extra);
  if (deadline > now)
    armIOTimerAt(side, deadline);
  else
    doIOTimeout(side);
}

void GCDAsyncSocket::stopIOTimer(IOSide side) {
  IOTimer& timer = *timedPacket(side).timer;
  if (timer.timer) timer.timer->cancel();
  timer = IOTimer{};
}

void GCDAsyncSocket::doIOTimeout(IOSide side) {
  requireSocketQueue("doIOTimeout");
  TimedPacket current = timedPacket(side);
  current.timer->hasDeadline = false;  // asked once; an extension sets a new one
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
    if (side == IOSide::Read && readWhatArrivedInTime(current.identity)) return;
    closeWithError(side == IOSide::Read ? readTimeoutError() : writeTimeoutError());
    return;
  }
  *current.timeout += timeoutExtension;
  startIOTimer(side, timeoutExtension);
  flags_ &= ~current.pausedFlag;
  if (side == IOSide::Read)
    doReadData();
  else
    doWriteData();
}

bool GCDAsyncSocket::readWhatArrivedInTime(const std::shared_ptr<void>& packet) {
  // A queue kept busy past the deadline runs the time-out before the event of bytes that
  // came in time: the peer is not blamed for our delay. What was waiting at this moment is
  // read (one receive takes at most a bound, so a long read takes several); the read times
  // out only if it is still not whole, so a peer that trickles gains nothing.
  if (!hasBytesToRead()) return false;
  flags_ &= ~kReadsPaused;
  uint64_t waiting = kernelBytesWaiting();
  do {
    onReadSourceEvent();
    if (timedPacket(IOSide::Read).identity != packet) return true;  // completed, or the socket closed
    const uint64_t now = kernelBytesWaiting();
    if (now >= waiting) break;  // nothing taken (or the peer still sending): not whole in time
    waiting = now;
  } while (waiting > 0);
  return false;
}
