// The asynchronous TCP socket of the local servers. All state lives on one serial
// socket queue; readiness comes from descriptor sources on the shared reactor, and
// results reach the delegate asynchronously on its own queue. A listening socket
// accepts children; a connected one serves queued reads and writes in order, with
// optional TLS (OpenSSL) and an outgoing connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/dispatch.h"
#include "hv/error.h"
#include "hv/value.h"

struct ssl_st;
struct ssl_ctx_st;
class GCDAsyncSocket;
class GCDAsyncSocketPreBuffer;
class GCDAsyncReadPacket;
class GCDAsyncWritePacket;
class GCDAsyncSpecialPacket;

inline constexpr const char* GCDAsyncSocketErrorDomain = "GCDAsyncSocketErrorDomain";
inline constexpr const char* GCDAsyncSocketPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* GCDAsyncSocketNetDBErrorDomain = "kCFStreamErrorDomainNetDB";
inline constexpr const char* GCDAsyncSocketSSLErrorDomain = "kCFStreamErrorDomainSSL";

enum GCDAsyncSocketError : long {
  GCDAsyncSocketNoError = 0,
  GCDAsyncSocketBadConfigError = 1,
  GCDAsyncSocketBadParamError = 2,
  GCDAsyncSocketConnectTimeoutError = 3,
  GCDAsyncSocketReadTimeoutError = 4,
  GCDAsyncSocketWriteTimeoutError = 5,
  GCDAsyncSocketReadMaxedOutError = 6,
  GCDAsyncSocketClosedError = 7,
  GCDAsyncSocketOtherError = 8,
};

// Status codes of the TLS layer that keep their roles whatever library is beneath.
enum GCDAsyncSocketTLSStatus : long {
  GCDAsyncSocketTLSNoErr = 0,
  GCDAsyncSocketTLSProtocol = -9800,
  GCDAsyncSocketTLSWouldBlock = -9803,
  GCDAsyncSocketTLSClosedGraceful = -9805,
  GCDAsyncSocketTLSClosedAbort = -9806,
  GCDAsyncSocketTLSBadCert = -9808,
};

// Keys of the TLS settings dictionary given to startTLS().
// Certificates: an array of data values in PEM; the first holds the private key and
// its certificate (the identity), any others are chain certificates.
inline constexpr const char* kCFStreamSSLIsServer = "kCFStreamSSLIsServer";
inline constexpr const char* kCFStreamSSLPeerName = "kCFStreamSSLPeerName";
inline constexpr const char* kCFStreamSSLAllowsAnyRoot = "kCFStreamSSLAllowsAnyRoot";
inline constexpr const char* kCFStreamSSLAllowsExpiredRoots = "kCFStreamSSLAllowsExpiredRoots";
inline constexpr const char* kCFStreamSSLValidatesCertificateChain = "kCFStreamSSLValidatesCertificateChain";
inline constexpr const char* kCFStreamSSLAllowsExpiredCertificates = "kCFStreamSSLAllowsExpiredCertificates";
inline constexpr const char* kCFStreamSSLCertificates = "kCFStreamSSLCertificates";
inline constexpr const char* kCFStreamSSLLevel = "kCFStreamSSLLevel";
inline constexpr const char* kCFStreamSocketSecurityLevelSSLv2 = "kCFStreamSocketSecurityLevelSSLv2";
inline constexpr const char* kCFStreamSocketSecurityLevelSSLv3 = "kCFStreamSocketSecurityLevelSSLv3";
inline constexpr const char* kCFStreamSocketSecurityLevelTLSv1 = "kCFStreamSocketSecurityLevelTLSv1";
inline constexpr const char* kCFStreamSocketSecurityLevelNegotiatedSSL = "kCFStreamSocketSecurityLevelNegotiatedSSL";
// Cipher suites: an array of integer suite identifiers; Diffie-Hellman parameters: data (PEM).
inline constexpr const char* GCDAsyncSocketSSLCipherSuites = "GCDAsyncSocketSSLCipherSuites";
inline constexpr const char* GCDAsyncSocketSSLDiffieHellmanParameters = "GCDAsyncSocketSSLDiffieHellmanParameters";

// Receiver of the socket's callbacks. Every method is optional: the defaults do
// nothing (and answer "no queue" / "no extension"). Each call runs on the delegate
// queue, never inside a socket call.
class GCDAsyncSocketDelegate {
 public:
  virtual ~GCDAsyncSocketDelegate() = default;

  // Asked before a child socket is made; answers the child's socket queue or null.
  virtual std::shared_ptr<hv::DispatchQueue> newSocketQueueForConnectionFromAddress(
      const hv::Data& address, const std::shared_ptr<GCDAsyncSocket>& sock) {
    return nullptr;
  }
  virtual void socketDidAcceptNewSocket(const std::shared_ptr<GCDAsyncSocket>& sock,
                                        const std::shared_ptr<GCDAsyncSocket>& newSocket) {}
  virtual void socketDidConnectToHost(const std::shared_ptr<GCDAsyncSocket>& sock, const std::string& host,
                                      uint16_t port) {}
  virtual void socketDidReadData(const std::shared_ptr<GCDAsyncSocket>& sock, hv::Data data, long tag) {}
  virtual void socketDidReadPartialDataOfLength(const std::shared_ptr<GCDAsyncSocket>& sock, uint64_t partialLength,
                                                long tag) {}
  virtual void socketDidWriteDataWithTag(const std::shared_ptr<GCDAsyncSocket>& sock, long tag) {}
  virtual void socketDidWritePartialDataOfLength(const std::shared_ptr<GCDAsyncSocket>& sock, uint64_t partialLength,
                                                 long tag) {}
  // The queued writes began to wait for the peer to take what was sent before; they wait
  // until the write under way completes.
  virtual void socketWritesWaitForRoom(const std::shared_ptr<GCDAsyncSocket>& sock) {}
  // Seconds to add to the read's time-out; 0 or less lets it time out.
  virtual double socketShouldTimeoutReadWithTag(const std::shared_ptr<GCDAsyncSocket>& sock, long tag, double elapsed,
                                                uint64_t bytesDone) {
    return 0;
  }
  virtual double socketShouldTimeoutWriteWithTag(const std::shared_ptr<GCDAsyncSocket>& sock, long tag, double elapsed,
                                                 uint64_t bytesDone) {
    return 0;
  }
  virtual void socketDidCloseReadStream(const std::shared_ptr<GCDAsyncSocket>& sock) {}
  virtual void socketDidDisconnect(const std::shared_ptr<GCDAsyncSocket>& sock, const std::optional<hv::Error>& error) {
  }
  virtual void socketDidSecure(const std::shared_ptr<GCDAsyncSocket>& sock) {}
  // A listener with connections waiting stopped accepting for want of descriptors. It
  // looks again after a short pause, or at once when acceptAgain() is called (say, once
  // a connection closed to make room).
  virtual void socketIsShortOfDescriptors(const std::shared_ptr<GCDAsyncSocket>& sock) {}
};

class GCDAsyncSocket : public std::enable_shared_from_this<GCDAsyncSocket> {
  struct PrivateTag {};

 public:
  // The one way to make a socket. A given socket queue must be serial (not the
  // global pool); without one the socket makes its own "GCDAsyncSocket" queue.
  static std::shared_ptr<GCDAsyncSocket> create(std::weak_ptr<GCDAsyncSocketDelegate> delegate = {},
                                                std::shared_ptr<hv::DispatchQueue> delegateQueue = nullptr,
                                                std::shared_ptr<hv::DispatchQueue> socketQueue = nullptr);
  GCDAsyncSocket(PrivateTag, std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                 std::shared_ptr<hv::DispatchQueue> delegateQueue, std::shared_ptr<hv::DispatchQueue> socketQueue);
  ~GCDAsyncSocket();
  GCDAsyncSocket(const GCDAsyncSocket&) = delete;
  GCDAsyncSocket& operator=(const GCDAsyncSocket&) = delete;

  // Delegate and delegate queue.
  std::weak_ptr<GCDAsyncSocketDelegate> delegate();
  void setDelegate(std::weak_ptr<GCDAsyncSocketDelegate> delegate, bool synchronously = false);
  void synchronouslySetDelegate(std::weak_ptr<GCDAsyncSocketDelegate> delegate) {
    setDelegate(std::move(delegate), true);
  }
  std::shared_ptr<hv::DispatchQueue> delegateQueue();
  void setDelegateQueue(std::shared_ptr<hv::DispatchQueue> queue, bool synchronously = false);
  void synchronouslySetDelegateQueue(std::shared_ptr<hv::DispatchQueue> queue) {
    setDelegateQueue(std::move(queue), true);
  }
  void getDelegate(std::weak_ptr<GCDAsyncSocketDelegate>* delegatePtr, std::shared_ptr<hv::DispatchQueue>* queuePtr);
  void setDelegate(std::weak_ptr<GCDAsyncSocketDelegate> delegate, std::shared_ptr<hv::DispatchQueue> queue,
                   bool synchronously = false);
  void synchronouslySetDelegate(std::weak_ptr<GCDAsyncSocketDelegate> delegate,
                                std::shared_ptr<hv::DispatchQueue> queue) {
    setDelegate(std::move(delegate), std::move(queue), true);
  }

  // Configuration.
  bool isIPv4Enabled();
  void setIPv4Enabled(bool flag);
  bool isIPv6Enabled();
  void setIPv6Enabled(bool flag);
  bool isIPv4PreferredOverIPv6();
  void setPreferIPv4OverIPv6(bool flag);
  bool autoDisconnectOnClosedReadStream();
  void setAutoDisconnectOnClosedReadStream(bool flag);
  std::shared_ptr<void> userData();
  void setUserData(std::shared_ptr<void> data);

  // Sends small writes at once instead of waiting to merge them (TCP_NODELAY).
  void setTCPNoDelay(bool enabled);
  // Fixes the kernel's send buffer at `bytes` (it grows on its own otherwise).
  void setSendBufferSize(int bytes);

  // Lets code running on `queue` count as running on the socket queue. The caller
  // guarantees that the two never run at the same time.
  void markSocketQueueTargetQueue(const std::shared_ptr<hv::DispatchQueue>& queue);
  void unmarkSocketQueueTargetQueue(const std::shared_ptr<hv::DispatchQueue>& queue);
  // Runs `block` on the socket queue and waits for it (inline when already there).
  void performBlock(const std::function<void()>& block);

  // Listening. The interface is a name ("lo"), an address text, "localhost" or
  // "loopback", optionally followed by ":port"; none means every interface.
  bool acceptOnPort(uint16_t port, hv::Error* errPtr = nullptr);
  bool acceptOnInterface(const std::optional<std::string>& interface, uint16_t port, hv::Error* errPtr = nullptr);

  // Outgoing connect. A negative time-out means none.
  bool connectToHost(const std::string& host, uint16_t port, double timeout = -1, hv::Error* errPtr = nullptr);
  bool connectToHost(const std::string& host, uint16_t port, const std::optional<std::string>& interface,
                     double timeout, hv::Error* errPtr = nullptr);
  bool connectToAddress(const hv::Data& remoteAddr, double timeout = -1, hv::Error* errPtr = nullptr);
  bool connectToAddress(const hv::Data& remoteAddr, const std::optional<std::string>& interface, double timeout,
                        hv::Error* errPtr = nullptr);

  // A listener that stopped accepting for want of descriptors (or with enough accepted
  // sockets waiting) looks again now.
  void acceptAgain();
  // A listener: at most `count` sockets it accepted wait for their owner at once (0: no
  // bound). Beyond them it stops accepting, and newer peers wait in the kernel's backlog,
  // until waiting ones are let go. A socket waits from its accept until the delegate's
  // socketDidAcceptNewSocket returns, or, when the delegate took its wait there
  // (takeAcceptWait()), until the last holder lets go of that. Set before accepting.
  void setMaxAcceptedWaiting(size_t count);
  // An accepted socket, in socketDidAcceptNewSocket: its wait, for the caller to hold.
  std::shared_ptr<void> takeAcceptWait();
  // Whether the listener holds newer peers back for the sockets that wait (any thread).
  bool isHoldingBackPeers();

  // Closing.
  void disconnect();
  void disconnectAfterReading();
  void disconnectAfterWriting();
  void disconnectAfterReadingAndWriting();

  // State (run on the socket queue).
  bool isDisconnected();
  bool isConnected();
  std::string connectedHost();
  uint16_t connectedPort();
  std::string localHost();
  uint16_t localPort();
  std::optional<hv::Data> connectedAddress();
  std::optional<hv::Data> localAddress();
  bool isIPv4();
  bool isIPv6();
  bool isSecure();
  // Family-specific forms, for code already on the socket queue.
  std::string connectedHost4();
  std::string connectedHost6();
  uint16_t connectedPort4();
  uint16_t connectedPort6();
  std::string localHost4();
  std::string localHost6();
  uint16_t localPort4();
  uint16_t localPort6();

  // Raw access, only on the socket queue (else -1 / null).
  int socketFD();
  int socket4FD();
  int socket6FD();
  ssl_st* sslContext();

  // Reads. A negative time-out means none. Results come only through callbacks. A `deadline`
  // (the clock's monotonic time) also bounds the read from where it starts: one queued behind
  // others, or started late, gets only what is left of it then.
  void readDataWithTimeout(double timeout, long tag);
  void readDataWithTimeout(double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset, long tag);
  void readDataWithTimeout(double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset, uint64_t maxLength,
                           long tag);
  void readDataToLength(uint64_t length, double timeout, long tag, std::optional<double> deadline = std::nullopt);
  void readDataToLength(uint64_t length, double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset, long tag);
  void readDataToData(const hv::Data& data, double timeout, long tag);
  void readDataToData(const hv::Data& data, double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset,
                      long tag);
  void readDataToData(const hv::Data& data, double timeout, uint64_t maxLength, long tag,
                      std::optional<double> deadline = std::nullopt);
  void readDataToData(const hv::Data& data, double timeout, std::shared_ptr<hv::Data> buffer, uint64_t offset,
                      uint64_t maxLength, long tag);
  float progressOfReadReturningTag(long* tagPtr, uint64_t* donePtr, uint64_t* totalPtr);
  // On the socket queue with no read queued: the bytes up to and including `data` when they
  // have been read from the descriptor already and end within `maxLength` (0: no limit),
  // taken at once into `into` (whose room is reused); else false, and a read packet is the
  // way. Parsing a run of such pieces then costs no packet, delegate call or allocation for each.
  bool takeBufferedDataToData(const hv::Data& data, uint64_t maxLength, hv::Data& into);
  // On the socket queue: bytes read from the descriptor that no read has taken yet (0
  // elsewhere).
  size_t bufferedByteCount() const;
  // On the socket queue: whether the peer has sent bytes that no read has taken yet, read
  // from the descriptor already or still waiting in the kernel (false elsewhere).
  bool hasBytesToRead() const;
  // What the kernel holds for this socket, unread (0 when it cannot say).
  uint64_t kernelBytesWaiting() const;
  // The same for those read from the descriptor already (TLS's decrypted ones too): no
  // system call.
  bool hasBufferedBytesToRead() const;

  // Writes. Empty data is ignored. A `deadline` (the clock's monotonic time) also bounds the
  // write from where it starts: one queued behind others gets only what is left of it then.
  void writeData(hv::Data data, double timeout, long tag, std::optional<double> deadline = std::nullopt);
  float progressOfWriteReturningTag(long* tagPtr, uint64_t* donePtr, uint64_t* totalPtr);

  // TLS: queued behind the reads and writes already queued.
  void startTLS(std::optional<hv::Dictionary> tlsSettings);

  // Address helpers.
  static std::string hostFromAddress(const hv::Data& address);
  static uint16_t portFromAddress(const hv::Data& address);
  static bool getHost(std::string* hostPtr, uint16_t* portPtr, const hv::Data& address);

  // Read terminators.
  static const hv::Data& CRLFData();
  static const hv::Data& CRData();
  static const hv::Data& LFData();
  static const hv::Data& ZeroData();

  // Error values of the socket's own domain and the system ones.
  static hv::Error badConfigError(const std::string& msg);
  static hv::Error badParamError(const std::string& msg);
  static hv::Error gaiError(int gaiCode);
  static hv::Error errnoErrorWithReason(const std::string& reason);
  static hv::Error errnoError();
  static hv::Error sslError(long status);
  // Worded from the texts read when this socket was made (errors meet no file).
  hv::Error connectTimeoutError() const;
  hv::Error readMaxedOutError() const;
  hv::Error readTimeoutError() const;
  hv::Error writeTimeoutError() const;
  hv::Error connectionClosedError() const;
  static hv::Error otherError(const std::string& msg);

  // State bits, for tests and diagnostics.
  enum Flags : uint32_t {
    kSocketStarted = 1 << 0,
    kConnected = 1 << 1,
    kForbidReadsWrites = 1 << 2,
    kReadsPaused = 1 << 3,
    kWritesPaused = 1 << 4,
    kDisconnectAfterReads = 1 << 5,
    kDisconnectAfterWrites = 1 << 6,
    kSocketCanAcceptBytes = 1 << 7,
    kReadSourceSuspended = 1 << 8,
    kWriteSourceSuspended = 1 << 9,
    kQueuedTLS = 1 << 10,
    kStartingReadTLS = 1 << 11,
    kStartingWriteTLS = 1 << 12,
    kSocketSecure = 1 << 13,
    kSocketHasReadEOF = 1 << 14,
    kReadStreamClosed = 1 << 15,
  };
  enum Config : uint16_t {
    kIPv4Disabled = 1 << 0,
    kIPv6Disabled = 1 << 1,
    kPreferIPv6 = 1 << 2,
    kAllowHalfDuplexConnection = 1 << 3,
  };

 private:
  friend class GCDAsyncSocketTLSIO;
  struct QueueItem {
    std::shared_ptr<GCDAsyncReadPacket> read;
    std::shared_ptr<GCDAsyncWritePacket> write;
    std::shared_ptr<GCDAsyncSpecialPacket> tls;
  };

  // Asked several times a request: the common answer without a call.
  bool isOnSocketQueue() const { return socketQueue_->isCurrent() || isOnMarkedQueue(); }
  bool isOnMarkedQueue() const;
  void requireSocketQueue(const char* where) const {
    if (!destroying_ && !isOnSocketQueue()) abortOffSocketQueue(where);
  }
  [[noreturn]] static void abortOffSocketQueue(const char* where);
  // Runs on the socket queue: inline when already there, else synchronously.
  void onSocketQueueSync(const std::function<void()>& block);
  // Runs at once when already on the socket queue: a read, write or TLS start asked for from
  // a delegate call (the delegate queue is often the socket queue) saves a queue hop, and the
  // block is not wrapped in a task. Every call that queues work for the socket makes this
  // choice (reads and writes make it themselves, to take no reference when here), so their
  // order is kept.
  template <class Block>
  void onSocketQueueAsync(Block&& block) {
    if (isOnSocketQueue())
      block();
    else
      socketQueue_->async(std::forward<Block>(block));
  }
  // Dispatches a callback to the delegate queue with the delegate of this moment. `call`
  // takes (GCDAsyncSocketDelegate&, const std::shared_ptr<GCDAsyncSocket>&); it travels
  // inside the one queued task, which costs a single allocation per callback.
  template <class Call>
  void notifyDelegate(Call call) {
    if (destroying_ || !delegateQueue_) return;
    auto theDelegate = delegate_.lock();
    if (!theDelegate) return;
    // The references the task holds are let go inside the task, so that a last reference
    // never ends on the queue's thread outside the task.
    delegateQueue_->async(
        [theDelegate = std::move(theDelegate), self = shared_from_this(), call = std::move(call)]() mutable {
          call(*theDelegate, self);
          theDelegate.reset();
          self.reset();
        });
  }

  // Listening and accepting.
  int createListeningSocket(int domain, const hv::Data& interfaceAddr, hv::Error* errPtr);
  bool doAccept(int parentSocketFD);
  void setupReadAndWriteSourcesForNewlyConnectedSocket(int socketFD);
  void getInterfaceAddress4(std::optional<hv::Data>* addr4, std::optional<hv::Data>* addr6,
                            const std::optional<std::string>& interfaceDescription, uint16_t port);
  // `peer` and `local`: its two ends, taken at accept.
  void adoptAcceptedSocket(int childFD, bool isIPv4, hv::Data peer, hv::Data local);
  // The bound of setMaxAcceptedWaiting() and the accepted sockets that wait, shared with
  // their waits; a listener's.
  struct AcceptWaits;
  class AcceptWait;
  // Whether the listener may accept one more now; when not, it is marked paused, for the
  // waits let go to resume it.
  bool mayAcceptMore();

  // Sources.
  void suspendReadSource();
  void resumeReadSource();
  void suspendWriteSource();
  void resumeWriteSource();
  void onReadSourceEvent();
  void onWriteSourceEvent();

  // Closing.
  void closeWithError(const std::optional<hv::Error>& error);
  void maybeClose();

  // Reads.
  void queueRead(std::shared_ptr<GCDAsyncReadPacket> packet);
  void maybeDequeueRead();
  void doReadData();
  void doReadEOF();
  void completeCurrentRead();
  void endCurrentRead();
  void flushSSLBuffers();

  // Writes.
  void queueWrite(std::shared_ptr<GCDAsyncWritePacket> packet);
  void maybeDequeueWrite();
  void doWriteData();
  void completeCurrentWrite();
  void endCurrentWrite();

  // Time-outs of the current read or write: the delegate may extend one, else the
  // socket closes with the side's error.
  enum class IOSide { Read, Write };
  // One deadline per side: a new packet moves it, and the side's one timer, when it
  // fires early, waits again for the rest instead of a timer per packet.
  struct IOTimer {
    std::shared_ptr<hv::QueueTimer> timer;
    bool armed = false;
    bool hasDeadline = false;
    double armedFireAt = 0;  // when the armed timer fires (clock's monotonic time)
    double extra = 0;        // how much later than that the deadline is
  };
  struct TimedPacket;
  TimedPacket timedPacket(IOSide side);
  // A packet's time-out, cut to its deadline (if any) where the packet starts.
  void startIOTimerWithin(IOSide side, double timeout, std::optional<double> deadline);
  void startIOTimer(IOSide side, double seconds);
  // `seconds` from `now`, a reading of the clock the caller has already measured by.
  void startIOTimerFrom(IOSide side, double now, double seconds);
  void armIOTimerAt(IOSide side, double fireAt);
  void onIOTimer(IOSide side);
  void stopIOTimer(IOSide side);
  void doIOTimeout(IOSide side);
  void doIOTimeoutWithExtension(IOSide side, double timeoutExtension);
  // At a read's time-out: true when the bytes already waiting completed it (or closed the socket).
  bool readWhatArrivedInTime(const std::shared_ptr<void>& packet);

  // Connect.
  bool preConnectWithInterface(const std::optional<std::string>& interface, hv::Error* errPtr);
  void lookupHost(int aConnectIndex, const std::string& host, uint16_t port);
  void lookupDidSucceed(int aConnectIndex, std::optional<hv::Data> address4, std::optional<hv::Data> address6);
  void lookupDidFail(int aConnectIndex, hv::Error error);
  bool connectWithAddress4(std::optional<hv::Data> address4, std::optional<hv::Data> address6, hv::Error* errPtr);
  void didConnect(int aConnectIndex);
  void didNotConnect(int aConnectIndex, hv::Error error);
  void startConnectTimeout(double timeout);
  void endConnectTimeout();
  void doConnectTimeout();

  // TLS.
  void maybeStartTLS();
  void continueSSLHandshake();
  long sslReadWithBuffer(uint8_t* buffer, size_t* bufferLength);
  long sslWriteWithBuffer(const uint8_t* buffer, size_t* bufferLength);
  void closeSSLContext();

  // Addresses of the descriptors.
  static std::string hostFromSockaddr4(const void* sockaddr4);
  static std::string hostFromSockaddr6(const void* sockaddr6);
  static uint16_t portFromSockaddr4(const void* sockaddr4);
  static uint16_t portFromSockaddr6(const void* sockaddr6);
  // The peer's (`peer`) or the socket's own address: an accepted socket's from accept,
  // others' asked of the kernel.
  std::optional<hv::Data> addressOf(int fd, bool peer) const;
  std::string connectedHostFromSocket(int fd, bool v4);
  uint16_t connectedPortFromSocket(int fd, bool v4);
  std::string localHostFromSocket(int fd, bool v4);
  uint16_t localPortFromSocket(int fd, bool v4);

  // Fields (owned by the socket queue).
  uint32_t flags_ = 0;
  uint16_t config_ = 0;
  std::weak_ptr<GCDAsyncSocketDelegate> delegate_;
  std::shared_ptr<hv::DispatchQueue> delegateQueue_;
  int socket4FD_ = -1;
  int socket6FD_ = -1;
  int connectIndex_ = 0;
  std::optional<hv::Data> connectInterface4_;
  std::optional<hv::Data> connectInterface6_;
  std::shared_ptr<hv::DispatchQueue> socketQueue_;
  std::shared_ptr<hv::FdSource> accept4Source_;
  std::shared_ptr<hv::FdSource> accept6Source_;
  // A listener's own addresses when bound to one address (not every interface): those of
  // the sockets it accepts, which it need not ask about.
  std::optional<hv::Data> listening4Address_;
  std::optional<hv::Data> listening6Address_;
  // An accepted socket's ends, set before anything else reaches it, never changed.
  std::optional<hv::Data> acceptedPeer_;
  std::optional<hv::Data> acceptedLocal_;
  std::shared_ptr<AcceptWaits> acceptWaits_;  // a listener's
  std::shared_ptr<void> acceptWait_;          // an accepted socket's, on the delegate queue
  std::shared_ptr<hv::QueueTimer> connectTimer_;
  std::shared_ptr<hv::FdSource> readSource_;
  std::shared_ptr<hv::FdSource> writeSource_;
  IOTimer readTimer_;
  IOTimer writeTimer_;
  std::deque<QueueItem> readQueue_;
  std::deque<QueueItem> writeQueue_;
  std::shared_ptr<GCDAsyncReadPacket> currentRead_;
  std::shared_ptr<GCDAsyncWritePacket> currentWrite_;
  std::shared_ptr<GCDAsyncSpecialPacket> currentReadTLS_;
  std::shared_ptr<GCDAsyncSpecialPacket> currentWriteTLS_;
  uint64_t socketFDBytesAvailable_ = 0;
  // Writes wait for the peer to take what was sent before (socketWritesWaitForRoom told).
  bool waitingForRoom_ = false;
  // The count above is a bound to read up to, not what the socket holds (onReadSourceEvent).
  bool readHinted_ = false;
  static constexpr uint64_t kPlainReadHint = 64 * 1024;
  std::unique_ptr<GCDAsyncSocketPreBuffer> preBuffer_;
  // The main bundle's socket error texts, read at creation; kept for the process's life.
  const std::map<std::string, std::string, std::less<>>* errorTexts_ = nullptr;
  std::string errorText(std::string_view key) const;
  ssl_st* sslContext_ = nullptr;
  ssl_ctx_st* sslCtx_ = nullptr;
  std::unique_ptr<GCDAsyncSocketPreBuffer> sslPreBuffer_;
  size_t sslWriteCachedLength_ = 0;
  long sslErrCode_ = 0;
  uint8_t sslVerifyOptions_ = 0;  // what the certificate check of a client lets pass
  std::shared_ptr<void> userData_;
  // Queues marked as standing for the socket queue.
  mutable std::mutex markedQueuesMutex_;
  std::vector<const hv::DispatchQueue*> markedQueues_;
  // Set while the destructor closes the socket: no callbacks then.
  bool destroying_ = false;
};
