// The process list and its records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct NBProcess {
  std::string name;
  std::string appName;
  int32_t pid = 0;
  bool isBackgroundOnly = false;
};

class NBProcessInfo {
 public:
  virtual ~NBProcessInfo() = default;
  // The shared process lister; replaceable for tests (nullptr restores the standard one).
  static NBProcessInfo& sharedProcessInfo();
  static void setShared(std::shared_ptr<NBProcessInfo> info);

  // All running processes. The standard lister reads the simulated desktop's applications.
  virtual std::vector<NBProcess> allProcesses();
  std::vector<std::string> allProcessNames();
};
