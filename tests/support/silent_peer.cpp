/*
 * Listens on a system-chosen loopback port and never reads or replies on its own. Connections are
 * accepted only when the test calls takeConnection, and every accepted socket is kept until
 * destruction.
 */
#include "support/silent_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hvtest {

SilentPeer::SilentPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // address was zero-initialised, so binding asks for port 0 and the system picks a free one;
  // getsockname reads the chosen port back into address.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
  port_ = ntohs(address.sin_port);
}

SilentPeer::~SilentPeer() {
  for (int fd : taken_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int SilentPeer::takeConnection() {
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) taken_.push_back(fd);
  return fd;
}

bool SilentPeer::stillOpen(int fd) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  // The socket is nonblocking, so after draining, EAGAIN means the client still holds the
  // connection; 0 or another error means it is gone.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace hvtest
