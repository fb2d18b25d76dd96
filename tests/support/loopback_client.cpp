/*
 * A blocking TCP test client on loopback. The constructor connects and turns off send coalescing,
 * and send writes every byte. Every read goes through fill, which polls until a deadline and
 * appends to buffer_. readLine, readExactly and the response parser take bytes from the front of
 * that buffer, so bytes past one response stay there for the next call. peerClosed_ latches once
 * recv returns zero or an error, and after that fill refuses to read. someoneListensOn and
 * unreadByPeerInThisProcess inspect sockets without sending anything.
 */
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace hvtest {
namespace {

// Client-side waits are real I/O waits with a bound, measured on the steady clock.
double nowSeconds() {
  // Only differences between two calls matter, so the clock's epoch is irrelevant.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The port of a socket's own end (or of its peer's), 0 when it has none.
uint16_t portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  // A failed lookup, such as on a socket that is not connected, yields port 0.
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

}  // namespace

bool someoneListensOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Connections still winding down on the port do not stop this bind; a listener does.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only EADDRINUSE counts as taken. A successful bind or any other failure reports no listener,
  // and closing the socket releases the bind.
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// On any failure fd_ stays -1, so connected() is false and later sends and reads fail.
LoopbackClient::LoopbackClient(uint16_t port, bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  int rc;
  if (ipv6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    return;
  }
  // Small test writes go out at once instead of waiting to be coalesced.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

LoopbackClient::~LoopbackClient() { close(); }

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. Partial
    // sends loop until the view is empty.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::close(bool abortive) {
  if (fd_ < 0) return;
  if (abortive) {
    // Linger on with a zero timeout makes close send a reset and drop any unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

bool LoopbackClient::fill(double deadline) {
  if (fd_ < 0 || peerClosed_) return false;
  for (;;) {
    double left = deadline - nowSeconds();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The timeout is truncated to milliseconds, and the added 1 keeps it from reaching 0: with 0.4
    // ms left, poll waits 1 ms instead of spinning. When poll times out, the loop recomputes left,
    // finds it spent, and returns false.
    int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0) return false;
    if (r == 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Both a clean close and an error mark the peer closed, so later fills fail at once.
    if (n <= 0) {
      peerClosed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool LoopbackClient::readExactly(size_t n, double deadline, std::string* out) {
  // On failure, the bytes read so far stay in buffer_.
  while (buffer_.size() < n)
    if (!fill(deadline)) return false;
  out->assign(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

bool LoopbackClient::readLine(double deadline, std::string* out) {
  for (;;) {
    // Only CRLF ends a line; a bare LF is kept as part of the line.
    size_t at = buffer_.find("\r\n");
    if (at != std::string::npos) {
      out->assign(buffer_, 0, at);
      buffer_.erase(0, at + 2);
      return true;
    }
    if (!fill(deadline)) return false;
  }
}

std::optional<HTTPReply> LoopbackClient::readResponse(double timeoutSeconds, bool headRequest) {
  double deadline = nowSeconds() + timeoutSeconds;
  HTTPReply reply;
  std::string line;
  if (!readLine(deadline, &line)) return std::nullopt;
  // The status code starts at offset 9: "HTTP/1.1 200 OK" gives 200. The minimum length of 12
  // makes sure three digits can be there.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
  reply.status = std::atoi(line.c_str() + 9);
  reply.head = line;
  for (;;) {
    if (!readLine(deadline, &line)) return std::nullopt;
    if (line.empty()) break;
    reply.head += "\r\n" + line;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    // Only leading spaces are removed; trailing ones stay in the value. A repeated field keeps its
    // last value.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[lower(line.substr(0, colon))] = value;
  }
  if (headRequest) return reply;
  if (lower(reply.header("transfer-encoding")) == "chunked") {
    for (;;) {
      if (!readLine(deadline, &line)) return std::nullopt;
      // The size line is read as hexadecimal: "1a" gives 26.
      size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        if (!readLine(deadline, &line)) return std::nullopt;  // the blank line after the last chunk
        break;
      }
      std::string piece;
      if (!readExactly(size, deadline, &piece)) return std::nullopt;
      reply.body += piece;
      // Each chunk's data must be followed by an empty line, or the reply is rejected.
      if (!readLine(deadline, &line) || !line.empty()) return std::nullopt;
    }
  } else if (reply.hasHeader("content-length")) {
    if (!readExactly(std::stoul(reply.header("content-length")), deadline, &reply.body)) return std::nullopt;
  }
  return reply;
}

std::string LoopbackClient::readUntilClosed(double timeoutSeconds, bool* closed) {
  double deadline = nowSeconds() + timeoutSeconds;
  // Drains until close, error or deadline. The result also includes bytes buffered before this
  // call.
  while (fill(deadline)) {
  }
  if (closed) *closed = peerClosed_;
  std::string out;
  out.swap(buffer_);
  return out;
}

std::optional<size_t> LoopbackClient::unreadByPeerInThisProcess() const {
  const uint16_t ours = portOf(fd_, false), theirs = portOf(fd_, true);
  if (ours == 0 || theirs == 0) return std::nullopt;
  // On loopback the two ports name the connection: the peer's end has them the other way round.
  std::optional<size_t> unread;
  std::error_code ec;
  // Scans this process's descriptors for a socket whose own port is our peer's port and whose peer
  // port is ours. Non-sockets give port 0 and are skipped, since both ports were checked to be
  // nonzero.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd == fd_ || portOf(fd, false) != theirs || portOf(fd, true) != ours) continue;
    int readable = 0;
    // FIONREAD gives the bytes queued but unread on that socket. The largest value over all
    // matches is kept.
    if (::ioctl(fd, FIONREAD, &readable) == 0) unread = std::max(unread.value_or(0), static_cast<size_t>(readable));
  }
  return unread;
}

bool LoopbackClient::waitForClose(double timeoutSeconds) {
  double deadline = nowSeconds() + timeoutSeconds;
  // Same loop as readUntilClosed, but the bytes stay in buffer_ for later reads.
  while (fill(deadline)) {
  }
  return peerClosed_;
}

}  // namespace hvtest
