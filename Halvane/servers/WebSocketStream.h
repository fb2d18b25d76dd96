// The two directions of a connected TCP socket as streams with events: open completed,
// bytes available, space available, end encountered. Events are delivered on a run
// loop's thread or on a queue, one at a time. After a bytes-available event the next one
// comes only once the consumer has read the socket dry (a short read); after a short
// write a space-available event follows when the socket drains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "hv/dispatch.h"
#include "hv/error.h"
#include "hv/run_loop.h"
#include "hv/value.h"

enum PSStreamEvent : unsigned {
  PSStreamEventOpenCompleted = 1,
  PSStreamEventHasBytesAvailable = 2,
  PSStreamEventHasSpaceAvailable = 4,
  PSStreamEventErrorOccurred = 8,
  PSStreamEventEndEncountered = 16,
};

enum class PSStreamStatus { NotOpen, Open, AtEnd, Closed, Error };

class PSWebSocketStream;
struct ssl_st;

class PSWebSocketStreamDelegate {
 public:
  virtual ~PSWebSocketStreamDelegate() = default;
  virtual void streamHandleEvent(const std::shared_ptr<PSWebSocketStream>& stream, PSStreamEvent event) = 0;
};

class PSWebSocketStream : public std::enable_shared_from_this<PSWebSocketStream> {
 public:
  enum class Direction { Input, Output };
  // read() when nothing is there yet.
  static constexpr long kWouldBlock = -2;

  // The input and output streams of a connected socket, which they own: it is closed
  // once both are closed (or gone).
  // With `tlsSession` (an OpenSSL session whose handshake is done, owned from now on) the
  // streams carry TLS.
  static std::pair<std::shared_ptr<PSWebSocketStream>, std::shared_ptr<PSWebSocketStream>> pairWithSocket(
      int fd, ssl_st* tlsSession = nullptr);
  bool isSecure() const;
  // Streams of a TCP connection to host:port, made once one of them is opened: its
  // open-completed event follows the connection (and, with `tlsValidatesChain` set, the
  // TLS handshake, which checks the server's chain and name when it is true); a failure
  // is an error event.
  static std::pair<std::shared_ptr<PSWebSocketStream>, std::shared_ptr<PSWebSocketStream>> pairToHost(
      const std::string& host, uint16_t port, std::optional<bool> tlsValidatesChain);
  ~PSWebSocketStream();

  Direction direction() const { return direction_; }
  PSStreamStatus status() const;
  std::optional<hv::Error> streamError() const;
  int nativeSocketHandle() const;

  void setDelegate(std::weak_ptr<PSWebSocketStreamDelegate> delegate);
  std::shared_ptr<PSWebSocketStreamDelegate> delegate() const;
  bool hasDelegate(const PSWebSocketStreamDelegate* delegate) const;

  // Where events go from now on; events of an earlier schedule that are still on their
  // way are dropped.
  void scheduleInRunLoop(hv::RunLoop& loop);
  void scheduleOnQueue(std::shared_ptr<hv::DispatchQueue> queue);
  void unschedule();

  void open();
  void close();

  // Properties of the stream (settings a caller hands down, such as the network service
  // type); null when unset.
  hv::Value property(const std::string& key) const;
  void setProperty(hv::Value value, const std::string& key);

  bool hasBytesAvailable() const;
  // Bytes read (> 0); 0 at the end of input; -1 on error; kWouldBlock when none is there.
  long read(uint8_t* buffer, size_t maxLength);

  bool hasSpaceAvailable() const;
  // Bytes written (0 when the socket is full); -1 on error.
  long write(const uint8_t* bytes, size_t length);

 private:
  struct Socket;
  PSWebSocketStream(Direction direction, std::shared_ptr<Socket> socket);

  void makeSourceLocked();
  void armLocked();
  void disarmLocked();
  void deliver(PSStreamEvent event, uint64_t generation);
  void post(PSStreamEvent event);
  void onReady(uint64_t generation);
  // The connection of a pair to a host is up (or failed).
  void connectionFinished(std::optional<hv::Error> error);

  const Direction direction_;
  std::shared_ptr<Socket> socket_;

  mutable std::mutex mutex_;
  PSStreamStatus status_ = PSStreamStatus::NotOpen;
  std::optional<hv::Error> error_;
  std::weak_ptr<PSWebSocketStreamDelegate> delegate_;
  const PSWebSocketStreamDelegate* delegateRaw_ = nullptr;
  uint64_t generation_ = 0;
  hv::RunLoop* loop_ = nullptr;
  std::shared_ptr<hv::DispatchQueue> queue_;
  hv::RunLoop::WatchId watch_ = 0;
  std::shared_ptr<hv::FdSource> source_;
  bool armed_ = false;
  bool wantReadiness_ = false;  // input: until a short read; output: after a short write
  bool ready_ = false;          // input: bytes may be there; output: space may be there
  bool openRequested_ = false;  // opened while its connection is still being made
  hv::Dictionary properties_;
};
