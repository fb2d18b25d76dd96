// Real child processes with chosen names (copies of /bin/sleep), so the lockdown can be
// watched pausing, resuming and killing them. Every process started here is ended by its
// pid when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lockdowntest {

class NamedProcesses {
 public:
  NamedProcesses();
  ~NamedProcesses();
  NamedProcesses(const NamedProcesses&) = delete;
  NamedProcesses& operator=(const NamedProcesses&) = delete;

  // A direct child whose kernel name is `name` (cut to 15 bytes by the kernel).
  pid_t start(const std::string& name);
  // A process started through an intermediate that has exited: no longer a descendant
  // of this test, as a process of the host would be.
  pid_t startOrphan(const std::string& name);

  // Waits for the kernel's report on a direct child (no polling).
  bool waitUntilStopped(pid_t pid);
  bool waitUntilContinued(pid_t pid);
  // Reaps a direct child; true when it was ended by a signal.
  bool waitUntilKilled(pid_t pid);
  // The kernel's state letter, '\0' when the process is gone.
  static char state(pid_t pid);

 private:
  std::string executableNamed(const std::string& name);
  pid_t spawn(const std::string& name, bool orphan);

  std::filesystem::path folder_;
  std::vector<pid_t> children_;
  std::vector<pid_t> orphans_;
};

}  // namespace lockdowntest
