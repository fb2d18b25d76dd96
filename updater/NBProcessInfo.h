// The updater's own process list: each record's process identifier, name and executable,
// read afresh from the kernel's process table on every call.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace updater {

struct NBProcess {
  pid_t pid = 0;
  std::string name;
  std::string executablePath;
};

class NBProcessInfo {
 public:
  static NBProcessInfo& sharedProcessInfo();
  std::vector<NBProcess> allProcesses() const;
};

}  // namespace updater
