// An Xvfb of the test's own: the server picks a free display number; it ends with this
// object. Programs the test starts show their windows on it when given its DISPLAY.
#pragma once

#include <sys/types.h>

#include <string>

namespace hvtest {

class XvfbServer {
 public:
  // Starts the server; on failure `error()` says why.
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace hvtest
