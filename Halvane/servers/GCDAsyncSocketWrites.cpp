// Writes of the asynchronous socket (queue, engine, time-outs) and the outgoing
// connect (name resolution, interface binding, connect time-out).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "servers/GCDAsyncSocket.h"
#include "servers/GCDAsyncSocketPackets.h"

namespace {
// TLS writes are offered in pieces of at most this many bytes.
constexpr size_t kSSLMaxWriteSize = 32768;
}  // namespace

// ---------------------------------------------------------------------------
// Write requests

void GCDAsyncSocket::writeData(hv::Data data, double timeout, long tag, std::optional<double> deadline) {
  // An empty write is dropped with no packet, tag or delegate call, so a packet made here always
  // has a nonzero size, which the progress ratio below divides by.
  if (data.empty()) return;
  auto packet = std::make_shared<GCDAsyncWritePacket>(std::move(data), timeout, tag, deadline);
  // On the socket queue (a delegate call answering a read) the write starts at once.
  if (isOnSocketQueue()) return queueWrite(std::move(packet));
  // Off the socket queue the packet is handed over asynchronously, and the captured shared pointer
  // keeps the socket alive until queueWrite runs.
  socketQueue_->async(
      [self = shared_from_this(), packet = std::move(packet)]() mutable { self->queueWrite(std::move(packet)); });
}

// A write is queued only on a started socket that has not forbidden reads and writes; otherwise
// the packet is dropped with no delegate call. maybeDequeueWrite then starts it at once if nothing
// else is current and the socket is connected.
void GCDAsyncSocket::queueWrite(std::shared_ptr<GCDAsyncWritePacket> packet) {
  if ((flags_ & kSocketStarted) && !(flags_ & kForbidReadsWrites)) {
    writeQueue_.push_back(QueueItem{nullptr, std::move(packet), nullptr});
    maybeDequeueWrite();
  }
}

// Reads the current write synchronously on the socket queue. With no current write, each given
// out-pointer gets zero and NaN is returned. Otherwise the result is the fraction sent: 1500 of
// 6000 bytes gives 0.25. Any pointer may be null.
float GCDAsyncSocket::progressOfWriteReturningTag(long* tagPtr, uint64_t* donePtr, uint64_t* totalPtr) {
  float result = std::numeric_limits<float>::quiet_NaN();
  onSocketQueueSync([&] {
    if (!currentWrite_) {
      if (tagPtr) *tagPtr = 0;
      if (donePtr) *donePtr = 0;
      if (totalPtr) *totalPtr = 0;
      return;
    }
    uint64_t total = currentWrite_->buffer.size();
    if (tagPtr) *tagPtr = currentWrite_->tag;
    if (donePtr) *donePtr = currentWrite_->bytesDone;
    if (totalPtr) *totalPtr = total;
    result = static_cast<float>(currentWrite_->bytesDone) / static_cast<float>(total);
  });
  return result;
}

// ---------------------------------------------------------------------------
// Write engine

void GCDAsyncSocket::maybeDequeueWrite() {
  requireSocketQueue("maybeDequeueWrite");
  // Only one write or TLS start is in progress at a time. The next item leaves the queue only
  // after the current one ends.
  if (currentWrite_ || currentWriteTLS_) return;
  // Before the connect completes, writes stay queued; didConnect calls this again.
  if (!(flags_ & kConnected)) return;
  if (!writeQueue_.empty()) {
    QueueItem item = std::move(writeQueue_.front());
    writeQueue_.pop_front();
    // A TLS item sits in the write queue like a write. While currentWriteTLS_ is set, the writes
    // queued after it stay queued.
    if (item.tls) {
      currentWriteTLS_ = item.tls;
      flags_ |= kStartingWriteTLS;
      maybeStartTLS();
    } else {
      currentWrite_ = std::move(item.write);
      // The timer is armed before the first send, so the time-out covers the whole packet, with
      // its time-out cut to the deadline when one is given.
      startIOTimerWithin(IOSide::Write, currentWrite_->timeout, currentWrite_->deadline);
      doWriteData();
    }
  } else if (flags_ & kDisconnectAfterWrites) {
    if (flags_ & kDisconnectAfterReads) {
      if (readQueue_.empty() && !currentRead_ && !currentReadTLS_) closeWithError(std::nullopt);
    } else {
      closeWithError(std::nullopt);
    }
  } else if ((flags_ & kSocketHasReadEOF) && currentRead_ && preBuffer_->availableBytes() == 0) {
    doReadEOF();  // the last reply to a finished peer is out
  }
}

void GCDAsyncSocket::doWriteData() {
  requireSocketQueue("doWriteData");

  // Writes paused by a time-out that is waiting for the delegate's answer count as nothing to
  // write.
  if ((!currentWrite_ && !currentWriteTLS_) || (flags_ & kWritesPaused)) {
    // Nothing to write: a writable descriptor would fire without end.
    if (flags_ & kSocketCanAcceptBytes) suspendWriteSource();
    return;
  }
  // Until the socket is known to have room, no send is tried; the write source is resumed to wait
  // for it.
  if (!(flags_ & kSocketCanAcceptBytes)) {
    resumeWriteSource();
    return;
  }
  // While a TLS start is flagged, the packet path is skipped. If a read-side TLS start is also
  // flagged, the handshake continues here; otherwise the write source is suspended.
  if (flags_ & kStartingWriteTLS) {
    if (flags_ & kStartingReadTLS) {
      continueSSLHandshake();
      // The TLS write function resumes the source when it has to wait.
      if ((flags_ & kSocketStarted) && (flags_ & kSocketCanAcceptBytes)) suspendWriteSource();
    } else {
      suspendWriteSource();
    }
    return;
  }
  // Reaching this line with only a TLS item current means there is no packet to send.
  if (!currentWrite_) return;

  GCDAsyncWritePacket& pkt = *currentWrite_;
  bool waiting = false;
  std::optional<hv::Error> error;
  size_t bytesWritten = 0;

  if (flags_ & kSocketSecure) {
    bool finishedByCache = false;
    // A piece the TLS layer refused earlier is offered again with the same length from the same
    // bytes before anything new; sslWriteCachedLength_ holds that length.
    if (sslWriteCachedLength_ > 0) {
      size_t n = 0;
      int ok = SSL_write_ex(sslContext_, pkt.buffer.data() + pkt.bytesDone, sslWriteCachedLength_, &n);
      if (ok == 1) {
        bytesWritten = sslWriteCachedLength_;
        sslWriteCachedLength_ = 0;
        // When the retried piece was the packet's tail, the loop below is skipped.
        if (pkt.bytesDone + bytesWritten == pkt.buffer.size()) finishedByCache = true;
      } else {
        int err = SSL_get_error(sslContext_, ok);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ)
          waiting = true;
        else
          error = sslError(GCDAsyncSocketTLSClosedAbort);
      }
    }
    if (!waiting && !error && !finishedByCache) {
      uint64_t offset = pkt.bytesDone + bytesWritten;
      // Example: 80000 bytes left are offered as 32768, 32768 and 14464. The loop stops at the
      // first piece the TLS layer cannot take yet, or on an error.
      while (offset < pkt.buffer.size()) {
        size_t piece = std::min<size_t>(kSSLMaxWriteSize, pkt.buffer.size() - offset);
        size_t n = 0;
        int ok = SSL_write_ex(sslContext_, pkt.buffer.data() + offset, piece, &n);
        if (ok == 1) {
          bytesWritten += n;
          offset += n;
          continue;
        }
        int err = SSL_get_error(sslContext_, ok);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          // The TLS layer holds this piece: offer the same piece again later.
          sslWriteCachedLength_ = piece;
          waiting = true;
        } else {
          error = sslError(GCDAsyncSocketTLSClosedAbort);
        }
        break;
      }
    }
  } else {
    // The IPv4 descriptor is used when it is set, otherwise the IPv6 one.
    int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
    const uint8_t* buffer = pkt.buffer.data() + pkt.bytesDone;
    size_t bytesToWrite = pkt.buffer.size() - pkt.bytesDone;
    // With MSG_NOSIGNAL, a peer that has closed gives an error return instead of raising SIGPIPE.
    ssize_t result = ::send(fd, buffer, bytesToWrite, MSG_NOSIGNAL);
    if (result < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN)
        waiting = true;
      else
        error = errnoErrorWithReason("Error in write() function");
    } else {
      bytesWritten = static_cast<size_t>(result);
    }
  }

  // A stall clears the room flag and resumes the write source, so the next writable event retries.
  // Bytes written before the stall are still counted below.
  if (waiting) {
    flags_ &= ~kSocketCanAcceptBytes;
    resumeWriteSource();
  }

  bool done = false;
  // The packet is done only when its last byte is out. Example: 6000 bytes with 4000 sent before
  // and 2000 now completes it.
  if (bytesWritten > 0) {
    pkt.bytesDone += bytesWritten;
    done = pkt.bytesDone == pkt.buffer.size();
  }

  if (done) {
    // Leaving the wait-for-room state lets a later stall notify the delegate again.
    waitingForRoom_ = false;
    completeCurrentWrite();
    // After an error, the next write is not started and the close below ends the socket.
    if (!error) maybeDequeueWrite();
  } else {
    if (!waiting && !error) {
      // A short write waits for the next writable event.
      flags_ &= ~kSocketCanAcceptBytes;
      resumeWriteSource();
    }
    // The delegate hears of waiting for room once, not on every short write, until a packet
    // completes and clears the flag.
    if (!waitingForRoom_) {
      waitingForRoom_ = true;
      notifyDelegate(
          [](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) { d.socketWritesWaitForRoom(s); });
    }
    // The partial report gives the bytes of this call only, not the packet's running total.
    if (bytesWritten > 0) {
      long theTag = pkt.tag;
      uint64_t n = bytesWritten;
      notifyDelegate([n, theTag](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) {
        d.socketDidWritePartialDataOfLength(s, n, theTag);
      });
    }
  }
  // The close comes last, so the bytes and delegate notices above are accounted for first.
  if (error) closeWithError(error);
}

void GCDAsyncSocket::completeCurrentWrite() {
  requireSocketQueue("completeCurrentWrite");
  long theTag = currentWrite_->tag;
  notifyDelegate([theTag](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) {
    d.socketDidWriteDataWithTag(s, theTag);
  });
  endCurrentWrite();
}

void GCDAsyncSocket::endCurrentWrite() {
  // The armed timer is left in place, so the next write's startIOTimerFrom can keep it when its
  // own deadline is not earlier.
  writeTimer_.hasDeadline = false;  // the timer, if armed, finds nothing to time out
  currentWrite_.reset();
  currentWriteTLS_.reset();
}

// ---------------------------------------------------------------------------
// Outgoing connect

bool GCDAsyncSocket::preConnectWithInterface(const std::optional<std::string>& interface, hv::Error* errPtr) {
  // The checks run in order, and the first failure writes errPtr and returns false. errPtr is
  // written without a null check; both callers shown pass their local error.
  if (delegate_.expired()) {
    *errPtr = badConfigError("Attempting to connect without a delegate. Set a delegate first.");
    return false;
  }
  if (!delegateQueue_) {
    *errPtr = badConfigError("Attempting to connect without a delegate queue. Set a delegate queue first.");
    return false;
  }
  if (flags_ & kSocketStarted) {
    *errPtr = badConfigError("Attempting to connect while connected or accepting connections. Disconnect first.");
    return false;
  }
  bool isIPv4Disabled = (config_ & kIPv4Disabled) != 0;
  bool isIPv6Disabled = (config_ & kIPv6Disabled) != 0;
  if (isIPv4Disabled && isIPv6Disabled) {
    *errPtr = badConfigError("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    return false;
  }
  // An empty interface name means no binding, the same as no name.
  if (interface && !interface->empty()) {
    std::optional<hv::Data> interface4, interface6;
    getInterfaceAddress4(&interface4, &interface6, interface, 0);
    if (!interface4 && !interface6) {
      *errPtr = badParamError("Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
      return false;
    }
    if (isIPv4Disabled && !interface6) {
      *errPtr = badParamError("IPv4 has been disabled and specified interface doesn't support IPv6.");
      return false;
    }
    if (isIPv6Disabled && !interface4) {
      *errPtr = badParamError("IPv6 has been disabled and specified interface doesn't support IPv4.");
      return false;
    }
    // These are kept until endConnectTimeout resets them, for connectWithAddress4 to bind to.
    connectInterface4_ = interface4;
    connectInterface6_ = interface6;
  }
  // Reads and writes queued before the connect are discarded.
  readQueue_.clear();
  writeQueue_.clear();
  return true;
}

bool GCDAsyncSocket::connectToHost(const std::string& host, uint16_t port, double timeout, hv::Error* errPtr) {
  return connectToHost(host, port, std::nullopt, timeout, errPtr);
}

bool GCDAsyncSocket::connectToHost(const std::string& host, uint16_t port, const std::optional<std::string>& interface,
                                   double timeout, hv::Error* errPtr) {
  // errPtr is written only on failure, after the synchronous block returns.
  bool result = false;
  hv::Error err;
  auto self = shared_from_this();
  onSocketQueueSync([&] {
    if (!preConnectWithInterface(interface, &err)) return;
    if (host.empty()) {
      err = badParamError("Invalid host parameter (nil or \"\"). Should be a domain name or IP address string.");
      return;
    }
    // The socket is marked started before the lookup, so a second connect call fails in
    // preConnectWithInterface until this one ends.
    flags_ |= kSocketStarted;
    // The index pins this attempt. Any result arriving after endConnectTimeout has incremented
    // connectIndex_ is dropped.
    int aConnectIndex = connectIndex_;
    std::string hostCopy = host;
    // The blocking name lookup runs on the global queue, off the socket queue.
    hv::DispatchQueue::global()->async(
        [self, aConnectIndex, hostCopy, port] { self->lookupHost(aConnectIndex, hostCopy, port); });
    // The time-out starts while the lookup is still running, so it covers the lookup and the
    // connect together.
    startConnectTimeout(timeout);
    result = true;
  });
  if (!result && errPtr) *errPtr = err;
  return result;
}

void GCDAsyncSocket::lookupHost(int aConnectIndex, const std::string& host, uint16_t port) {
  // Runs on the global pool; reports back to the socket queue.
  std::optional<hv::Data> address4, address6;
  std::optional<hv::Error> error;
  // These two names skip the resolver and give both loopback addresses on the given port.
  if (host == "localhost" || host == "loopback") {
    sockaddr_in sa4{};
    sa4.sin_family = AF_INET;
    sa4.sin_port = htons(port);
    sa4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    sa6.sin6_addr = in6addr_loopback;
    address4 = hv::Data(reinterpret_cast<uint8_t*>(&sa4), reinterpret_cast<uint8_t*>(&sa4) + sizeof sa4);
    address6 = hv::Data(reinterpret_cast<uint8_t*>(&sa6), reinterpret_cast<uint8_t*>(&sa6) + sizeof sa6);
  } else {
    addrinfo hints{};
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res0 = nullptr;
    std::string portText = std::to_string(port);
    int gaiCode = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res0);
    if (gaiCode != 0) {
      error = gaiError(gaiCode);
    } else {
      // Only the first IPv4 and the first IPv6 result are kept; with three IPv4 records, the first
      // wins.
      for (addrinfo* res = res0; res; res = res->ai_next) {
        const auto* p = reinterpret_cast<const uint8_t*>(res->ai_addr);
        if (!address4 && res->ai_family == AF_INET) address4 = hv::Data(p, p + res->ai_addrlen);
        if (!address6 && res->ai_family == AF_INET6) address6 = hv::Data(p, p + res->ai_addrlen);
      }
      ::freeaddrinfo(res0);
      // A lookup that succeeds but yields neither family is reported as EAI_FAIL.
      if (!address4 && !address6) error = gaiError(EAI_FAIL);
    }
  }
  auto self = shared_from_this();
  // Results are copied into the task, and the socket queue checks whether this attempt still
  // matters.
  socketQueue_->async([self, aConnectIndex, address4, address6, error] {
    if (error)
      self->lookupDidFail(aConnectIndex, *error);
    else
      self->lookupDidSucceed(aConnectIndex, address4, address6);
  });
}

void GCDAsyncSocket::lookupDidSucceed(int aConnectIndex, std::optional<hv::Data> address4,
                                      std::optional<hv::Data> address6) {
  requireSocketQueue("lookupDidSucceed");
  // A result from an earlier attempt, already timed out or closed, is ignored.
  if (aConnectIndex != connectIndex_) return;
  bool isIPv4Disabled = (config_ & kIPv4Disabled) != 0;
  bool isIPv6Disabled = (config_ & kIPv6Disabled) != 0;
  // A disabled family fails the connect only when its address was the sole result; otherwise that
  // address is just dropped below.
  if (isIPv4Disabled && !address6) {
    closeWithError(otherError("IPv4 has been disabled and DNS lookup found no IPv6 address."));
    return;
  }
  if (isIPv6Disabled && !address4) {
    closeWithError(otherError("IPv6 has been disabled and DNS lookup found no IPv4 address."));
    return;
  }
  if (isIPv4Disabled) address4.reset();
  if (isIPv6Disabled) address6.reset();
  hv::Error err;
  if (!connectWithAddress4(address4, address6, &err)) closeWithError(err);
}

void GCDAsyncSocket::lookupDidFail(int aConnectIndex, hv::Error error) {
  requireSocketQueue("lookupDidFail");
  if (aConnectIndex != connectIndex_) return;
  // Incrementing the index here also makes any later report from this attempt ignored.
  endConnectTimeout();
  closeWithError(error);
}

bool GCDAsyncSocket::connectToAddress(const hv::Data& remoteAddr, double timeout, hv::Error* errPtr) {
  return connectToAddress(remoteAddr, std::nullopt, timeout, errPtr);
}

bool GCDAsyncSocket::connectToAddress(const hv::Data& remoteAddr, const std::optional<std::string>& interface,
                                      double timeout, hv::Error* errPtr) {
  bool result = false;
  hv::Error err;
  onSocketQueueSync([&] {
    if (!preConnectWithInterface(interface, &err)) return;
    std::optional<hv::Data> address4, address6;
    // The family is copied out from its offset, so the buffer needs no alignment. The length must
    // then match that family's structure exactly, e.g. sizeof(sockaddr_in) for AF_INET.
    if (remoteAddr.size() >= sizeof(sa_family_t) + offsetof(sockaddr, sa_family)) {
      sa_family_t family;
      std::memcpy(&family, remoteAddr.data() + offsetof(sockaddr, sa_family), sizeof family);
      if (family == AF_INET && remoteAddr.size() == sizeof(sockaddr_in)) address4 = remoteAddr;
      if (family == AF_INET6 && remoteAddr.size() == sizeof(sockaddr_in6)) address6 = remoteAddr;
    }
    if (!address4 && !address6) {
      err = badParamError("A valid IPv4 or IPv6 address was not given");
      return;
    }
    if (address4 && (config_ & kIPv4Disabled)) {
      err = badParamError("IPv4 has been disabled and an IPv4 address was passed.");
      return;
    }
    if (address6 && (config_ & kIPv6Disabled)) {
      err = badParamError("IPv6 has been disabled and an IPv6 address was passed.");
      return;
    }
    // Unlike the host path, the connect is set going before kSocketStarted is set; both happen
    // inside the same synchronous block on the socket queue.
    if (!connectWithAddress4(address4, address6, &err)) return;
    flags_ |= kSocketStarted;
    startConnectTimeout(timeout);
    result = true;
  });
  if (!result && errPtr) *errPtr = err;
  return result;
}

bool GCDAsyncSocket::connectWithAddress4(std::optional<hv::Data> address4, std::optional<hv::Data> address6,
                                         hv::Error* errPtr) {
  requireSocketQueue("connectWithAddress");
  bool preferIPv6 = (config_ & kPreferIPv6) != 0;
  // IPv6 is used when there is no IPv4 address, or when both exist and kPreferIPv6 is set. With
  // both present and no preference, IPv4 is used. Callers pass at least one address.
  bool useIPv6 = !(address4 && (!address6 || !preferIPv6));
  const hv::Data& address = useIPv6 ? *address6 : *address4;
  const std::optional<hv::Data>& connectInterface = useIPv6 ? connectInterface6_ : connectInterface4_;

  int socketFD = ::socket(useIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketFD < 0) {
    *errPtr = errnoErrorWithReason("Error in socket() function");
    return false;
  }
  if (connectInterface) {
    // SO_REUSEADDR is set only when the interface address to bind carries a nonzero port.
    if (portFromAddress(*connectInterface) > 0) {
      int on = 1;
      ::setsockopt(socketFD, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(socketFD, reinterpret_cast<const sockaddr*>(connectInterface->data()),
               static_cast<socklen_t>(connectInterface->size())) != 0) {
      *errPtr = errnoErrorWithReason("Error in bind() function");
      ::close(socketFD);
      return false;
    }
  }
  // The descriptor is stored on the socket before the connect is set going on the global queue.
  if (useIPv6)
    socket6FD_ = socketFD;
  else
    socket4FD_ = socketFD;

  int aConnectIndex = connectIndex_;
  auto self = shared_from_this();
  hv::Data addressCopy = address;
  // The blocking connect works on its own duplicate of the descriptor, so that a close
  // meanwhile can never let it act on a reused descriptor number.
  int connectFD = ::fcntl(socketFD, F_DUPFD_CLOEXEC, 0);
  if (connectFD < 0) {
    *errPtr = errnoErrorWithReason("Error in socket() function");
    if (useIPv6)
      socket6FD_ = -1;
    else
      socket4FD_ = -1;
    ::close(socketFD);
    return false;
  }
  hv::DispatchQueue::global()->async([self, connectFD, addressCopy, aConnectIndex] {
    int result = ::connect(connectFD, reinterpret_cast<const sockaddr*>(addressCopy.data()),
                           static_cast<socklen_t>(addressCopy.size()));
    // errno is kept across close, so the error built below describes the connect, not the close.
    int savedErrno = errno;
    ::close(connectFD);
    errno = savedErrno;
    if (result == 0) {
      // Both outcomes return to the socket queue carrying the attempt's index.
      self->socketQueue_->async([self, aConnectIndex] { self->didConnect(aConnectIndex); });
    } else {
      hv::Error error = errnoErrorWithReason("Error in connect() function");
      self->socketQueue_->async([self, aConnectIndex, error] { self->didNotConnect(aConnectIndex, error); });
    }
  });
  return true;
}

void GCDAsyncSocket::didConnect(int aConnectIndex) {
  requireSocketQueue("didConnect");
  if (aConnectIndex != connectIndex_) return;
  flags_ |= kConnected;
  // Ending the connect time-out cancels its timer and increments the index, so the timer cannot
  // close the connected socket.
  endConnectTimeout();

  std::string host = connectedHost();
  uint16_t port = connectedPort();
  // The delegate hears of the connection before non-blocking mode is set, so a failure there
  // closes the socket after that notice.
  notifyDelegate([host, port](GCDAsyncSocketDelegate& d, const std::shared_ptr<GCDAsyncSocket>& s) {
    d.socketDidConnectToHost(s, host, port);
  });

  int socketFD = socket4FD_ != -1 ? socket4FD_ : socket6FD_;
  // The descriptor stays blocking for connect; from here on sends and receives return EAGAIN
  // instead of waiting.
  int flags = ::fcntl(socketFD, F_GETFL);
  if (flags < 0 || ::fcntl(socketFD, F_SETFL, flags | O_NONBLOCK) < 0) {
    closeWithError(otherError("Error enabling non-blocking IO on socket (fcntl)"));
    return;
  }
  setupReadAndWriteSourcesForNewlyConnectedSocket(socketFD);
  // Reads and writes queued since the connect call start now.
  maybeDequeueRead();
  maybeDequeueWrite();
}

void GCDAsyncSocket::didNotConnect(int aConnectIndex, hv::Error error) {
  requireSocketQueue("didNotConnect");
  if (aConnectIndex != connectIndex_) return;
  closeWithError(error);
}

void GCDAsyncSocket::startConnectTimeout(double timeout) {
  // A negative time-out means no connect timer at all.
  if (timeout < 0) return;
  std::weak_ptr<GCDAsyncSocket> weakSelf = shared_from_this();
  int aConnectIndex = connectIndex_;
  connectTimer_ = hv::QueueTimer::create(socketQueue_, timeout, 0, [weakSelf, aConnectIndex] {
    auto s = weakSelf.lock();
    // The timer acts only for the same attempt and while connectTimer_ is still set;
    // endConnectTimeout changes both.
    if (s && s->connectIndex_ == aConnectIndex && s->connectTimer_) s->doConnectTimeout();
  });
}

void GCDAsyncSocket::endConnectTimeout() {
  if (connectTimer_) {
    connectTimer_->cancel();
    connectTimer_.reset();
  }
  // Late reports of this attempt are ignored from now on.
  connectIndex_++;
  connectInterface4_.reset();
  connectInterface6_.reset();
}

void GCDAsyncSocket::doConnectTimeout() {
  requireSocketQueue("doConnectTimeout");
  endConnectTimeout();
  closeWithError(connectTimeoutError());
}
