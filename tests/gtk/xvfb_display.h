// An Xvfb of the test's own (the server picks a free display number), with the real
// desktop backend installed on it; shared by the tests of one program.
#pragma once

#include <string>

#include "gtk/xvfb_server.h"

namespace hvtest {

class XvfbDisplay {
 public:
  // Starts Xvfb and installs the real backend; on failure `error()` says why.
  static XvfbDisplay& shared();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  XvfbDisplay();
  XvfbServer server_;
  std::string error_;
};

}  // namespace hvtest
