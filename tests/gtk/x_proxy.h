// A display that goes away at a chosen point of the X protocol: a proxy with a display number
// of its own in front of an X server. It forwards each connection a program opens and, at the
// point asked for, hangs up on all of them and takes no more, as a server that ends does. The
// point is a request of a connection (not a time), so it falls at the same step of a
// program's start however fast the machine is.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvtest {

class XProxy {
 public:
  // Where the display goes: at the first request of connection `connection` (0: the first one
  // a program opened; with `otherProcess`, counted among the connections of other processes
  // than the first one's, as its web process) whose number is at least `request` (0: the
  // connection's set-up, 1: its first request) and, unless `opcode` is negative, whose core
  // opcode is `opcode`. That request never reaches the server.
  struct Cut {
    int connection = 0;
    long request = 0;
    int opcode = -1;
    bool otherProcess = false;
  };

  // In front of the server of `serverDisplay` (":N"); on failure `error()` says why.
  XProxy(const std::string& serverDisplay, Cut cut);
  ~XProxy();
  XProxy(const XProxy&) = delete;
  XProxy& operator=(const XProxy&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // ":M", for a program's DISPLAY.
  const std::string& display() const { return display_; }

  // Cuts now, if the cut point has not come yet.
  void cutNow();
  // Whether the display is gone, waiting up to `seconds` for it.
  bool waitForCut(double seconds);
  // For a failure's message: each connection's requests (opcode numbers) as forwarded, and
  // where the cut came.
  std::string story();

 private:
  struct Connection;
  void serve();
  void cutLocked(const std::string& where);

  Cut cut_;
  std::string error_;
  std::string display_;
  std::string serverPath_;
  std::string socketPath_;
  std::string lockPath_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cutCame_;
  bool cutDone_ = false;
  bool cutAsked_ = false;
  std::string where_;
  std::vector<std::string> requests_;  // per connection, its opcodes as text
};

}  // namespace hvtest
