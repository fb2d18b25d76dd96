// A raw TCP client on loopback for server tests: sends exact bytes, reads replies with
// a bound, and parses HTTP/1.1 responses (Content-Length and chunked bodies).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/wait_bounds.h"

namespace hvtest {

struct HTTPReply {
  int status = 0;
  std::string head;                            // status line and fields, without the blank line
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// Whether a socket listens on 127.0.0.1:port. A connect cannot tell: to a free port in
// the ephemeral range it may succeed by connecting to itself.
bool someoneListensOn(uint16_t port);

class LoopbackClient {
 public:
  // Connects to 127.0.0.1 (or ::1) on `port`; connected() tells whether it worked.
  explicit LoopbackClient(uint16_t port, bool ipv6 = false);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Closes our sending side (the peer reads end of input).
  void shutdownWrite();
  // Closes at once, with a reset when `abortive`.
  void close(bool abortive = false);

  // The next response; nullopt on time-out, close or garbage. `headRequest`: no body.
  std::optional<HTTPReply> readResponse(double timeoutSeconds = kHangGuardSeconds, bool headRequest = false);
  // Everything until the peer closes (or the time-out passes; `closed` tells which).
  std::string readUntilClosed(double timeoutSeconds = kHangGuardSeconds, bool* closed = nullptr);
  // Waits until the peer has closed the connection; bytes that arrive meanwhile are kept.
  bool waitForClose(double timeoutSeconds = kHangGuardSeconds);
  // Bytes received but not yet taken by a read call.
  const std::string& buffered() const { return buffer_; }
  // For a peer in this process: how many of the bytes we sent it has not read yet, nullopt
  // while it holds no socket for the connection (not accepted yet, or closed).
  std::optional<size_t> unreadByPeerInThisProcess() const;

 private:
  // Reads more into the buffer; false on close, error or time-out.
  bool fill(double deadline);
  bool readExactly(size_t n, double deadline, std::string* out);
  bool readLine(double deadline, std::string* out);

  int fd_ = -1;
  bool peerClosed_ = false;
  std::string buffer_;
};

}  // namespace hvtest
