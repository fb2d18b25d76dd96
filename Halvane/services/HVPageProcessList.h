// The process list the page reads, as XML: one line per process with its flags against the
// settings' allow and block lists.
#pragma once

#include <string>

struct HVPageProcessList {
  static std::string xml();
};
