// A loopback port whose connections the system takes in and nobody ever answers: a client's
// request to it waits until its own time-out or until it gives up.
#pragma once

#include <string>
#include <vector>

namespace hvtest {

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // A connection that came, or -1 while none waits.
  int takeConnection();
  // How many connections came and were taken so far.
  size_t taken() const { return taken_.size(); }
  // Whether the client still holds the connection (reads what it sent, up to its end).
  static bool stillOpen(int fd);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

}  // namespace hvtest
