// The application the browser launched, as every thread asks about it (the command
// channel, the listener's favoured peers, the listener's posts): known by its pid and start
// time, so a process that later gets the same pid (the kernel hands ended ones on) is never
// taken for it; forgotten once it ends.
#pragma once

#include <optional>

#include "hv/process_table.h"

class HVLaunchedProcess {
 public:
  // The process running as `pid` now is the one launched (0: none is). The launched
  // application is this program's child: until its end is seen, its pid names it.
  static void set(int pid);
  static void set(std::optional<hv::ProcessIdentity> process);
  // Its watch saw the process of `pid` end: forgotten when it is the one known.
  static void ended(int pid);
  // The one known, while it has not been seen to end; it may have ended since.
  static std::optional<hv::ProcessIdentity> known();
};
