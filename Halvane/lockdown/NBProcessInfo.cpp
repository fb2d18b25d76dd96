#include "lockdown/NBProcessInfo.h"

#include <mutex>

#include "hv/desktop_services.h"

namespace {
std::mutex& infoMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<NBProcessInfo>& infoShared() {
  static auto* i = new std::shared_ptr<NBProcessInfo>;
  return *i;
}
}  // namespace

NBProcessInfo& NBProcessInfo::sharedProcessInfo() {
  std::lock_guard lock(infoMutex());
  if (!infoShared()) infoShared() = std::make_shared<NBProcessInfo>();
  return *infoShared();
}

void NBProcessInfo::setShared(std::shared_ptr<NBProcessInfo> info) {
  std::lock_guard lock(infoMutex());
  infoShared() = std::move(info);
}

std::vector<NBProcess> NBProcessInfo::allProcesses() {
  std::vector<NBProcess> processes;
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    processes.push_back(NBProcess{app.name, app.name, app.pid, false});
  return processes;
}

std::vector<std::string> NBProcessInfo::allProcessNames() {
  std::vector<std::string> names;
  for (const NBProcess& process : allProcesses()) names.push_back(process.name);
  return names;
}
