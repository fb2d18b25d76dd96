// The process list: the kernel's process table merged with the workspace's running
// applications, read afresh on every call, and the record made for each process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hv {
struct ProcessEntry;
}

// Process states as the kernel reports them.
enum NBProcessState : int32_t {
  NBProcessStateIdle = 1,
  NBProcessStateRunning = 2,
  NBProcessStateSleeping = 3,
  NBProcessStateStopped = 4,
  NBProcessStateZombie = 5,
};

struct NBProcess {
  NBProcess() = default;
  NBProcess(std::string name, std::string appName, int32_t pid, bool isBackgroundOnly = true)
      : name(std::move(name)), appName(std::move(appName)), pid(pid), isBackgroundOnly(isBackgroundOnly) {}

  std::string name;     // the kernel's short name, or the longer workspace name it begins
  std::string appName;  // `name` through the process-to-application-name table
  int32_t pid = 0;
  bool isBackgroundOnly = true;
  std::optional<std::string> otherName;  // a workspace name that does not begin with `name`
  uint32_t uid = 0;
  std::optional<std::string> user;
  float cpuUsage = 0;
  int32_t processState = 0;

  // The workspace name when set, else `name`.
  const std::string& displayName() const { return otherName ? *otherName : name; }
  // A workspace name replaces `name` when it begins with it (the kernel cut it short) or
  // when `name` is "LaunchCFMApp"; otherwise it becomes the display name.
  void setName(const std::string& workspaceName);
  bool isOwnedBySystemUser() const { return uid < 500; }
  bool isOwnedByCurrentUser() const;
  // `name` through the settings' process-to-application-name table.
  static std::string appNameFor(const std::string& name);
  // "<NBProcess> - pid, name, user".
  std::string description() const;

  bool operator==(const NBProcess& other) const { return pid == other.pid; }
  bool operator<(const NBProcess& other) const { return pid < other.pid; }
};

class NBProcessInfo {
 public:
  NBProcessInfo();
  virtual ~NBProcessInfo() = default;
  // The shared process lister; replaceable for tests (nullptr restores the standard one).
  static NBProcessInfo& sharedProcessInfo();
  static void setShared(std::shared_ptr<NBProcessInfo> info);

  // Every process, in the kernel's order, enriched from the workspace; applications only
  // the simulated desktop runs follow. Empty when the process table cannot be read.
  virtual std::vector<NBProcess> allProcesses();
  std::vector<std::string> allProcessNames();
  std::optional<std::string> getUsernameForUID(uint32_t uid);

  // Applications asked to quit count as background-only from then on.
  void addAppToDynamicExcludeList(const std::string& name);
  bool isInDynamicExcludeList(const std::string& name) const;

  // The menu-bar height, at least 50, worked out once.
  static double menuBarHeight();
  // Foreground map: pid to name of the owners of windows that count and of the regular
  // applications.
  std::map<int32_t, std::string> runningProcessesList();
  // Executable name to its full path, for every process whose path can be read.
  std::map<std::string, std::string> getProcess();

  bool useProcessManagerToFetchExtraInfo = true;

 protected:
  // A record from a kernel entry.
  NBProcess recordFor(const hv::ProcessEntry& entry);
  void fetchInfoUsingProcessManager(std::vector<NBProcess>& list, bool withTable);

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::string> usernameByUIDs_;
  std::vector<std::string> dynamicExcludeList_;
};
