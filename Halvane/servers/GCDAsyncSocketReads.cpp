// Reads of the asynchronous socket: the read packets, the queue of reads, the read
// engine that moves bytes from the descriptor (or the TLS layer) through the
// pre-buffer into the current read, end of input and read time-outs.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "servers/GCDAsyncSocket.h"
#include "servers/GCDAsyncSocketPackets.h"

namespace {

// Where `term` first lies in `bytes`, or null. Terminators are a few bytes (a line end):
// looking for the first byte and comparing the rest is cheaper than a general search.
const uint8_t* findTerm(const uint8_t* bytes, size_t length, const uint8_t* term, size_t termLength) {
  // An empty terminator matches nothing, and input shorter than the terminator cannot hold it.
  if (termLength == 0 || length < termLength) return nullptr;
  // This is the last start at which the whole terminator still fits. For 10 bytes and a 2-byte
  // terminator, the scan stops at offset 8.
  const uint8_t* const last = bytes + (length - termLength);
  for (const uint8_t* p = bytes; p <= last; ++p) {
    // memchr jumps to the next candidate first byte among the start positions left, last included.
    // After a failed comparison, the loop's ++p resumes one byte past it.
    p = static_cast<const uint8_t*>(std::memchr(p, term[0], static_cast<size_t>(last - p) + 1));
    if (!p) return nullptr;
    // Only the tail is compared, so a one-byte terminator compares zero bytes and matches as soon
    // as its byte is found.
    if (std::memcmp(p + 1, term + 1, termLength - 1) == 0) return p;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Read packets

GCDAsyncReadPacket::GCDAsyncReadPacket(std::shared_ptr<hv::Data> d, uint64_t s, uint64_t m, double t, uint64_t l,
                                       const hv::Data* e, long i, std::optional<double> deadline)
    : startOffset(s), maxLength(m), timeout(t), readLength(l), tag(i), deadline(deadline) {
  // The terminator is copied, so the caller's data need not outlive the packet.
  if (e) term.emplace(e->begin(), e->end());
  if (d) {
    // A caller buffer is shared, and bytes land from startOffset on. originalBufferLength lets
    // completion shrink the buffer back, but never below the length it was handed over with.
    callerBuffer = std::move(d);
    buffer = callerBuffer.get();
    bufferOwner = false;
    originalBufferLength = buffer->size();
  } else {
    // Room for the whole read, filled only as bytes arrive: a peer that announces much and
    // sends little costs no more memory than it sent.
    buffer = &ownBuffer;
    // This sets capacity only, capped at 1 MiB; the size stays zero, so every later write goes
    // through ensureCapacityForAdditionalDataOfLength. A read with no fixed length reserves
    // nothing.
    buffer->reserve(std::min<uint64_t>(readLength, 1 << 20));
    // The packet's own buffer always starts its data at zero, whatever offset was passed.
    startOffset = 0;
    bufferOwner = true;
    originalBufferLength = 0;
  }
}

// Grows the size, not just the capacity, by exactly the shortfall behind startOffset + bytesDone.
// With size 100, offset 10 and 80 done, 10 are free, so a 25-byte read resizes to 115. It assumes
// startOffset + bytesDone never exceeds the size.
void GCDAsyncReadPacket::ensureCapacityForAdditionalDataOfLength(uint64_t bytesToRead) {
  uint64_t buffSize = buffer->size();
  uint64_t buffUsed = startOffset + bytesDone;
  uint64_t buffSpace = buffSize - buffUsed;
  if (bytesToRead > buffSpace) buffer->resize(buffSize + (bytesToRead - buffSpace));
}

// A fixed-length read asks for at most what remains and never pre-buffers. Otherwise the default
// is capped by what maxLength still allows. The pre-buffer is chosen only when the packet's sized
// room (size, not reserved capacity) is smaller than that amount.
uint64_t GCDAsyncReadPacket::optimalReadLengthWithDefault(uint64_t defaultValue, bool* shouldPreBufferPtr) {
  uint64_t result;
  if (readLength > 0) {
    result = std::min(defaultValue, readLength - bytesDone);
  } else {
    result = defaultValue;
    if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
    // Prefer reading straight into the packet when it has room.
    uint64_t buffSpace = buffer->size() - (startOffset + bytesDone);
    if (buffSpace >= result) {
      if (shouldPreBufferPtr) *shouldPreBufferPtr = false;
      return result;
    }
    if (shouldPreBufferPtr) *shouldPreBufferPtr = true;
    return result;
  }
  if (shouldPreBufferPtr) *shouldPreBufferPtr = false;
  return result;
}

// For a fixed-length read the count never passes the remaining length, so bytes meant for the next
// request are never taken; with maxLength 0 all available bytes are taken.
uint64_t GCDAsyncReadPacket::readLengthForNonTermWithHint(uint64_t bytesAvailable) {
  if (readLength > 0) return std::min(bytesAvailable, readLength - bytesDone);
  uint64_t result = bytesAvailable;
  if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
  return result;
}

// When the packet's sized room is short, bytes go to the pre-buffer first, so anything past the
// terminator can stay there for the next read.
uint64_t GCDAsyncReadPacket::readLengthForTermWithHint(uint64_t bytesAvailable, bool* shouldPreBufferPtr) {
  uint64_t result = bytesAvailable;
  if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
  uint64_t buffSpace = buffer->size() - (startOffset + bytesDone);
  if (shouldPreBufferPtr) *shouldPreBufferPtr = buffSpace < result;
  return result;
}

// Returns how many pre-buffer bytes to move into the packet; when the terminator is found, the
// count ends exactly at its last byte.
uint64_t GCDAsyncReadPacket::readLengthForTermWithPreBuffer(GCDAsyncSocketPreBuffer& preBuffer, bool* foundPtr) {
  const uint64_t termLength = term->size();
  const uint64_t preBufferLength = preBuffer.availableBytes();
  // Collected plus pre-buffered bytes are fewer than the terminator, so all are taken. No
  // maxLength cap is needed, because the request functions reject a maxLength below the terminator
  // length.
  if (bytesDone + preBufferLength < termLength) {
    *foundPtr = false;
    return preBufferLength;
  }
  uint64_t maxPreBufferLength = preBufferLength;
  if (maxLength > 0) maxPreBufferLength = std::min(preBufferLength, maxLength - bytesDone);

  const uint8_t* pre = preBuffer.readBuffer();
  const auto* termBuf = reinterpret_cast<const uint8_t*>(term->data());
  const uint8_t* collected = buffer->data() + startOffset;

  // Positions where the terminator straddles the collected bytes and the pre-buffer.
  uint64_t bufLen = std::min(bytesDone, termLength - 1);
  // p is how many terminator bytes sit at the end of what was collected, and trying the largest p
  // first finds the earliest terminator in the stream. With terminator CR LF, collected ending in
  // CR and a pre-buffer starting with LF, p = 1 and one byte is taken. The loop ends when the
  // unsigned p drops to 0.
  for (uint64_t p = bufLen; p >= 1; --p) {
    uint64_t preLen = termLength - p;
    // The part needed from the pre-buffer would pass maxLength.
    if (preLen > maxPreBufferLength) continue;
    if (std::memcmp(collected + bytesDone - p, termBuf, p) == 0 && std::memcmp(pre, termBuf + p, preLen) == 0) {
      *foundPtr = true;
      return preLen;
    }
  }
  // Positions inside the pre-buffer alone.
  if (maxPreBufferLength >= termLength) {
    if (const uint8_t* found = findTerm(pre, static_cast<size_t>(maxPreBufferLength), termBuf, termLength)) {
      *foundPtr = true;
      // The count runs through the terminator's end: a 2-byte terminator found at offset 2 gives 4
      // bytes.
      return static_cast<uint64_t>(found - pre) + termLength;
    }
  }
  *foundPtr = false;
  // No terminator yet, so everything allowed is moved: the pre-buffer empties or maxLength is
  // reached.
  return maxPreBufferLength;
}

// Called after numBytes were read straight into the packet behind bytesDone collected bytes.
// Returns how many bytes follow the terminator's end (the overflow), or -1.
int64_t GCDAsyncReadPacket::searchForTermAfterPreBuffering(int64_t numBytes) {
  const uint64_t termLength = term->size();
  const uint8_t* buff = buffer->data() + startOffset;
  const uint64_t bufLen = bytesDone + static_cast<uint64_t>(numBytes);
  // The scan starts early enough to find a terminator ending on the first new byte, and skips
  // starts lying wholly in bytes already searched. With bytesDone 5 and termLength 2, it starts at
  // 4.
  uint64_t i = bytesDone + 1 > termLength ? bytesDone - termLength + 1 : 0;
  for (; i + termLength <= bufLen; ++i) {
    // With 5 collected and 10 read, a 2-byte terminator at 8 ends at 10 of 15, so 5 bytes
    // overflow.
    if (std::memcmp(buff + i, term->data(), termLength) == 0) return static_cast<int64_t>(bufLen - (i + termLength));
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Read requests

void GCDAsyncSocket::queueRead(std::shared_ptr<GCDAsyncReadPacket> packet) {
  // The packet is dropped without notice when the socket has not started or reads and writes are
  // forbidden.
  auto enqueue = [](GCDAsyncSocket& socket, std::shared_ptr<GCDAsyncReadPacket> read) {
    if ((socket.flags_ & kSocketStarted) && !(socket.flags_ & kForbidReadsWrites)) {
      socket.readQueue_.push_back(QueueItem{std::move(read), nullptr, nullptr});
      socket.maybeDequeueRead();
    }
  };
  // On the socket queue (a delegate call asking for the next request) the read starts at once.
  if (isOnSocketQueue()) return enqueue(*this, std::move(packet));
  // The socket is captured as shared, so it lives until the queued work runs.
  socketQueue_->async([self = shared_from_this(), packet = std::move(packet), enqueue]() mutable {
    enqueue(*self, std::move(packet));
  });
}

// Off the socket queue the count is reported as 0 rather than read across threads.
size_t GCDAsyncSocket::bufferedByteCount() const { return isOnSocketQueue() ? preBuffer_->availableBytes() : 0; }

bool GCDAsyncSocket::hasBufferedBytesToRead() const {
  // Also counts bytes the TLS layer has decrypted but not yet handed out.
  return isOnSocketQueue() && (preBuffer_->availableBytes() > 0 || (sslContext_ && SSL_pending(sslContext_) > 0));
}

bool GCDAsyncSocket::hasBytesToRead() const {
  if (!isOnSocketQueue()) return false;
  return hasBufferedBytesToRead() || kernelBytesWaiting() > 0;
}

uint64_t GCDAsyncSocket::kernelBytesWaiting() const {
  const int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
  int waiting = 0;
  // Yields 0 when no descriptor is open, the ioctl fails or nothing waits.
  return fd != -1 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<uint64_t>(waiting) : 0;
}

// A synchronous shortcut that hands out bytes through the first terminator straight from the
// pre-buffer when no read is in the way. When none is found, the pre-buffer is left untouched.
bool GCDAsyncSocket::takeBufferedDataToData(const hv::Data& data, uint64_t maxLength, hv::Data& into) {
  // A read queued or running, or TLS starting, comes first.
  if (data.empty() || !isOnSocketQueue() || currentRead_ || !readQueue_.empty() ||
      (flags_ & (kForbidReadsWrites | kQueuedTLS | kStartingReadTLS | kStartingWriteTLS)))
    return false;
  const uint8_t* bytes = preBuffer_->readBuffer();
  size_t searched = preBuffer_->availableBytes();
  // The terminator has to end within the first maxLength bytes.
  if (maxLength > 0) searched = static_cast<size_t>(std::min<uint64_t>(searched, maxLength));
  const uint8_t* found = findTerm(bytes, searched, data.data(), data.size());
  if (!found) return false;
  // The terminator is included: a 5-byte line, then CR LF, then more bytes gives 7.
  const size_t length = static_cast<size_t>(found - bytes) + data.size();
  into.assign(bytes, bytes + length);
  preBuffer_->didRead(length);
  return true;
}

void GCDAsyncSocket::readDataWithTimeout(double timeout, long tag) { readDataWithTimeout(timeout, nullptr, 0, 0, tag); }

void GCDAsyncSocket::readDataWithTimeout(double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset, long tag) {
  readDataWithTimeout(timeout, std::move(buffer), offset, 0, tag);
}

void GCDAsyncSocket::readDataWithTimeout(double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset,
                                         uint64_t maxLength, long tag) {
  // An offset past the end of the caller's buffer is silently refused: no read is queued and no
  // delegate call follows.
  if (buffer && offset > buffer->size()) return;
  // With readLength 0 and no terminator, the read completes with whatever arrives first, up to
  // maxLength when that is non-zero.
  queueRead(std::make_shared<GCDAsyncReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, nullptr, tag));
}

void GCDAsyncSocket::readDataToLength(uint64_t length, double timeout, long tag, std::optional<double> deadline) {
  // A zero-length read is ignored rather than completed empty.
  if (length == 0) return;
  queueRead(std::make_shared<GCDAsyncReadPacket>(nullptr, 0, 0, timeout, length, nullptr, tag, deadline));
}

void GCDAsyncSocket::readDataToLength(uint64_t length, double timeout, std::shared_ptr<hv::Data> buffer,
                                      uint64_t offset, long tag) {
  if (length == 0) return;
  if (buffer && offset > buffer->size()) return;
  queueRead(std::make_shared<GCDAsyncReadPacket>(std::move(buffer), offset, 0, timeout, length, nullptr, tag));
}

void GCDAsyncSocket::readDataToData(const hv::Data& data, double timeout, long tag) {
  readDataToData(data, timeout, nullptr, 0, 0, tag);
}

void GCDAsyncSocket::readDataToData(const hv::Data& data, double timeout, std::shared_ptr<hv::Data> buffer,
                                    uint64_t offset, long tag) {
  readDataToData(data, timeout, std::move(buffer), offset, 0, tag);
}

void GCDAsyncSocket::readDataToData(const hv::Data& data, double timeout, uint64_t maxLength, long tag,
                                    std::optional<double> deadline) {
  // An empty terminator is ignored.
  if (data.empty()) return;
  // A maxLength shorter than the terminator could never be satisfied.
  if (maxLength > 0 && maxLength < data.size()) return;
  queueRead(std::make_shared<GCDAsyncReadPacket>(nullptr, 0, maxLength, timeout, 0, &data, tag, deadline));
}

void GCDAsyncSocket::readDataToData(const hv::Data& data, double timeout, std::shared_ptr<hv::Data> buffer,
                                    uint64_t offset, uint64_t maxLength, long tag) {
  if (data.empty()) return;
  if (buffer && offset > buffer->size()) return;
  if (maxLength > 0 && maxLength < data.size()) return;
  queueRead(std::make_shared<GCDAsyncReadPacket>(std::move(buffer), offset, maxLength, timeout, 0, &data, tag));
}

float GCDAsyncSocket::progressOfReadReturningTag(long* tagPtr, uint64_t* donePtr, uint64_t* totalPtr) {
  float result = std::numeric_limits<float>::quiet_NaN();
  // Runs synchronously on the socket queue, so the packet is read in one consistent state; it
  // yields NaN and zeros when no read is current.
  onSocketQueueSync([&] {
    if (!currentRead_) {
      if (tagPtr) *tagPtr = 0;
      if (donePtr) *donePtr = 0;
      if (totalPtr) *totalPtr = 0;
      return;
    }
    if (tagPtr) *tagPtr = currentRead_->tag;
    if (donePtr) *donePtr = currentRead_->bytesDone;
    if (totalPtr) *totalPtr = currentRead_->readLength;
    // Reads to a terminator, or of whatever is available, have no known total, so they report 1.0
    // with a total of 0.
    result = currentRead_->readLength > 0
                 ? static_cast<float>(currentRead_->bytesDone) / static_cast<float>(currentRead_->readLength)
                 : 1.0f;
  });
  return result;
}

// ---------------------------------------------------------------------------
// Read engine

void GCDAsyncSocket::maybeDequeueRead() {
  requireSocketQueue("maybeDequeueRead");
  // Only one read or one TLS start is active at a time.
  if (currentRead_ || currentReadTLS_) return;
  if (!(flags_ & kConnected)) return;
  if (!readQueue_.empty()) {
    QueueItem item = std::move(readQueue_.front());
    readQueue_.pop_front();
    // A TLS item starts the handshake only once the write side has reached the same packet too,
    // because maybeStartTLS checks both flags.
    if (item.tls) {
      currentReadTLS_ = item.tls;
      flags_ |= kStartingReadTLS;
      maybeStartTLS();
    } else {
      currentRead_ = std::move(item.read);
      // The timer is armed before reading, so a read that waits on the peer can time out.
      startIOTimerWithin(IOSide::Read, currentRead_->timeout, currentRead_->deadline);
      doReadData();
    }
  } else if (flags_ & kDisconnectAfterReads) {
    if (flags_ & kDisconnectAfterWrites) {
      if (writeQueue_.empty() && !currentWrite_ && !currentWriteTLS_) closeWithError(std::nullopt);
    } else {
      closeWithError(std::nullopt);
    }
  } else if (flags_ & kSocketSecure) {
    flushSSLBuffers();
    if (preBuffer_->availableBytes() == 0) resumeReadSource();
  }
}

void GCDAsyncSocket::flushSSLBuffers() {
  requireSocketQueue("flushSSLBuffers");
  // Skipped while the pre-buffer still holds bytes.
  if (!sslContext_ || preBuffer_->availableBytes() > 0) return;
  // Decrypt everything the TLS layer can give without new bytes from the peer.
  for (;;) {
    size_t estimate =
        sslPreBuffer_->availableBytes() + socketFDBytesAvailable_ + static_cast<size_t>(SSL_pending(sslContext_));
    // Keeps at least 4096 bytes of room, more when the estimate says more is waiting.
    preBuffer_->ensureCapacityForWrite(std::max<size_t>(estimate, 4096));
    size_t readBytes = 0;
    // This read goes through the socket BIO, which may also take bytes from the descriptor.
    int ok = SSL_read_ex(sslContext_, preBuffer_->writeBuffer(), preBuffer_->availableSpace(), &readBytes);
    if (ok != 1) {
      int err = SSL_get_error(sslContext_, ok);
      // A close notice marks a graceful close. Any other failure except would-block is recorded as
      // an abort, but an earlier status is kept.
      if (err == SSL_ERROR_ZERO_RETURN)
        sslErrCode_ = GCDAsyncSocketTLSClosedGraceful;
      else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && sslErrCode_ == 0)
        sslErrCode_ = GCDAsyncSocketTLSClosedAbort;
      break;
    }
    preBuffer_->didWrite(readBytes);
  }
}

void GCDAsyncSocket::doReadData() {
  requireSocketQueue("doReadData");
  const bool secure = (flags_ & kSocketSecure) != 0;

  // 1. Nothing to serve: stop the source from firing.
  if ((!currentRead_ && !currentReadTLS_) || (flags_ & kReadsPaused)) {
    // Decrypted bytes are moved into the pre-buffer even when no read wants them.
    if (secure) flushSSLBuffers();
    // With bytes waiting in the kernel, the source would fire again at once.
    if (socketFDBytesAvailable_ > 0) suspendReadSource();
    return;
  }

  // 2. Estimate.
  uint64_t estimatedBytesAvailable = socketFDBytesAvailable_;
  if (secure && sslContext_) {
    // TLS bytes still encrypted in the TLS pre-buffer, and bytes decrypted but not handed out,
    // count as available too.
    estimatedBytesAvailable += sslPreBuffer_->availableBytes() + static_cast<uint64_t>(SSL_pending(sslContext_));
  }
  bool hasBytesAvailable = estimatedBytesAvailable > 0;
  // Nothing is waiting anywhere: either the peer is done or the source must fire again.
  if (!hasBytesAvailable && preBuffer_->availableBytes() == 0) {
    if (flags_ & kSocketHasReadEOF)
      doReadEOF();  // nothing more will come for this read
    else
      resumeReadSource();
    return;
  }

  // 3. Handshake in progress.
  if (flags_ & kStartingReadTLS) {
    // The handshake goes on only once both sides have reached the TLS packet. With just the read
    // side there, the source is suspended until the write side arrives.
    if (flags_ & kStartingWriteTLS) {
      continueSSLHandshake();
    } else {
      suspendReadSource();
    }
    return;
  }
  // A TLS packet without a data read has nothing to fill.
  if (!currentRead_) return;

  GCDAsyncReadPacket& pkt = *currentRead_;
  bool done = false;
  std::optional<hv::Error> error;
  bool socketEOF = (flags_ & kSocketHasReadEOF) != 0;
  bool waiting = false;
  uint64_t totalBytesReadForCurrentRead = 0;

  // 5. Step one: from the pre-buffer.
  if (preBuffer_->availableBytes() > 0) {
    uint64_t bytesToCopy;
    if (pkt.term) {
      // For a terminator read the search sets done, and the count stops at the terminator or at
      // the maxLength cap.
      bytesToCopy = pkt.readLengthForTermWithPreBuffer(*preBuffer_, &done);
    } else {
      bytesToCopy = pkt.readLengthForNonTermWithHint(preBuffer_->availableBytes());
    }
    // Bytes are appended at writePosition, after startOffset + bytesDone.
    pkt.ensureCapacityForAdditionalDataOfLength(bytesToCopy);
    std::memcpy(pkt.writePosition(), preBuffer_->readBuffer(), bytesToCopy);
    preBuffer_->didRead(bytesToCopy);
    pkt.bytesDone += bytesToCopy;
    totalBytesReadForCurrentRead += bytesToCopy;

    if (pkt.readLength > 0) {
      done = pkt.bytesDone == pkt.readLength;
    } else if (pkt.term) {
      // The cap was reached without a terminator, so the read fails.
      if (!done && pkt.maxLength > 0 && pkt.bytesDone >= pkt.maxLength) error = readMaxedOutError();
    } else {
      if (pkt.maxLength > 0 && pkt.bytesDone == pkt.maxLength) done = true;
    }
  }

  // 6-7. Step two: from the descriptor.
  if (!done && !error && !socketEOF && !hasBytesAvailable) waiting = true;

  if (!done && !error && !socketEOF && hasBytesAvailable) {
    bool readIntoPreBuffer = false;
    uint64_t bytesToRead;
    if (pkt.term) {
      // readIntoPreBuffer stays false for reads without a terminator; they read straight into the
      // packet.
      bytesToRead = pkt.readLengthForTermWithHint(estimatedBytesAvailable, &readIntoPreBuffer);
    } else {
      bytesToRead = pkt.readLengthForNonTermWithHint(estimatedBytesAvailable);
    }
    if (bytesToRead > 0) {
      uint8_t* buffer;
      if (readIntoPreBuffer) {
        preBuffer_->ensureCapacityForWrite(bytesToRead);
        buffer = preBuffer_->writeBuffer();
      } else {
        // The buffer is resized to hold bytesToRead; unused bytes past bytesDone are trimmed when
        // the read completes.
        pkt.ensureCapacityForAdditionalDataOfLength(bytesToRead);
        buffer = pkt.writePosition();
      }

      size_t bytesRead = 0;
      if (secure) {
        // Like a plain read, take as much as the TLS layer can give up to the length;
        // it says "would block" only when it needs more bytes from the peer.
        while (bytesRead < bytesToRead) {
          size_t n = 0;
          int ok = SSL_read_ex(sslContext_, buffer + bytesRead, bytesToRead - bytesRead, &n);
          // n bytes were decrypted; the loop keeps going until the request is filled.
          if (ok == 1) {
            bytesRead += n;
            continue;
          }
          int err = SSL_get_error(sslContext_, ok);
          // Bytes read so far are kept, and the source is resumed at the end of the pass.
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            waiting = true;
          } else {
            // The end-of-input step closes with the stored status.
            if (err == SSL_ERROR_ZERO_RETURN)
              sslErrCode_ = GCDAsyncSocketTLSClosedGraceful;
            else if (sslErrCode_ == 0 || sslErrCode_ == GCDAsyncSocketTLSWouldBlock)
              sslErrCode_ = GCDAsyncSocketTLSClosedAbort;
            // Treated like the peer closing; bytes read in earlier rounds still count.
            socketEOF = true;
          }
          break;
        }
      } else {
        int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
        // recv() rather than read(): the socket call skips the file layer's work.
        ssize_t result = ::recv(fd, buffer, bytesToRead, 0);
        if (result < 0) {
          if (errno == EWOULDBLOCK || errno == EAGAIN)
            waiting = true;
          else
            error = errnoErrorWithReason("Error in read() function");
          // The count is reset on any failure, so the next pass relies on the source again.
          socketFDBytesAvailable_ = 0;
        } else if (result == 0) {
          // A zero return is the peer's orderly close.
          socketEOF = true;
          socketFDBytesAvailable_ = 0;
        } else {
          bytesRead = static_cast<size_t>(result);
          // A short read means the kernel's queue was drained.
          if (bytesRead < bytesToRead) {
            socketFDBytesAvailable_ = 0;
          } else if (readHinted_) {
            socketFDBytesAvailable_ = kPlainReadHint;  // the bound was reached: there may be more
          } else {
            // Otherwise the bytes read are subtracted: 5000 known and 4096 read leaves 904.
            socketFDBytesAvailable_ = socketFDBytesAvailable_ > bytesRead ? socketFDBytesAvailable_ - bytesRead : 0;
          }
          if (socketFDBytesAvailable_ == 0) waiting = true;
        }
      }

      if (bytesRead > 0) {
        if (pkt.readLength > 0) {
          // Bytes for a fixed-length read were written straight into the packet.
          pkt.bytesDone += bytesRead;
          totalBytesReadForCurrentRead += bytesRead;
          done = pkt.bytesDone == pkt.readLength;
        } else if (pkt.term) {
          if (readIntoPreBuffer) {
            // Bytes read into the pre-buffer are published, then moved into the packet only
            // through the terminator; the rest stays for the next read.
            preBuffer_->didWrite(bytesRead);
            uint64_t bytesToCopy = pkt.readLengthForTermWithPreBuffer(*preBuffer_, &done);
            pkt.ensureCapacityForAdditionalDataOfLength(bytesToCopy);
            std::memcpy(pkt.writePosition(), preBuffer_->readBuffer(), bytesToCopy);
            preBuffer_->didRead(bytesToCopy);
            pkt.bytesDone += bytesToCopy;
            totalBytesReadForCurrentRead += bytesToCopy;
          } else {
            int64_t overflow = pkt.searchForTermAfterPreBuffering(static_cast<int64_t>(bytesRead));
            // The terminator ends at the last byte read.
            if (overflow == 0) {
              pkt.bytesDone += bytesRead;
              totalBytesReadForCurrentRead += bytesRead;
              done = true;
            } else if (overflow > 0) {
              // Bytes past the terminator go back to the pre-buffer, so the next read sees them
              // first: 10 read with 3 overflowing keeps 7 and pre-buffers 3. Their copies stay in
              // the packet beyond bytesDone and are trimmed at completion.
              uint64_t underflow = bytesRead - static_cast<uint64_t>(overflow);
              preBuffer_->ensureCapacityForWrite(static_cast<size_t>(overflow));
              std::memcpy(preBuffer_->writeBuffer(), buffer + underflow, static_cast<size_t>(overflow));
              preBuffer_->didWrite(static_cast<size_t>(overflow));
              pkt.bytesDone += underflow;
              totalBytesReadForCurrentRead += underflow;
              done = true;
            } else {
              pkt.bytesDone += bytesRead;
              totalBytesReadForCurrentRead += bytesRead;
            }
          }
          // Applies the same maxLength rule as for bytes taken from the pre-buffer.
          if (!done && pkt.maxLength > 0 && pkt.bytesDone >= pkt.maxLength) error = readMaxedOutError();
        } else {
          if (readIntoPreBuffer) {
            preBuffer_->didWrite(bytesRead);
            pkt.ensureCapacityForAdditionalDataOfLength(bytesRead);
            std::memcpy(pkt.writePosition(), preBuffer_->readBuffer(), bytesRead);
            preBuffer_->didRead(bytesRead);
          }
          pkt.bytesDone += bytesRead;
          totalBytesReadForCurrentRead += bytesRead;
          // Any bytes at all complete a read of whatever is available.
          done = true;
        }
      }
    }
  }

  // 8. "Whatever is available" is done with the first bytes.
  if (!done && pkt.readLength == 0 && !pkt.term) done = totalBytesReadForCurrentRead > 0;

  if (done) {
    // The read is reported before the close or end-of-input step, so the delegate gets the data
    // first.
    completeCurrentRead();
    if (error) {
      closeWithError(error);
    } else if (socketEOF && preBuffer_->availableBytes() == 0) {
      doReadEOF();
    } else {
      // Without end of input, or with bytes still buffered, the next read starts first. End of
      // input is handled afterwards, and only while the socket is still started.
      maybeDequeueRead();
      if (socketEOF && (flags_ & kSocketStarted)) doReadEOF();
    }
    return;
  }

  // The partial count covers this pass only, not the whole read.
  if (totalBytesReadForCurrentRead > 0) {
    long theTag = pkt.tag;
    uint64_t n = totalBytesReadForCurrentRead;
    notifyDelegate([n, theTag](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) {
      d.socketDidReadPartialDataOfLength(s, n, theTag);
    });
  }
  if (error) {
    closeWithError(error);
  } else if (socketEOF) {
    doReadEOF();
  } else if (waiting) {
    resumeReadSource();
  }
}

// Marks end of input and decides whether to close the socket, close only the read side, or stay
// open while buffered bytes can still serve reads.
void GCDAsyncSocket::doReadEOF() {
  requireSocketQueue("doReadEOF");
  flags_ |= kSocketHasReadEOF;
  // Decrypted bytes reach the pre-buffer first, so the buffered-bytes check below sees them.
  if (flags_ & kSocketSecure) flushSSLBuffers();

  bool shouldDisconnect = false;
  // End of input during a handshake always closes the socket, as a TLS abort.
  if ((flags_ & kStartingReadTLS) || (flags_ & kStartingWriteTLS)) {
    shouldDisconnect = true;
    sslErrCode_ = GCDAsyncSocketTLSClosedAbort;
  } else if (flags_ & kReadStreamClosed) {
    shouldDisconnect = false;
  } else if (preBuffer_->availableBytes() > 0) {
    shouldDisconnect = false;
  } else if (config_ & kAllowHalfDuplexConnection) {
    // In half-duplex mode, a zero-timeout poll tells whether the socket can still write. If it
    // can, only the read stream is marked closed and the delegate told; otherwise the socket
    // closes.
    int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 0);
    if (pfd.revents & POLLOUT) {
      flags_ |= kReadStreamClosed;
      notifyDelegate(
          [](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) { d.socketDidCloseReadStream(s); });
    } else {
      shouldDisconnect = true;
    }
  } else {
    // All the peer will send is in, and what it asked for is still answered: close once
    // nothing is left to write and a read waits for bytes that can no longer come.
    const bool writesIdle = writeQueue_.empty() && !currentWrite_ && !currentWriteTLS_;
    // With no current read the socket stays open; a later read comes back here through doReadData.
    shouldDisconnect = currentRead_ && writesIdle;
  }

  if (shouldDisconnect) {
    std::optional<hv::Error> error;
    // A graceful TLS close, or no TLS status at all, is reported as a plain closed connection; any
    // other status is reported as its TLS error.
    if (sslErrCode_ != 0 && sslErrCode_ != GCDAsyncSocketTLSClosedGraceful)
      error = sslError(sslErrCode_);
    else
      error = connectionClosedError();
    closeWithError(error);
  } else {
    // Bytes still wait for reads, or the peer only closed its sending side.
    suspendReadSource();
  }
}

// Builds the delegate's data, reports it, then clears the read; the caller starts the next read.
void GCDAsyncSocket::completeCurrentRead() {
  requireSocketQueue("completeCurrentRead");
  GCDAsyncReadPacket& pkt = *currentRead_;
  hv::Data result;
  if (pkt.bufferOwner) {
    // The packet's own buffer is trimmed to the bytes read and moved out without a copy.
    pkt.buffer->resize(pkt.bytesDone);
    result = std::move(*pkt.buffer);
  } else {
    uint64_t buffSize = pkt.buffer->size();
    uint64_t buffUsed = pkt.startOffset + pkt.bytesDone;
    // A grown caller buffer is shrunk back, but never below its original length or the bytes used.
    // With original 100, offset 100, 30 read and growth to 200, it becomes 130.
    if (buffSize > pkt.originalBufferLength && buffSize > buffUsed)
      pkt.buffer->resize(std::max(pkt.originalBufferLength, buffUsed));
    auto begin = pkt.buffer->begin() + static_cast<std::ptrdiff_t>(pkt.startOffset);
    // The delegate gets a copy of just this read's bytes; the caller's buffer keeps them too.
    result.assign(begin, begin + static_cast<std::ptrdiff_t>(pkt.bytesDone));
  }
  long theTag = pkt.tag;
  notifyDelegate(
      [data = std::move(result), theTag](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) mutable {
        d.socketDidReadData(s, std::move(data), theTag);
      });
  endCurrentRead();
}

void GCDAsyncSocket::endCurrentRead() {
  // Only the deadline is cleared; the timer itself is not stopped.
  readTimer_.hasDeadline = false;  // the timer, if armed, finds nothing to time out
  currentRead_.reset();
  currentReadTLS_.reset();
}
