/*
 * Lists the kernel's process entries through one shared, function-local instance, leaving out
 * zombie entries (state 'Z').
 */
#include "NBProcessInfo.h"

#include "hv/process_table.h"

namespace updater {

NBProcessInfo& NBProcessInfo::sharedProcessInfo() {
  static NBProcessInfo info;
  return info;
}

std::vector<NBProcess> NBProcessInfo::allProcesses() const {
  std::vector<NBProcess> out;
  for (const hv::ProcessEntry& entry : hv::ProcessTable::all())
    if (entry.state != 'Z') out.push_back(NBProcess{entry.pid, entry.name, entry.executablePath});
  return out;
}

}  // namespace updater
